/*
 * Loads the simulated system file, a JSON document, into a System, and rewrites it in place.
 * Loading reads the file with a size cap, then refuses nesting deeper than kMaxNesting and
 * duplicate members before anything is built. buildSystem then checks the device and process
 * schema, throwing SchemaError with a dotted place, and numbers the streams and their channels.
 * The server's members are read last, and a problem there drops the whole System. Each read, parse
 * or schema failure ends as a LoadResult with no System and a one-line problem. rewriteSystemFile
 * holds a sidecar lock across its read, edit and atomic rename, so concurrent writers apply their
 * edits one after another.
 */
#include "SystemFile.h"

#include "InputFiles.h"
#include "ServerFile.h"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace simaudio {
namespace {

// A schema problem: where in the document, and what is wrong there.
struct SchemaError {
  // Empty for duplicate members, whose problem text names its own place.
  std::string where;  // empty when `what` names its place itself
  std::string what;
};

// The message line's problem; it quotes at most so much of the file.
std::string problemOf(const SchemaError &e) { return shortened(e.where.empty() ? e.what : e.where + ": " + e.what); }

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

[[noreturn]] void schemaError(const std::string &where, const std::string &what) {
  throw SchemaError{where, what};
}

// Checked at 64 bits before narrowing, so 4294967296 is refused rather than wrapped to 0. Reserved
// IDs are refused later, by IDs::claim.
UInt32 objectID(const Json &v, const std::string &where) {
  if (!v.is_number_unsigned() || v.get<unsigned long long>() > 0xFFFFFFFFull)
    schemaError(where, "expected an object ID (a whole number from 0 to 4294967295)");
  return v.get<UInt32>();
}

// A missing key gives nullopt, kept apart from an empty text; a present key that is not text is a
// problem.
std::optional<std::string> optionalText(const Json &obj, const char *key, const std::string &where) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (!it->is_string()) schemaError(where + "." + key, "expected a text");
  return it->get<std::string>();
}

// A missing key reads as false.
bool optionalFlag(const Json &obj, const char *key, const std::string &where) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (!it->is_boolean()) schemaError(where + "." + key, "expected true or false");
  return it->get<bool>();
}

UInt32 unsignedNumber(const Json &v, const std::string &where) {
  if (!v.is_number_unsigned() || v.get<unsigned long long>() > 0xFFFFFFFFull)
    schemaError(where, "expected a whole number from 0 to 4294967295");
  return v.get<UInt32>();
}

// The texts "inf", "-inf" and "nan" stand for the non-finite values; any other text falls through
// to the problem below.
Float64 number(const Json &v, const std::string &where) {
  // JSON has no words for the non-finite values; a device may still report them.
  if (v.is_string()) {
    const std::string &word = v.get_ref<const std::string &>();
    if (word == "inf") return std::numeric_limits<Float64>::infinity();
    if (word == "-inf") return -std::numeric_limits<Float64>::infinity();
    if (word == "nan") return std::numeric_limits<Float64>::quiet_NaN();
  }
  if (!v.is_number()) schemaError(where, "expected a number");
  return v.get<Float64>();
}

// Accepts a text that fourCharCode turns into a code, or an integer from -2147483648 to
// 4294967295. Negatives keep their 32-bit pattern, so -50 becomes 0xFFFFFFCE. A text that
// fourCharCode refuses, a fraction or a number out of range ends in the problem.
UInt32 codeOrNumber(const Json &v, const std::string &where) {
  if (v.is_string()) {
    if (auto code = fourCharCode(v.get<std::string>())) return *code;
  } else if (v.is_number_integer()) {
    // Statuses are signed, codes unsigned: accept both ranges.
    long long n = v.get<long long>();
    if (v.is_number_unsigned() && v.get<unsigned long long>() <= 0xFFFFFFFFull)
      return static_cast<UInt32>(v.get<unsigned long long>());
    if (n >= std::numeric_limits<SInt32>::min() && n < 0) return static_cast<UInt32>(static_cast<SInt32>(n));
  }
  schemaError(where, "expected a four-character text or a number");
}

// Keys of "fail" that name a whole operation rather than a property selector.
const char *const kOperationNames[] = {"createAggregate", "destroyAggregate", "createIOProc", "startIO",
                                       "stopIO", "proc_pidpath", "osVersion"};

