#include "store/SystemFile.h"

#include "devices/InputFiles.h"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace simaudio {
namespace {

// The message line's problem; it quotes at most so much of the file.
std::string problemOf(const SchemaError &e) {
  return shortened(e.where.empty() ? e.what : e.where + ": " + e.what);
}

std::string quoted(const std::string &s) {
  return "\"" + s + "\"";
}

[[noreturn]] void schemaError(const std::string &where, const std::string &what) {
  throw SchemaError{where, what};
}

UInt32 objectID(const Json &v, const std::string &where) {
  if (!v.is_number_unsigned() || v.get<unsigned long long>() > 0xFFFFFFFFull)
    schemaError(where, "expected an object ID (a whole number from 0 to 4294967295)");
  return v.get<UInt32>();
}

std::optional<std::string> optionalText(const Json &obj, const char *key, const std::string &where) {
  const Json *v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) schemaError(where + "." + key, "expected a text");
  return v->get<std::string>();
}

UInt32 unsignedNumber(const Json &v, const std::string &where) {
  if (!v.is_number_unsigned() || v.get<unsigned long long>() > 0xFFFFFFFFull)
    schemaError(where, "expected a whole number from 0 to 4294967295");
  return v.get<UInt32>();
}

// A buffer frame size: at least one frame.
UInt32 bufferFrames(const Json &v, const std::string &where) {
  if (!v.is_number_unsigned() || v.get<unsigned long long>() > 0xFFFFFFFFull || v.get<unsigned long long>() < 1)
    schemaError(where, "expected a whole number of frames from 1 to 4294967295");
  return v.get<UInt32>();
}

// A running flag as the HAL answers it: true (1), false (0) or the raw UInt32.
std::optional<UInt32> rawFlag(const Json &obj, const char *key, const std::string &where) {
  const Json *v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1u : 0u;
  if (!v->is_number_unsigned() || v->get<unsigned long long>() > 0xFFFFFFFFull)
    schemaError(where + "." + key, "expected true, false or a whole number from 0 to 4294967295");
  return v->get<UInt32>();
}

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

UInt32 countAt(const Json &v, const std::string &where, UInt32 least) {
  if (!v.is_number_unsigned() || v.get<unsigned long long>() > 65536 || v.get<UInt32>() < least)
    schemaError(where, "expected a whole number from " + std::to_string(least) + " to 65536");
  return v.get<UInt32>();
}

// A count of IO frames for a scripted event: at least 1.
UInt64 framesAt(const Json &v, const std::string &where) {
  if (!v.is_number_unsigned() || v.get<unsigned long long>() < 1)
    schemaError(where, "expected a whole number of frames, at least 1");
  return v.get<UInt64>();
}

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

