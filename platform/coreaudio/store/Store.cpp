// The store (Store.h): typed edits of the system file, each checked, written
// and applied in one path, and the file's rewrite. The member names edits
// write are here only.
#include "store/Store.h"

#include "devices/InputFiles.h"
#include "server/Server.h"
#include "store/SystemFile.h"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace simaudio {
namespace {

constexpr OSStatus kRefused = kAudioHardwareIllegalOperationError;

// ---- the lock file: several processes writing one file ----------------------

// Holds the sidecar lock file "<file>.lock" for one rewrite. Locking the
// system file itself would not do: the rename replaces it, and a waiter
// would then hold a lock on a file nobody reads any more.
struct FileLock {
  std::string path;
  int fd = -1;
  bool ours = false;  // this user's, open for writing: its content is read and written
  ~FileLock() {
    if (fd >= 0) ::close(fd);  // closing drops the flock
  }
};

// Opens the lock file without following a symbolic link (the link could name
// any file of the user's, which the stored ID would overwrite), and only a
// regular file with no other name. One of another user's (made first in a
// shared folder) can't be written: it is used to lock, its content neither
// trusted nor written.
bool openLock(FileLock &lock, std::string &why) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  lock.fd = ::open(lock.path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
  if (lock.fd < 0 && errno == EACCES) lock.fd = ::open(lock.path.c_str(), O_RDONLY | kFlags);
  if (lock.fd < 0) {
    why = errno == ELOOP ? "the lock file " + lock.path + " is a symbolic link, which is not followed"
                         : std::string("cannot create the lock file: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "the lock file " + lock.path + " is not a regular file";
    return false;
  }
  if (st.st_nlink != 1) {
    why = "the lock file " + lock.path + " has other names (hard links) and is not used";
    return false;
  }
  lock.ours = st.st_uid == ::geteuid() && (::fcntl(lock.fd, F_GETFL) & O_ACCMODE) == O_RDWR;
  return true;
}

// Takes the lock of the file `target` (the file a rewrite replaces): blocks
// until no other process holds it.
bool takeLock(const std::string &target, FileLock &lock, std::string &why) {
  lock.path = target + ".lock";
  if (!openLock(lock, why)) return false;
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      why = std::string("cannot lock: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// The highest ID kept in the lock file: decimal digits (a final line feed
// allowed) of at most 4294967295. Anything else is no ID: 0, with a line.
AudioObjectID keptID(const FileLock &lock) {
  if (!lock.ours) {
    std::fprintf(stderr, "simaudio: %s: belongs to another user: used to lock only, no aggregate ID is kept in it\n",
                 lock.path.c_str());
    return 0;
  }
  char text[16] = {};
  const ssize_t n = ::pread(lock.fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;  // new or empty
  size_t digits = 0;
  while (digits < static_cast<size_t>(n) && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const bool lineEnd = digits + 1 == static_cast<size_t>(n) && text[digits] == '\n';
  if (digits >= 1 && digits <= 10 && (digits == static_cast<size_t>(n) || lineEnd)) {
    const unsigned long long id = std::strtoull(text, nullptr, 10);
    if (id <= 0xFFFFFFFFull) return static_cast<AudioObjectID>(id);
  }
  std::fprintf(stderr, "simaudio: %s: holds no object ID (digits up to 4294967295): ignored\n", lock.path.c_str());
  return 0;
}

// Stores the highest ID given: the digits over the old ones, then the length
// cut to them. The ID only grows, so the file never holds fewer digits than
// a whole ID at any moment. A failure loses only the reserve of IDs, which
// the file's own IDs then stand for.
void keepID(const FileLock &lock, AudioObjectID id) {
  if (!lock.ours) return;
  const std::string digits = std::to_string(id);
  if (::pwrite(lock.fd, digits.data(), digits.size(), 0) == static_cast<ssize_t>(digits.size()))
    (void)::ftruncate(lock.fd, static_cast<off_t>(digits.size()));
}

// ---- writing -----------------------------------------------------------------

// Holds SIGXFSZ off on this thread while it writes: a write past the
// process's file-size limit (ulimit -f) then fails with EFBIG, like one to a
// full disk, instead of ending the process. The signal the kernel raised
// meanwhile is taken before the mask is restored; other threads are not affected.
struct SizeLimitHeldOff {
  sigset_t only{}, before{};
  bool wasPending = false;
  SizeLimitHeldOff() {
    sigemptyset(&only);
    sigaddset(&only, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &only, &before);
    sigset_t pending{};
    wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
  }
  ~SizeLimitHeldOff() {
    sigset_t pending{};
    if (!wasPending && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&only, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
};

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

// A rewrite's temporary file is "<file>.simaudio-rewrite-XXXXXX" (mkstemp's six
// letters and digits), a name no person gives a file; one that a process
// killed before its rename left behind is removed by the next rewrite, under
// the lock (no other rewrite is under way then): only a regular file of this
// user's with a name of exactly that form.
constexpr const char *kTempInfix = ".simaudio-rewrite-";

void removeStaleTemporaries(const std::string &target) {
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + kTempInfix;
  DIR *d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
      continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid())
      ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

// ---- the records edits write ---------------------------------------------------

// An aggregate's device record: a device whose streams are the layout's, with
// the composition as handed in.
Json aggregateRecord(const AggregatePlan &plan, AudioObjectID id) {
  const AggregateLayout &layout = plan.setup->layout;
  const Aggregate &aggregate = plan.setup->aggregate;
  Json record = Json::object();
  record["id"] = id;
  record["uid"] = aggregate.uid;
  record["name"] = aggregate.name;
  record["transport"] = "grup";
  // Streams are numbered here, right after the device, so that every later
  // load gives them (and every other object) the same IDs.
  AudioObjectID next = id + 1;
  for (const char *dir : {"input", "output"}) {
    Json streams = Json::array();
    for (UInt32 channels : std::string(dir) == "input" ? layout.inputStreams : layout.outputStreams)
      streams.push_back(Json{{"channels", channels}, {"id", next++}});
    record[dir] = streams;
  }
  record["nominalRate"] = layout.nominalRate;
  record["rates"] = layout.rates;
  record["composition"] = plan.composition;
  if (plan.fail) record["fail"] = *plan.fail;
  return record;
}

uint64_t streamsOf(const Json &record) {
  return record["input"].size() + record["output"].size();
}

// The highest object ID a file's JSON uses, streams with IDs of their own included.
AudioObjectID highestID(const Json &root) {
  AudioObjectID highest = 1;
  auto consider = [&](const Json &obj) {
    if (!obj.is_object()) return;
    if (const Json *id = member(obj, "id"); id && id->is_number_unsigned())
      highest = std::max<AudioObjectID>(highest, id->get<AudioObjectID>());
  };
  for (const char *list : {"devices", "processes"}) {
    const Json *items = member(root, list);
    if (!items || !items->is_array()) continue;
    for (const Json &item : *items) {
      consider(item);
      if (!item.is_object()) continue;
      for (const char *dir : {"input", "output"})
        if (const Json *streams = member(item, dir); streams && streams->is_array())
          for (const Json &st : *streams) consider(st);
    }
  }
  return highest;
}

// The ID of a new device at or above `from` (0 standing for "none left") and above
// `alsoAbove`, when it and one ID per stream of `record` stay within 4294967295;
// 0 when they would wrap onto 0, 1 or IDs in use.
AudioObjectID newDeviceID(AudioObjectID from, uint64_t alsoAbove, const Json &record) {
  uint64_t id = std::max<uint64_t>(from == 0 ? 0x100000000ull : from, alsoAbove + 1);
  return id + streamsOf(record) > 0xFFFFFFFFull ? 0 : static_cast<AudioObjectID>(id);
}

// The device entry of the file with both the ID and the UID (none: an entry
// without one); null when there is none.
Json *deviceEntry(Json &root, AudioObjectID id, const std::optional<std::string> &uid) {
  Json *devices = root.is_object() ? const_cast<Json *>(member(root, "devices")) : nullptr;
  if (!devices || !devices->is_array()) return nullptr;
  for (Json &d : *devices) {
    if (!d.is_object()) continue;
    const Json *did = member(d, "id");
    const Json *duid = member(d, "uid");
    if (!did || !did->is_number_unsigned() || did->get<unsigned long long>() != id) continue;
    if (uid ? duid && *duid == *uid : !duid) return &d;
  }
  return nullptr;
}

// ---- the edits: check, write, apply -------------------------------------------

OSStatus check(System &s, RateEdit &e) {
  return checkRateSet(s, e.device, e.address, e.size, e.data, e.uid, e.rate);
}
OSStatus write(Json &root, RateEdit &e) {
  Json *d = deviceEntry(root, e.device, e.uid);
  if (!d) return kAudioHardwareBadDeviceError;  // gone from the file since this process loaded it
  const Json *current = member(*d, "nominalRate");
  if (current && current->is_number() && current->get<Float64>() == e.rate) return kUnchanged;
  (*d)["nominalRate"] = e.rate;
  return 0;
}
OSStatus apply(System &s, RateEdit &e) {
  if (Device *d = findDevice(s, e.device)) d->nominalRate = e.rate;
  return 0;
}

OSStatus write(Json &root, PlugInStorageEdit &e) {
  if (!root.is_object()) {
    e.problem = "top level: expected an object";
    return kAudioHardwareUnspecifiedError;
  }
  Json &all = root["plugInStorage"];
  if (!all.is_object()) all = Json::object();
  Json &mine = all[e.bundleID];
  Json stored = e.current ? e.current() : Json::object();
  if (mine == stored) return kUnchanged;
  mine = std::move(stored);
  return 0;
}

OSStatus check(System &s, AggregateAddEdit &e) {
  return planAggregate(s, e.description, e.plan);
}
// Above the highest ID ever given in this file too: a destroyed aggregate's
// ID is not handed out again soon.
OSStatus write(Json &root, AggregateAddEdit &e) {
  Json *devices = root.is_object() ? const_cast<Json *>(member(root, "devices")) : nullptr;
  if (!devices || !devices->is_array()) {
    e.problem = "devices: expected a list";
    return kAudioHardwareUnspecifiedError;
  }
  // Another process may have created one with this UID since this one loaded.
  for (const Json &d : *devices)
    if (const Json *uid = d.is_object() ? member(d, "uid") : nullptr; uid && *uid == e.plan.setup->aggregate.uid)
      return kRefused;
  const Json draft = aggregateRecord(e.plan, 0);
  const AudioObjectID highest = highestID(root);
  const AudioObjectID last = e.highWater;
  AudioObjectID id = newDeviceID(e.plan.nextID, std::max(highest, last), draft);
  // The kept ID is only a courtesy: where it leaves no room for the
  // aggregate and, above it, for the devices this process hosts (which
  // later runs number above it), the file's own IDs decide.
  if (last > highest && (id == 0 || uint64_t{id} + streamsOf(draft) + e.plan.hostedIDs > 0xFFFFFFFFull)) {
    std::fprintf(stderr, "simaudio: %s.lock: the ID %u it keeps leaves no room above it: not used\n",
                 e.plan.path.c_str(), static_cast<unsigned>(last));
    id = newDeviceID(e.plan.nextID, highest, draft);
  }
  if (id == 0) {
    e.problem = "no object ID is left for the aggregate (they would pass 4294967295)";
    return kRefused;
  }
  e.record = aggregateRecord(e.plan, id);
  devices->push_back(e.record);
  e.highWater = static_cast<AudioObjectID>(id + streamsOf(draft));
  return 0;
}
// A private aggregate belongs to this process: never written, numbered from its next free ID.
OSStatus apply(System &s, AggregateAddEdit &e, Server &server) {
  if (e.plan.setup->aggregate.isPrivate) {
    const AudioObjectID id = newDeviceID(s.nextObjectID, 1, aggregateRecord(e.plan, 0));
    if (id == 0) return kRefused;
    e.record = aggregateRecord(e.plan, id);
  }
  return addAggregate(server, s, e.plan, e.record, e.created);
}

OSStatus check(System &s, AggregateRemoveEdit &e) {
  return planDestroy(s, e.device, e.plan);
}
OSStatus write(Json &root, AggregateRemoveEdit &e) {
  Json *devices = root.is_object() ? const_cast<Json *>(member(root, "devices")) : nullptr;
  if (!devices || !devices->is_array()) return kUnchanged;
  for (auto it = devices->begin(); it != devices->end(); ++it) {
    const Json *uid = it->is_object() ? member(*it, "uid") : nullptr;
    const Json *id = it->is_object() ? member(*it, "id") : nullptr;
    if (id && id->is_number_unsigned() && id->get<unsigned long long>() == e.device && uid && uid->is_string() &&
        uid->get_ref<const std::string &>() == e.plan.uid) {
      devices->erase(it);
      return 0;
    }
  }
  return kUnchanged;  // already gone from the file: another process removed it
}
OSStatus apply(System &s, AggregateRemoveEdit &e) {
  e.io = e.plan.io;
  removeAggregate(s, e.device);
  return 0;
}

// What each edit's path holds besides its three steps.
bool writes(const RateEdit &) {
  return true;
}
bool writes(const PlugInStorageEdit &) {
  return true;
}
bool writes(const AggregateAddEdit &e) {
  return !e.plan.setup->aggregate.isPrivate;
}
bool writes(const AggregateRemoveEdit &e) {
  return !e.plan.pathToRewrite.empty();
}
AudioObjectID *highWater(RateEdit &) {
  return nullptr;
}
AudioObjectID *highWater(PlugInStorageEdit &) {
  return nullptr;
}
AudioObjectID *highWater(AggregateAddEdit &e) {
  return &e.highWater;
}
AudioObjectID *highWater(AggregateRemoveEdit &) {
  return nullptr;
}

}  // namespace

template <class Edit>
OSStatus Store::run(Edit &edit) {
  std::lock_guard<std::mutex> serial(serial_);
  constexpr bool kModel = !std::is_same_v<Edit, PlugInStorageEdit>;
  if constexpr (kModel)
    if (OSStatus st = server_.withModel([&](System &s) { return check(s, edit); })) return st;
  if constexpr (std::is_same_v<Edit, AggregateRemoveEdit>) testPoint("destroy:beforeErase");
  if (writes(edit)) {
    const std::string path = server_.path();
    if (path.empty()) return 0;  // nothing loaded yet: nowhere to keep it
    edit.problem.clear();
    const OSStatus st = rewriteSystemFile(
        path, [&](Json &root) { return write(root, edit); }, &edit.problem, highWater(edit));
    if (!edit.problem.empty() && edit.report) std::fprintf(stderr, "%s\n", diagnosticLine(path, edit.problem).c_str());
    if (st != 0) return st;
  }
  if constexpr (std::is_same_v<Edit, AggregateAddEdit>)
    return server_.withModel([&](System &s) { return apply(s, edit, server_); });
  else if constexpr (kModel)
    return server_.withModel([&](System &s) { return apply(s, edit); });
  return 0;
}

OSStatus Store::commit(RateEdit &edit) {
  return run(edit);
}
OSStatus Store::commit(PlugInStorageEdit &edit) {
  return run(edit);
}
OSStatus Store::commit(AggregateAddEdit &edit) {
  return run(edit);
}
OSStatus Store::commit(AggregateRemoveEdit &edit) {
  return run(edit);
}

OSStatus rewriteSystemFile(const std::string &path, const std::function<OSStatus(Json &)> &edit, std::string *problem,
                           AudioObjectID *lastID) {
  auto fail = [&](const std::string &why) {
    if (problem) *problem = why;
    return static_cast<OSStatus>(kAudioHardwareUnspecifiedError);
  };
  // Write next to the file the name leads to, so a symbolic link stays one.
  std::string target = path;
  if (char *real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  FileLock lock;
  std::string why;
  if (!takeLock(target, lock, why)) return fail(why);

  std::string text;
  std::optional<Json> read = readSystemJson(target, text, why);
  if (!read) return fail(why);
  Json &root = *read;
  removeStaleTemporaries(target);
  if (lastID) *lastID = keptID(lock);
  if (OSStatus st = edit(root)) return st == kUnchanged ? 0 : st;

  // What is written is what every later read accepts, or nothing is written.
  if (const std::string loads = systemProblem(path, root); !loads.empty())
    return fail("cannot write: the changed file could not be loaded (" + loads + "); it is left as it was");
  std::string out;
  try {
    out = systemFileText(root, text.size());
  } catch (const Json::exception &e) {
    return fail(shortened(e.what()));
  }
  if (out.size() > kMaxSystemFileBytes)
    return fail("cannot write: the changed file would be larger than " + sizeText(kMaxSystemFileBytes) + " (" +
                std::to_string(out.size()) + " bytes); it is left as it was");

  std::string temp = target + kTempInfix + "XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(std::string("cannot create a temporary file: ") + std::strerror(errno));
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  int err = 0;
  {
    const SizeLimitHeldOff heldOff;
    bool ok = writeAll(fd, out) && ::fsync(fd) == 0;
    err = ok ? 0 : errno;
    ::close(fd);
    // Kept before the rename: a process killed between the two leaves an ID
    // unused, never one given twice.
    if (ok && lastID) keepID(lock, *lastID);
  }
  testPoint("rewrite:beforeRename");
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(std::string("cannot write: ") + std::strerror(err) + "; it is left as it was");
  }
  // Make the rename itself durable.
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

}  // namespace simaudio