// Example: the key "get:abcd/wxyz" sets op to Get, selector "abcd" and scope "wxyz". A key with no
// prefix leaves the rule's op as FailRule sets it. "abcd/wx" is refused, because a scope must be
// exactly four characters after the slash.
FailRules parseFail(const Json &obj, const std::string &where) {
  FailRules rules;
  auto it = obj.find("fail");
  if (it == obj.end()) return rules;
  const std::string at = where + ".fail";
  if (!it->is_object()) schemaError(at, "expected an object");
  for (const auto &[key, value] : it->items()) {
    const std::string valueAt = at + "." + key;
    auto status = static_cast<OSStatus>(codeOrNumber(value, valueAt));
    // Status 0 means success, so a rule with it would never fail anything.
    if (status == 0) schemaError(valueAt, "a status of 0 is no failure");
    bool isOperation = false;
    for (const char *name : kOperationNames)
      if (key == name) isOperation = true;
    if (isOperation) {
      rules.operations.push_back({key, status});
      continue;
    }
    // [size:|get:|set:]<selector>[/<scope>]
    FailRule rule;
    rule.status = status;
    std::string rest = key;
    const std::pair<const char *, Op> prefixes[] = {{"size:", Op::Size}, {"get:", Op::Get}, {"set:", Op::Set}};
    for (const auto &[prefix, op] : prefixes) {
      if (rest.rfind(prefix, 0) == 0) {
        rule.op = op;
        rest = rest.substr(std::strlen(prefix));
        break;
      }
    }
    std::optional<UInt32> selector = rest.size() >= 4 ? fourCharCode(rest.substr(0, 4)) : std::nullopt;
    bool ok = selector.has_value();
    if (ok && rest.size() > 4) {
      auto scope = rest[4] == '/' && rest.size() == 9 ? fourCharCode(rest.substr(5)) : std::nullopt;
      ok = scope.has_value();
      rule.scope = scope;
    }
    // The place given is the "fail" object itself, with the bad key quoted inside the message.
    if (!ok)
      schemaError(at, quoted(key) +
                          " is neither [size:|get:|set:]<selector>[/<scope>] nor an operation name");
    rule.selector = *selector;
    rules.rules.push_back(rule);
  }
  return rules;
}

// Object IDs seen so far, to refuse duplicates.
struct IDs {
  // One set for devices, their explicit stream IDs and processes, so an ID is unique across all
  // kinds of object. 0 and 1 are refused as reserved.
  std::set<AudioObjectID> used;
  void claim(AudioObjectID id, const std::string &where) {
    if (id == kAudioObjectUnknown || id == kAudioObjectSystemObject)
      schemaError(where, std::to_string(id) + " is reserved (0 is no object, 1 the system object)");
    if (!used.insert(id).second) schemaError(where, "object ID " + std::to_string(id) + " is used twice");
  }
};

// A stream whose ID and starting channel are settled only after every device and process has
// claimed its ID. `device` points into system->devices.
struct PendingStream {
  Device *device;
  bool isInput;
  UInt32 channels;
  std::optional<AudioObjectID> id;
  std::string where;
};

// Each entry is a bare channel count or {"channels": n, "id": i}. An explicit ID is claimed at
// once, so the numbering later skips it. A count of 0 is accepted.
void parseStreams(const Json &dev, const char *key, bool isInput, Device &device, IDs &ids,
                  std::vector<PendingStream> &pending, const std::string &where) {
  auto it = dev.find(key);
  if (it == dev.end()) return;
  const std::string at = where + "." + key;
  if (!it->is_array()) schemaError(at, "expected a list of channel counts");
  for (size_t i = 0; i < it->size(); ++i) {
    const Json &entry = (*it)[i];
    const std::string entryAt = at + "[" + std::to_string(i) + "]";
    PendingStream s{&device, isInput, 0, std::nullopt, entryAt};
    if (entry.is_object()) {
      auto ch = entry.find("channels");
      if (ch == entry.end()) schemaError(entryAt, "missing \"channels\"");
      s.channels = unsignedNumber(*ch, entryAt + ".channels");
      if (auto id = entry.find("id"); id != entry.end()) {
        s.id = objectID(*id, entryAt + ".id");
        ids.claim(*s.id, entryAt + ".id");
      }
    } else {
      s.channels = unsignedNumber(entry, entryAt);
    }
    pending.push_back(s);
  }
}