// Relative paths are relative to the folder of the file itself: when the
// system file is reached through a symbolic link, the folder of the file the
// link leads to, which is also the file a rewrite replaces.
std::string baseDirOf(const std::string &systemPath) {
  std::string path = systemPath;
  if (char *real = ::realpath(systemPath.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// The folder of baseDirOf, found when a relative path first needs it: most
// files name none, and finding it asks the file system for each part of the path.
class BaseDir {
 public:
  static BaseDir of(const std::string &systemPath) {
    BaseDir b;
    b.systemPath_ = &systemPath;
    return b;
  }
  static BaseDir known(std::string dir) {
    BaseDir b;
    b.dir_ = std::move(dir);
    return b;
  }
  const std::string &get() const {
    if (!dir_) dir_ = baseDirOf(*systemPath_);
    return *dir_;
  }

 private:
  BaseDir() = default;
  const std::string *systemPath_ = nullptr;
  mutable std::optional<std::string> dir_;
};

std::string absoluteFrom(const BaseDir &baseDir, const std::string &path) {
  if (path.empty() || path[0] == '/') return path;
  return (std::filesystem::path(baseDir.get()) / path).lexically_normal().string();
}

// A text taken byte for byte: a JSON text (UTF-8), or {"hex": "2f41ff"} for
// bytes that are not UTF-8. No NUL: the C calls that hand it out end there.
std::string bytesOf(const Json &v, const std::string &where) {
  if (v.is_string()) return v.get<std::string>();
  const Json *hex = v.is_object() && v.size() == 1 ? member(v, "hex") : nullptr;
  auto digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (!hex || !hex->is_string() || hex->get_ref<const std::string &>().size() % 2 != 0 ||
      !std::all_of(hex->get_ref<const std::string &>().begin(), hex->get_ref<const std::string &>().end(), digit))
    schemaError(where, "expected a text or {\"hex\": \"<two hex digits per byte>\"}");
  const std::string &h = hex->get_ref<const std::string &>();
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    const char byte = static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    if (byte == '\0') schemaError(where, "a NUL byte can't be part of a path");
    out.push_back(byte);
  }
  return out;
}

const char *const kOperationNames[] = {"createAggregate", "destroyAggregate", "createIOProc", "startIO",
                                       "stopIO",          "proc_pidpath",     "osVersion"};

FailRules parseFailObject(const Json &value, const std::string &at) {
  FailRules rules;
  if (!value.is_object()) schemaError(at, "expected an object");
  for (const auto &[key, item] : value.items()) {
    const std::string valueAt = at + "." + key;
    auto status = static_cast<OSStatus>(codeOrNumber(item, valueAt));
    if (status == 0) schemaError(valueAt, "a status of 0 is no failure");
    const std::string &name = key;
    if (std::any_of(std::begin(kOperationNames), std::end(kOperationNames),
                    [&](const char *operation) { return name == operation; })) {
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
    if (!ok) schemaError(at, quoted(key) + " is neither [size:|get:|set:]<selector>[/<scope>] nor an operation name");
    rule.selector = *selector;
    rules.rules.push_back(rule);
  }
  return rules;
}

FailRules parseFail(const Json &obj, const std::string &where) {
  const Json *fail = member(obj, "fail");
  return fail ? parseFailObject(*fail, where + ".fail") : FailRules{};
}

void signalFrom(const Json &value, const std::string &where, const BaseDir &baseDir, SampleFiles &files, Signal &out) {
  if (!value.is_object())
    schemaError(where, "expected an object with \"constant\", \"sine\", \"file\" or \"frameCounter\"");
  int kinds = 0;
  if (const Json *c = member(value, "constant")) {
    ++kinds;
    out.kind = Signal::Kind::Constant;
    const std::string at = where + ".constant";
    if (c->is_number()) {
      out.constants.push_back(static_cast<Float32>(c->get<Float64>()));
    } else if (c->is_array() && !c->empty()) {
      for (size_t i = 0; i < c->size(); ++i)
        out.constants.push_back(static_cast<Float32>(number((*c)[i], at + "[" + std::to_string(i) + "]")));
    } else {
      schemaError(at, "expected a number or a non-empty list of numbers (one per channel)");
    }
  }
  if (const Json *s = member(value, "sine")) {
    ++kinds;
    out.kind = Signal::Kind::Sine;
    const std::string at = where + ".sine";
    const Json list = s->is_array() ? *s : Json::array({*s});
    if (list.empty()) schemaError(at, "expected an object or a non-empty list of objects (one per channel)");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string itemAt = s->is_array() ? at + "[" + std::to_string(i) + "]" : at;
      const Json &item = list[i];
      if (!item.is_object() || !item.contains("frequency"))
        schemaError(itemAt, "expected {\"frequency\": Hz, \"amplitude\": a}");
      const Json *amplitude = member(item, "amplitude");
      out.sines.emplace_back(number(item["frequency"], itemAt + ".frequency"),
                             amplitude ? number(*amplitude, itemAt + ".amplitude") : 1.0);
    }
  }
  if (const Json *f = member(value, "file")) {
    ++kinds;
    out.kind = Signal::Kind::Samples;
    if (!f->is_string()) schemaError(where + ".file", "expected a file name");
    const std::string path = absoluteFrom(baseDir, f->get<std::string>());
    const Json *channels = member(value, "channels");
    out.fileChannels = channels ? countAt(*channels, where + ".channels", 1) : 1;
    // Only a regular file of bounded size: a device or a FIFO would grow memory
    // without bound or block the load.
    std::string why;
    if (!readSampleFile(path, kMaxSampleFileBytes, files, out.samples, why))
      schemaError(where + ".file", why.starts_with("cannot") ? "cannot read " + path : path + " is " + why);
  }
  if (const Json *c = member(value, "frameCounter")) {
    ++kinds;
    out.kind = Signal::Kind::FrameCounter;
    if (*c != true) schemaError(where + ".frameCounter", "expected true");
  }
  if (kinds != 1) schemaError(where, "expected exactly one of \"constant\", \"sine\", \"file\" and \"frameCounter\"");
}

// Object IDs seen so far, to refuse duplicates.
struct IDs {
  std::set<AudioObjectID> used;
  void claim(AudioObjectID id, const std::string &where) {
    if (id == kAudioObjectUnknown || id == kAudioObjectSystemObject)
      schemaError(where, std::to_string(id) + " is reserved (0 is no object, 1 the system object)");
    if (!used.insert(id).second) schemaError(where, "object ID " + std::to_string(id) + " is used twice");
  }
};

// A stream as read, numbered once every object's ID is known.
struct StreamEntry {
  bool isInput;
  UInt32 channels;
  std::optional<AudioObjectID> id;
  std::string where;
};

// The streams of `key`; a device's channels, counted from 1, must stay within UInt32.
void readStreams(const Json &dev, const char *key, bool isInput, IDs &ids, std::vector<StreamEntry> &out,
                 const std::string &where) {
  const Json *list = member(dev, key);
  if (!list) return;
  const std::string at = where + "." + key;
  if (!list->is_array()) schemaError(at, "expected a list of channel counts");
  uint64_t next = 1;
  for (size_t i = 0; i < list->size(); ++i) {
    const Json &entry = (*list)[i];
    const std::string entryAt = at + "[" + std::to_string(i) + "]";
    StreamEntry s{isInput, 0, std::nullopt, entryAt};
    if (entry.is_object()) {
      const Json *channels = member(entry, "channels");
      if (!channels) schemaError(entryAt, "missing \"channels\"");
      s.channels = unsignedNumber(*channels, entryAt + ".channels");
      if (const Json *id = member(entry, "id")) {
        s.id = objectID(*id, entryAt + ".id");
        ids.claim(*s.id, entryAt + ".id");
      }
    } else {
      s.channels = unsignedNumber(entry, entryAt);
    }
    next += s.channels;
    if (next > 0xFFFFFFFFull) schemaError(entryAt, "the device's channels would pass 4294967295");
    out.push_back(s);
  }
}

// One device entry, every member of it: the description, the streams (numbered
// later), the composition read and what a file device plays and records.
void readDevice(const Json &dev, const std::string &where, const BaseDir &baseDir, SampleFiles &files, Device &device,
                IDs &ids, std::vector<StreamEntry> &streams) {
  if (!dev.is_object()) schemaError(where, "expected an object");
  const Json *id = member(dev, "id");
  if (!id) schemaError(where, "missing \"id\"");
  device.id = objectID(*id, where + ".id");
  ids.claim(device.id, where + ".id");
  device.uid = optionalText(dev, "uid", where);
  device.name = optionalText(dev, "name", where);
  device.manufacturer = optionalText(dev, "manufacturer", where);
  device.modelUID = optionalText(dev, "modelUID", where);
  if (const Json *t = member(dev, "transport")) device.transport = codeOrNumber(*t, where + ".transport");
  readStreams(dev, "input", true, ids, streams, where);
  readStreams(dev, "output", false, ids, streams, where);
  if (const Json *r = member(dev, "nominalRate")) device.nominalRate = number(*r, where + ".nominalRate");
  if (const Json *r = member(dev, "rates")) {
    if (!r->is_array()) schemaError(where + ".rates", "expected a list of numbers");
    for (size_t i = 0; i < r->size(); ++i)
      device.rates.push_back(number((*r)[i], where + ".rates[" + std::to_string(i) + "]"));
  }
  // An IO cycle of 0 frames would never move the device's time on: its IO
  // thread would spin and its scripted events never come.
  if (const Json *b = member(dev, "bufferFrameSize"))
    device.bufferFrameSize = bufferFrames(*b, where + ".bufferFrameSize");
  if (const Json *b = member(dev, "bufferFrameSizeRange")) {
    const std::string at = where + ".bufferFrameSizeRange";
    if (!b->is_array() || b->size() != 2) schemaError(at, "expected [smallest, largest]");
    device.bufferFrameSizeMin = bufferFrames((*b)[0], at + "[0]");
    device.bufferFrameSizeMax = bufferFrames((*b)[1], at + "[1]");
    if (device.bufferFrameSizeMin > device.bufferFrameSizeMax) schemaError(at, "smallest is above largest");
  }
  device.running = rawFlag(dev, "running", where).value_or(0);
  if (const Json *c = member(dev, "composition")) {
    if (!c->is_object()) schemaError(where + ".composition", "expected an object");
    device.composition = *c;
  }
  device.fail = parseFail(dev, where);
  if (const Json *plugIn = member(dev, "plugIn")) {
    if (!plugIn->is_string() || plugIn->get_ref<const std::string &>().empty())
      schemaError(where + ".plugIn", "expected the plug-in's bundle identifier");
    device.plugIn = plugIn->get<std::string>();
    // The plug-in publishes the device's streams; streams of the file's beside
    // them would not match the buffers of its IO.
    for (const char *key : {"input", "output"})
      if (member(dev, key)) schemaError(where + "." + key, "a plug-in device's streams are the plug-in's");
    if (member(dev, "clockPPM")) schemaError(where + ".clockPPM", "a plug-in device's clock is the plug-in's");
    return;  // the plug-in's device: nothing of a file device
  }
  if (const Json *signal = member(dev, "signal"))
    signalFrom(*signal, where + ".signal", baseDir, files, device.file.input);
  if (const Json *record = member(dev, "record")) {
    if (!record->is_string() || record->get_ref<const std::string &>().empty())
      schemaError(where + ".record", "expected a file name");
    device.file.record = absoluteFrom(baseDir, record->get<std::string>());
  }
  if (const Json *split = member(dev, "inputSplit")) {
    if (!split->is_object()) schemaError(where + ".inputSplit", "expected {\"buffers\": n, \"emptyEvery\": m}");
    if (const Json *b = member(*split, "buffers"))
      device.file.inputSplit = countAt(*b, where + ".inputSplit.buffers", 1);
    if (const Json *e = member(*split, "emptyEvery"))
      device.file.emptyEvery = countAt(*e, where + ".inputSplit.emptyEvery", 0);
  }
  if (const Json *vanish = member(dev, "vanishAfterFrames"))
    device.file.vanishAfterFrames = framesAt(*vanish, where + ".vanishAfterFrames");
  if (const Json *ppm = member(dev, "clockPPM")) {
    // A finite number within the bound: a clock past it is no crystal's.
    if (!ppm->is_number() || !(std::fabs(ppm->get<Float64>()) <= kMaxClockPPM))
      schemaError(where + ".clockPPM", "expected a number from -1000 to 1000");
    device.file.clockPPM = ppm->get<Float64>();
  }
}

std::vector<AudioObjectID> idList(const Json &obj, const char *key, const std::string &where) {
  std::vector<AudioObjectID> out;
  const Json *list = member(obj, key);
  if (!list) return out;
  if (!list->is_array()) schemaError(where + "." + key, "expected a list of object IDs");
  for (size_t i = 0; i < list->size(); ++i)
    out.push_back(objectID((*list)[i], where + "." + key + "[" + std::to_string(i) + "]"));
  return out;
}

void readProcess(const Json &p, const std::string &where, Process &process, IDs &ids) {
  if (!p.is_object()) schemaError(where, "expected an object");
  const Json *id = member(p, "id");
  if (!id) schemaError(where, "missing \"id\"");
  process.id = objectID(*id, where + ".id");
  ids.claim(process.id, where + ".id");
  if (const Json *pid = member(p, "pid")) {
    // An unsigned JSON number is read as unsigned: 18446744073709551615 is not -1.
    if (!pid->is_number_integer() ||
        (pid->is_number_unsigned() ? pid->get<unsigned long long>() > std::numeric_limits<SInt32>::max()
                                   : pid->get<long long>() < std::numeric_limits<SInt32>::min()))
      schemaError(where + ".pid", "expected a whole number (a process ID)");
    process.pid = pid->get<SInt32>();
  }
  process.bundleID = optionalText(p, "bundleID", where);
  process.inputDevices = idList(p, "inputDevices", where);
  process.outputDevices = idList(p, "outputDevices", where);
  process.runningInput = rawFlag(p, "runningInput", where).value_or(0);
  process.runningOutput = rawFlag(p, "runningOutput", where).value_or(0);
  process.running = rawFlag(p, "running", where);
  if (const Json *path = member(p, "path")) process.path = bytesOf(*path, where + ".path");
  process.fail = parseFail(p, where);
}

// The audio server's members: the plug-in folder and storage, the clock and the players.
std::shared_ptr<ServerConfig> readServer(const Json &root, const BaseDir &baseDir, SampleFiles &files) {
  auto out = std::make_shared<ServerConfig>();
  if (const Json *folder = member(root, "plugInFolder")) {
    if (!folder->is_string()) schemaError("plugInFolder", "expected a folder name");
    out->plugInFolder = absoluteFrom(baseDir, folder->get<std::string>());
  }
  // Each plug-in's entry is that plug-in's business: one it can't use costs it
  // its stored data (PlugInHost.cpp), not the machine.
  if (const Json *storage = member(root, "plugInStorage")) {
    if (!storage->is_object()) schemaError("plugInStorage", "expected an object (bundle ID: {key: value})");
    out->plugInStorage = *storage;
  }
  if (const Json *clock = member(root, "clock")) {
    if (!clock->is_string() || (*clock != "realtime" && *clock != "simulated"))
      schemaError("clock", "expected \"realtime\" or \"simulated\"");
    out->simulatedClock = *clock == "simulated";
  }
  if (const Json *restart = member(root, "restartServiceAfterFrames"))
    out->restartServiceAfterFrames = framesAt(*restart, "restartServiceAfterFrames");
  if (const Json *denied = member(root, "microphoneDenied")) {
    if (!denied->is_array()) schemaError("microphoneDenied", "expected a list of executable paths or names");
    for (size_t i = 0; i < denied->size(); ++i) {
      const Json &entry = (*denied)[i];
      if (!entry.is_string() || entry.get_ref<const std::string &>().empty())
        schemaError("microphoneDenied[" + std::to_string(i) + "]", "expected an executable's path or name");
      out->microphoneDenied.push_back(entry.get<std::string>());
    }
  }
  if (const Json *players = member(root, "players")) {
    if (!players->is_array()) schemaError("players", "expected a list");
    for (size_t i = 0; i < players->size(); ++i) {
      const Json &p = (*players)[i];
      const std::string where = "players[" + std::to_string(i) + "]";
      if (!p.is_object()) schemaError(where, "expected an object");
      Player player;
      const Json *device = member(p, "device");
      if (!device || !device->is_string() || device->get_ref<const std::string &>().empty())
        schemaError(where + ".device", "expected the UID or name of a device");
      player.device = device->get<std::string>();
      const Json *signal = member(p, "signal");
      if (!signal) schemaError(where, "missing \"signal\"");
      signalFrom(*signal, where + ".signal", baseDir, files, player.signal);
      out->players.push_back(std::move(player));
    }
  }
  return out;
}

std::unique_ptr<System> buildSystem(const std::string &path, const Json &root) {
  auto system = std::make_unique<System>();
  system->path = path;
  const BaseDir baseDir = BaseDir::of(system->path);
  if (!root.is_object()) schemaError("top level", "expected an object");
  if (const Json *d = member(root, "defaultOutput")) system->defaultOutput = objectID(*d, "defaultOutput");
  if (const Json *d = member(root, "defaultInput")) system->defaultInput = objectID(*d, "defaultInput");
  if (const Json *v = member(root, "osVersion")) {
    if (!v->is_string()) schemaError("osVersion", "expected a text");
    system->osVersion = v->get<std::string>();
  }
  if (auto v = root.find("sysctl"); v != root.end()) {
    if (!v->is_object()) schemaError("sysctl", "expected an object");
    for (const auto &[name, value] : v->items()) {
      if (value.is_null()) {
        system->sysctl[name] = std::nullopt;
        continue;
      }
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() ? value.get<unsigned long long>() > std::numeric_limits<int>::max()
                                      : value.get<long long>() < std::numeric_limits<int>::min() ||
                                            value.get<long long>() > std::numeric_limits<int>::max()))
        schemaError("sysctl." + name, "expected a whole number from -2147483648 to 2147483647, or null");
      system->sysctl[name] = value.get<int>();
    }
  }
  system->fail = parseFail(root, "system");
  if (const Json *f = member(root, "aggregateFail")) {
    parseFailObject(*f, "aggregateFail");  // checked now; each created aggregate reads it as its own
    system->aggregateFail = *f;
  }

  const Json *devices = member(root, "devices");
  if (!devices) schemaError("top level", "missing \"devices\"");
  if (!devices->is_array()) schemaError("devices", "expected a list");
  IDs ids;
  SampleFiles files;  // each read once, all within the limit together
  std::vector<std::vector<StreamEntry>> streams(devices->size());
  system->devices.resize(devices->size());
  for (size_t i = 0; i < devices->size(); ++i)
    readDevice((*devices)[i], "devices[" + std::to_string(i) + "]", baseDir, files, system->devices[i], ids,
               streams[i]);

  if (const Json *procs = member(root, "processes")) {
    if (!procs->is_array()) schemaError("processes", "expected a list");
    system->processes.resize(procs->size());
    for (size_t i = 0; i < procs->size(); ++i)
      readProcess((*procs)[i], "processes[" + std::to_string(i) + "]", system->processes[i], ids);
  }

  // Counted in 64 bits: an ID past 4294967295 would wrap onto 0, 1 or an ID in use.
  constexpr uint64_t kIDLimit = 0xFFFFFFFFull;
  // Streams without an ID of their own get the next free ones, in file order,
  // counted from above the highest ID of the objects that aren't aggregates:
  // an aggregate created later (written with IDs of its own) then leaves the
  // other streams' IDs as they were, as on a running machine.
  AudioObjectID highestPlain = 1;
  for (size_t i = 0; i < system->devices.size(); ++i) {
    if (system->devices[i].composition) continue;
    highestPlain = std::max(highestPlain, system->devices[i].id);
    for (const StreamEntry &s : streams[i])
      if (s.id) highestPlain = std::max(highestPlain, *s.id);
  }
  for (const Process &p : system->processes) highestPlain = std::max(highestPlain, p.id);
  uint64_t next = uint64_t{highestPlain} + 1;
  for (size_t i = 0; i < system->devices.size(); ++i) {
    for (const StreamEntry &s : streams[i]) {
      if (!s.id)
        while (next <= kIDLimit && ids.used.count(static_cast<AudioObjectID>(next))) ++next;
      if (!s.id && next > kIDLimit)
        schemaError(s.where, "no object ID is left for this stream (they would pass 4294967295)");
      addStream(*system, system->devices[i], s.isInput, s.channels, s.id ? *s.id : static_cast<AudioObjectID>(next++));
    }
  }
  next = std::max<uint64_t>(next, ids.used.empty() ? 2 : uint64_t{*ids.used.rbegin()} + 1);
  system->nextObjectID = next > kIDLimit ? 0 : static_cast<AudioObjectID>(next);  // 0: none left
  system->server = readServer(root, baseDir, files);
  return system;
}

// The JSON reader's message (an exception's what()), without its kind in brackets.
std::string parseMessage(const std::string &what) {
  std::string m = what;
  if (!m.empty() && m[0] == '[') {
    auto close = m.find("] ");
    if (close != std::string::npos) m = m.substr(close + 2);
  }
  return shortened(m);  // a parse error quotes the token it stopped in, which may be the whole file
}

std::string parseMessage(const std::exception &e) {
  return parseMessage(std::string(e.what()));
}

bool readWholeFile(const std::string &path, std::string &text, std::string &problem) {
  return readRegularFile(path, kMaxSystemFileBytes, text, problem);
}

// One pass over the text as the JSON reader sees it (texts and comments
// skipped): the deepest nesting of objects and lists, and the text with each
// number no double holds marked (markOverflowingNumbers), in `out` when there
// is one (true); with none, the text is its own marked text (false).
bool scanText(const std::string &text, std::string &out, size_t *deepest, size_t *marks = nullptr) {
  size_t copied = 0, depth = 0;
  // What starts something the scan looks at; the rest (white space, words,
  // separators, the inside of texts) is passed over a run at a time.
  constexpr const char *kStarts = "\"/{}[]-0123456789";
  for (size_t i = text.find_first_of(kStarts); i < text.size(); i = text.find_first_of(kStarts, i + 1)) {
    const char c = text[i];
    if (c == '"') {
      // To the closing quote, past each escaped character.
      i = text.find_first_of("\"\\", i + 1);
      while (i < text.size() && text[i] == '\\') i = text.find_first_of("\"\\", i + 2);
      if (i >= text.size()) break;
    } else if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      // A line comment ends where the JSON reader ends it: at a line feed, a
      // carriage return or a NUL.
      i = text[i + 1] == '/' ? text.find_first_of("\n\r\0", i + 2, 3) : text.find("*/", i + 2);
      if (i == std::string::npos) break;
      if (text[i] == '*') ++i;
    } else if (c == '{' || c == '[') {
      if (deepest) *deepest = std::max(*deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t end = std::min(text.find_first_not_of("0123456789+-.eE", i), text.size());
      // Read in place; only a number out of range (rare) is copied, for strtod
      // to tell one past a double's range (infinite) from one below it (0).
      double value = 0;
      const bool outOfRange =
          std::from_chars(text.data() + i, text.data() + end, value).ec == std::errc::result_out_of_range;
      if (outOfRange && std::isinf(std::strtod(text.substr(i, end - i).c_str(), nullptr))) {
        out.append(text, copied, i - copied).append("\"\\u0000#").append(text, i, end - i).append("\"");
        copied = end;
        if (marks) ++*marks;
      }
      i = end - 1;
    }
  }
  if (copied == 0) return false;
  out.append(text, copied, std::string::npos);
  return true;
}