// The device's own ID is claimed before its streams, and its input streams are queued before its
// output streams. This keeps the device's pending entries together and in file order.
void parseDevice(const Json &dev, const std::string &where, Device &device, IDs &ids,
                 std::vector<PendingStream> &pending) {
  if (!dev.is_object()) schemaError(where, "expected an object");
  auto id = dev.find("id");
  if (id == dev.end()) schemaError(where, "missing \"id\"");
  device.id = objectID(*id, where + ".id");
  ids.claim(device.id, where + ".id");
  device.uid = optionalText(dev, "uid", where);
  device.name = optionalText(dev, "name", where);
  device.manufacturer = optionalText(dev, "manufacturer", where);
  device.modelUID = optionalText(dev, "modelUID", where);
  if (auto t = dev.find("transport"); t != dev.end()) device.transport = codeOrNumber(*t, where + ".transport");
  parseStreams(dev, "input", true, device, ids, pending, where);
  parseStreams(dev, "output", false, device, ids, pending, where);
  if (auto r = dev.find("nominalRate"); r != dev.end()) device.nominalRate = number(*r, where + ".nominalRate");
  if (auto r = dev.find("rates"); r != dev.end()) {
    if (!r->is_array()) schemaError(where + ".rates", "expected a list of numbers");
    for (size_t i = 0; i < r->size(); ++i)
      device.rates.push_back(number((*r)[i], where + ".rates[" + std::to_string(i) + "]"));
  }
  if (auto b = dev.find("bufferFrameSize"); b != dev.end())
    device.bufferFrameSize = unsignedNumber(*b, where + ".bufferFrameSize");
  if (auto b = dev.find("bufferFrameSizeRange"); b != dev.end()) {
    const std::string at = where + ".bufferFrameSizeRange";
    // Exactly two bounds are required; equal bounds are allowed.
    if (!b->is_array() || b->size() != 2) schemaError(at, "expected [smallest, largest]");
    device.bufferFrameSizeMin = unsignedNumber((*b)[0], at + "[0]");
    device.bufferFrameSizeMax = unsignedNumber((*b)[1], at + "[1]");
    if (device.bufferFrameSizeMin > device.bufferFrameSizeMax) schemaError(at, "smallest is above largest");
  }
  device.runningSomewhere = optionalFlag(dev, "running", where);
  if (auto c = dev.find("composition"); c != dev.end()) {
    if (!c->is_object()) schemaError(where + ".composition", "expected an object");
    // Stored as written. Its presence marks the device as an aggregate, which buildSystem leaves
    // out when it looks for the highest ID.
    device.composition = *c;
  }
  device.fail = parseFail(dev, where);
}

std::vector<AudioObjectID> idList(const Json &obj, const char *key, const std::string &where) {
  std::vector<AudioObjectID> out;
  auto it = obj.find(key);
  if (it == obj.end()) return out;
  if (!it->is_array()) schemaError(where + "." + key, "expected a list of object IDs");
  for (size_t i = 0; i < it->size(); ++i)
    out.push_back(objectID((*it)[i], where + "." + key + "[" + std::to_string(i) + "]"));
  return out;
}

void parseProcess(const Json &p, const std::string &where, Process &process, IDs &ids) {
  if (!p.is_object()) schemaError(where, "expected an object");
  auto id = p.find("id");
  if (id == p.end()) schemaError(where, "missing \"id\"");
  process.id = objectID(*id, where + ".id");
  ids.claim(process.id, where + ".id");
  if (auto pid = p.find("pid"); pid != p.end()) {
    // An unsigned JSON number is read as unsigned: 18446744073709551615 is not -1.
    if (!pid->is_number_integer() ||
        (pid->is_number_unsigned() ? pid->get<unsigned long long>() > std::numeric_limits<SInt32>::max()
                                   : pid->get<long long>() < std::numeric_limits<SInt32>::min()))
      schemaError(where + ".pid", "expected a whole number (a process ID)");
    // Safe to narrow: the check above keeps the value within SInt32.
    process.pid = pid->get<SInt32>();
  }
  process.bundleID = optionalText(p, "bundleID", where);
  process.inputDevices = idList(p, "inputDevices", where);
  process.outputDevices = idList(p, "outputDevices", where);
  process.runningInput = optionalFlag(p, "runningInput", where);
  process.runningOutput = optionalFlag(p, "runningOutput", where);
  process.path = optionalText(p, "path", where);
  process.fail = parseFail(p, where);
}