// The file's value: JSON with comments, no deeper than kMaxNesting, no name
// given twice in an object, numbers no double holds marked. Throws
// SchemaError; a text that is no JSON throws the reader's exception or, with
// `syntax`, gives a null value and *syntax the reader's message (what()).
Json parseJson(const std::string &text, std::string *syntax) {
  // Deeper values would exhaust the stack of the recursive code that copies, compares
  // and writes them; no real system file comes near.
  size_t depth = 0;
  size_t marks = 0;
  std::string markedCopy;
  const std::string &marked = scanText(text, markedCopy, &depth, &marks) ? markedCopy : text;
  if (depth > kMaxNesting)
    throw SchemaError{"top level", "values are nested deeper than " + std::to_string(kMaxNesting) + " levels"};
  // Comments are accepted so that hand-written files can explain themselves;
  // a rewrite of the file drops them.
  std::string duplicate;
  size_t marked_texts = 0;
  Json root = DuplicateMembers::parse(marked, duplicate, /*ignoreComments=*/true, std::string_view("\0#", 2),
                                      &marked_texts, syntax);
  if (syntax && !syntax->empty()) return Json();
  if (!duplicate.empty()) throw SchemaError{"", duplicate};
  // A text of the file's own that begins as a marked number does would be
  // written back as a number (or, as a name, as no JSON at all).
  if (marked_texts > marks)
    throw SchemaError{"top level", "a text begins with \\u0000#, which the reader keeps for numbers no double holds"};
  return root;
}

Json parseJson(const std::string &text) {
  return parseJson(text, nullptr);
}

// How a marked number is written: the marker's NUL as JSON writes it.
const std::string kWrittenMarker = "\"\\u0000#";

}  // namespace

LoadResult parseSystemText(const std::string &path, const std::string &text) {
  LoadResult r;
  try {
    // A text that is no JSON, the most common fault, is told without an
    // exception: each costs as much as reading a small file.
    std::string syntax;
    const Json root = parseJson(text, &syntax);
    if (!syntax.empty())
      r.problem = parseMessage(syntax);
    else
      r.system = buildSystem(path, root);
  } catch (const SchemaError &e) {
    r.problem = problemOf(e);
  } catch (const Json::exception &e) {
    r.problem = parseMessage(e);
  }
  return r;
}

LoadResult loadSystemFile(const std::string &path) {
  std::string text, problem;
  if (!readWholeFile(path, text, problem)) return LoadResult{nullptr, problem};
  return parseSystemText(path, text);
}

Device &addDeviceRecord(System &system, const Json &record) {
  IDs ids;
  for (const Device &d : system.devices) ids.used.insert(d.id);
  for (const Stream &s : system.streams) ids.used.insert(s.id);
  for (const Process &p : system.processes) ids.used.insert(p.id);
  Device device;
  std::vector<StreamEntry> streams;
  SampleFiles files;
  readDevice(record, "devices[new]", BaseDir::of(system.path), files, device, ids, streams);
  for (const StreamEntry &s : streams)
    if (!s.id) schemaError(s.where, "a new device's streams carry their IDs");
  system.devices.push_back(std::move(device));
  Device &added = system.devices.back();
  for (const StreamEntry &s : streams) addStream(system, added, s.isInput, s.channels, *s.id);
  const AudioObjectID highest = *ids.used.rbegin();
  if (system.nextObjectID != 0 && system.nextObjectID <= highest)
    system.nextObjectID = highest == 0xFFFFFFFFu ? 0 : highest + 1;
  return added;
}