// Order matters: all devices and processes claim their IDs before any stream without an ID is
// numbered, so a number handed out never collides with an ID written later in the file.
std::unique_ptr<System> buildSystem(const std::string &path, const Json &root) {
  auto system = std::make_unique<System>();
  system->path = path;
  if (!root.is_object()) schemaError("top level", "expected an object");
  if (auto d = root.find("defaultOutput"); d != root.end()) system->defaultOutput = objectID(*d, "defaultOutput");
  if (auto d = root.find("defaultInput"); d != root.end()) system->defaultInput = objectID(*d, "defaultInput");
  if (auto v = root.find("osVersion"); v != root.end()) {
    if (!v->is_string()) schemaError("osVersion", "expected a text");
    system->osVersion = v->get<std::string>();
  }
  system->fail = parseFail(root, "system");

  auto devices = root.find("devices");
  if (devices == root.end()) schemaError("top level", "missing \"devices\"");
  if (!devices->is_array()) schemaError("devices", "expected a list");
  IDs ids;
  std::vector<PendingStream> pending;
  system->devices.resize(devices->size());  // no reallocation below: PendingStream points into it
  for (size_t i = 0; i < devices->size(); ++i)
    parseDevice((*devices)[i], "devices[" + std::to_string(i) + "]", system->devices[i], ids, pending);

  if (auto procs = root.find("processes"); procs != root.end()) {
    if (!procs->is_array()) schemaError("processes", "expected a list");
    system->processes.resize(procs->size());
    for (size_t i = 0; i < procs->size(); ++i)
      parseProcess((*procs)[i], "processes[" + std::to_string(i) + "]", system->processes[i], ids);
  }

  // Counted in 64 bits: an ID past 4294967295 would wrap onto 0, 1 or an ID in use.
  constexpr uint64_t kIDLimit = 0xFFFFFFFFull;
  // Streams without an ID of their own get the next free ones, in file order,
  // counted from above the highest ID of the objects that aren't aggregates:
  // an aggregate created later (written with IDs of its own) then leaves the
  // other streams' IDs as they were, as on a running machine.
  AudioObjectID highestPlain = 1;
  // Example: plain devices 2 and 3, an explicit stream ID 10 on device 3, an aggregate 50 and a
  // process 4 give highestPlain 10. Streams without IDs then get 11, 12 and so on, skipping 50 if
  // the count reaches it.
  for (const Device &d : system->devices) {
    if (d.composition) continue;
    highestPlain = std::max(highestPlain, d.id);
    for (const PendingStream &p : pending)
      if (p.device == &d && p.id) highestPlain = std::max(highestPlain, *p.id);
  }
  for (const Process &p : system->processes) highestPlain = std::max(highestPlain, p.id);
  uint64_t next = uint64_t{highestPlain} + 1;
  // Channels count from 1, separately for input and output, and restart at each new device.
  // Example: inputs [2, 4] start at channels 1 and 3, and output [2] starts at 1.
  uint64_t inChannel = 1, outChannel = 1;
  Device *current = nullptr;
  for (PendingStream &p : pending) {
    if (p.device != current) {
      current = p.device;
      inChannel = outChannel = 1;
    }
    Stream s;
    if (!p.id)
      while (next <= kIDLimit && ids.used.count(static_cast<AudioObjectID>(next))) ++next;
    if (!p.id && next > kIDLimit)
      schemaError(p.where, "no object ID is left for this stream (they would pass 4294967295)");
    s.id = p.id ? *p.id : static_cast<AudioObjectID>(next++);
    s.device = p.device->id;
    s.isInput = p.isInput;
    s.channels = p.channels;
    uint64_t &channel = p.isInput ? inChannel : outChannel;
    // Channels are numbered from 1 in UInt32: the channel after this stream must fit.
    if (channel + p.channels > kIDLimit)
      schemaError(p.where, "the device's channels would pass 4294967295");
    s.startingChannel = static_cast<UInt32>(channel);
    channel += p.channels;
    (p.isInput ? p.device->inputStreams : p.device->outputStreams).push_back(s.id);
    system->streams.push_back(s);
  }
  // Goes past every claimed ID, including aggregates' IDs above the stream numbers. With no
  // devices or processes it is 2, the first ID that is not reserved.
  next = std::max<uint64_t>(next, ids.used.empty() ? 2 : uint64_t{*ids.used.rbegin()} + 1);
  system->nextObjectID = next > kIDLimit ? 0 : static_cast<AudioObjectID>(next);  // 0: none left
  return system;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// rest ("parse error at line 3, column 5: ...") is what a user needs.
std::string parseMessage(const std::exception &e) {
  std::string m = e.what();
  // A message that does not start with a bracketed tag, or has no closing "] ", is kept whole.
  if (!m.empty() && m[0] == '[') {
    auto close = m.find("] ");
    if (close != std::string::npos) m = m.substr(close + 2);
  }
  return shortened(m);  // a parse error quotes the token it stopped in, which may be the whole file
}

bool readWholeFile(const std::string &path, std::string &text, std::string &problem) {
  // The cap keeps an oversized system file from being read into memory whole.
  return readRegularFile(path, kMaxSystemFileBytes, text, problem);
}

// The deepest nesting of objects and lists in `text`, counted without parsing (texts
// and comments skipped), stopping once it passes `limit`.
size_t nestingDepth(const std::string &text, size_t limit) {
  size_t depth = 0, deepest = 0;
  // Scanning stops once the limit is passed, so a very deep text is not read to its end.
  for (size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    const char c = text[i];
    if (c == '"') {
      // A backslash skips the character after it, so \" does not end the text. An unterminated
      // text runs to the end of the input.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      // A line comment ends where the JSON reader ends it: at a line feed, a
      // carriage return or a NUL.
      i = text.find_first_of("\n\r\0", i + 2, 3);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      // Lands on the comment's closing '/'; the loop's ++i then steps past it.
      ++i;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Json parseJson(const std::string &text) {
  // Deeper values would exhaust the stack of the recursive code that copies, compares
  // and writes them; no real system file comes near.
  if (nestingDepth(text, kMaxNesting) > kMaxNesting)
    throw SchemaError{"top level", "values are nested deeper than " + std::to_string(kMaxNesting) + " levels"};
  // Comments are accepted so that hand-written files can explain themselves;
  // a rewrite of the file drops them.
  DuplicateMembers duplicates;
  // `duplicates` is passed by reference as nlohmann's parser callback, so the problem it collects
  // is still there after the parse.
  Json root = Json::parse(text, std::ref(duplicates), /*allow_exceptions=*/true, /*ignore_comments=*/true);
  if (!duplicates.problem.empty()) throw SchemaError{"", duplicates.problem};
  return root;
}

// The audio server's members (ServerFile.h), read after the devices.
void attachServerMembers(const Json &root, LoadResult &r) {
  // A problem, whether reported or thrown by nlohmann, drops the whole System, so a load never
  // returns devices without their server settings.
  auto server = std::make_shared<ServerConfig>();
  std::string why;
  try {
    why = parseServerMembers(root, r.system->path, *server);
  } catch (const Json::exception &e) {
    why = parseMessage(e);
  }
  if (!why.empty()) {
    r.system.reset();
    r.problem = shortened(why);
    return;
  }
  r.system->server = std::move(server);
}

}  // namespace

// Parsing and building are caught apart; r.system is set only when buildSystem returns, so a
// schema problem leaves it null.
LoadResult parseSystemText(const std::string &path, const std::string &text) {
  LoadResult r;
  Json root;
  try {
    root = parseJson(text);
  } catch (const Json::exception &e) {
    r.problem = parseMessage(e);
    return r;
  } catch (const SchemaError &e) {
    r.problem = problemOf(e);
    return r;
  }
  try {
    r.system = buildSystem(path, root);
  } catch (const SchemaError &e) {
    r.problem = problemOf(e);
  } catch (const Json::exception &e) {
    r.problem = parseMessage(e);
  }
  // Server members are read only once the devices are known to be valid.
  if (r.system) attachServerMembers(root, r);
  return r;
}

LoadResult loadSystemFile(const std::string &path) {
  std::string text, problem;
  // The reader's problem is returned as given, without going through shortened().
  if (!readWholeFile(path, text, problem)) return LoadResult{nullptr, problem};
  return parseSystemText(path, text);
}

std::string diagnosticLine(const std::string &path, const std::string &problem) {
  return "simaudio: " + path + ": " + problem;
}

std::string systemFileText(const Json &root, size_t readSize) {
  // The strict handler throws on invalid UTF-8, which rewriteSystemFile reports as a problem.
  std::string text = root.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict) + "\n";
  // An indented form that passes 4 × readSize + 4096 bytes is written on one line instead. For
  // example, a 10000-byte file allows up to 44096.
  if (text.size() > 4 * readSize + 4096)
    text = root.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict) + "\n";
  return text;
}

namespace {

// Holds the sidecar lock file "<file>.lock" for one rewrite. Locking the
// system file itself would not do: the rename replaces it, and a waiter
// would then hold a lock on a file nobody reads any more.
struct FileLock {
  // The lock file's descriptor; -1 until it is opened.
  int fd = -1;
  ~FileLock() {
    if (fd >= 0) ::close(fd);  // closing drops the flock
  }
};

// Resumes after short writes and retries on EINTR. A write that reports 0 bytes counts as failure,
// so the loop cannot spin.
bool writeAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Locks, reads, parses, edits, then writes a temporary file and renames it over the target. A
// non-zero status from `edit` is returned as it is, leaving the file untouched and `problem`
// unset. The lock is released on every return by FileLock's destructor.
OSStatus rewriteSystemFile(const std::string &path, const std::function<OSStatus(Json &)> &edit,
                           std::string *problem) {
  auto fail = [&](const std::string &why) {
    if (problem) *problem = why;
    return static_cast<OSStatus>(kAudioHardwareUnspecifiedError);
  };
  // Write next to the file the name leads to, so a symbolic link stays one.
  std::string target = path;
  // If the path cannot be resolved, for example because the file is missing, the given path is
  // used as it is.
  if (char *real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  FileLock lock;
  // The lock file is never removed, so every writer locks the same file.
  lock.fd = ::open((target + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock.fd < 0) return fail(std::string("cannot create the lock file: ") + std::strerror(errno));
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(std::string("cannot lock: ") + std::strerror(errno));
  }

  std::string text, why;
  // Read only once the lock is held, so the edit starts from the last writer's result.
  if (!readWholeFile(target, text, why)) return fail(why);
  Json root;
  try {
    root = parseJson(text);
  } catch (const Json::exception &e) {
    return fail(parseMessage(e));
  } catch (const SchemaError &e) {
    return fail(problemOf(e));
  }
  if (OSStatus st = edit(root)) return st;

  std::string out;
  try {
    out = systemFileText(root, text.size());
  } catch (const Json::exception &e) {
    return fail(parseMessage(e));
  }

  // The temporary file sits in the target's own directory, so the rename stays on one file system
  // and replaces the file in one step.
  std::string temp = target + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(std::string("cannot create a temporary file: ") + std::strerror(errno));
  struct stat st{};
  // Copies the target's permissions onto the temporary file; if stat fails, the file keeps
  // mkstemp's owner-only mode.
  if (::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  bool ok = writeAll(fd, out) && ::fsync(fd) == 0;
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    // When writing succeeded, the failure came from rename, so its errno is the one reported.
    if (ok) err = errno;
    ::unlink(temp.c_str());
    return fail(std::string("cannot write: ") + std::strerror(err));
  }
  // Make the rename itself durable.
  const size_t slash = target.find_last_of('/');
  // Example: "/a/b.json" gives "/a", "/b.json" gives "/" and "b.json" gives ".". A failure to open
  // or sync the directory is not reported.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

OSStatus writeNominalRate(const std::string &path, AudioObjectID id, Float64 rate) {
  // Changes the first device whose ID matches and leaves every other member as it was, though the
  // rewrite drops the file's comments. A missing or non-list "devices" and an ID not found both
  // give kAudioHardwareBadDeviceError.
  return rewriteSystemFile(path, [&](Json &root) -> OSStatus {
    auto devices = root.find("devices");
    if (devices == root.end() || !devices->is_array()) return kAudioHardwareBadDeviceError;
    for (Json &d : *devices) {
      auto did = d.find("id");
      if (d.is_object() && did != d.end() && did->is_number_unsigned() && did->get<unsigned long long>() == id) {
        d["nominalRate"] = rate;
        return 0;
      }
    }
    return kAudioHardwareBadDeviceError;  // gone from the file since this process loaded it
  });
}

}  // namespace simaudio