std::string parseSignal(const Json &value, const std::string &where, const std::string &baseDir, Signal &out) {
  try {
    SampleFiles files;
    signalFrom(value, where, BaseDir::known(baseDir), files, out);
  } catch (const SchemaError &e) {
    return problemOf(e);
  }
  return "";
}

namespace {
std::atomic<void (*)(const char *)> gTestHook{nullptr};
}

void setTestHook(void (*hook)(const char *point)) {
  gTestHook = hook;
}

void testPoint(const char *point) {
  if (auto hook = gTestHook.load()) hook(point);
}

std::string diagnosticLine(const std::string &path, const std::string &problem) {
  return "simaudio: " + path + ": " + problem;
}

std::string markOverflowingNumbers(const std::string &text) {
  std::string marked;
  return scanText(text, marked, nullptr) ? marked : text;
}

bool holdsUnreadableNumber(const Json &value) {
  if (value.is_string()) return value.get_ref<const std::string &>().rfind(std::string("\0#", 2), 0) == 0;
  if (!value.is_structured()) return false;
  return std::any_of(value.begin(), value.end(), [](const Json &item) { return holdsUnreadableNumber(item); });
}

std::string systemFileText(const Json &root, size_t readSize) {
  std::string text = root.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict) + "\n";
  if (text.size() > 4 * readSize + 4096 || text.size() > kMaxSystemFileBytes)
    text = root.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict) + "\n";
  // Numbers no double holds go back as they were read.
  for (size_t at = text.find(kWrittenMarker); at != std::string::npos; at = text.find(kWrittenMarker, at)) {
    const size_t end = text.find('"', at + kWrittenMarker.size());
    if (end == std::string::npos) break;
    text.replace(at, end + 1 - at, text.substr(at + kWrittenMarker.size(), end - at - kWrittenMarker.size()));
  }
  return text;
}

std::optional<Json> readSystemJson(const std::string &path, std::string &text, std::string &problem) {
  if (!readWholeFile(path, text, problem)) return std::nullopt;
  try {
    return parseJson(text);
  } catch (const Json::exception &e) {
    problem = parseMessage(e);
  } catch (const SchemaError &e) {
    problem = problemOf(e);
  }
  return std::nullopt;
}

std::string systemProblem(const std::string &path, const Json &root) {
  try {
    buildSystem(path, root);
  } catch (const SchemaError &e) {
    return problemOf(e);
  }
  return "";
}

}  // namespace simaudio
