// Changes that outlive the process: nominal rates and aggregate devices are
// written back to the system file by the store, checked, written and
// applied in that order, atomically and without losing updates of other
// processes.
#include "audio_test_support.h"

#include "store/CFBridge.h"
#include "devices/InputFiles.h"
#include "server/Server.h"
#include "store/Store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace audiotest;
using Json = nlohmann::ordered_json;

namespace {

const char *const kSystem = R"({
  "vendorNotes": {"keep": ["me", 1]},
  "defaultOutput": 10,
  "devices": [
    {"id": 10, "uid": "spk", "name": "Haut-parleurs int\u00e9gr\u00e9s", "transport": "bltn", "output": [2],
     "nominalRate": 48000.0, "rates": [44100, 48000], "colour": "grey"},
    {"id": 11, "uid": "usb", "name": "Interface", "transport": "usb ", "input": [2, 2], "output": [2],
     "nominalRate": 44100.0, "rates": [44100, 48000, 96000]},
    {"id": 12, "uid": "mic", "name": "Mic", "input": [1], "nominalRate": 48000.0, "rates": [48000]},
    {"id": 13, "uid": "aux", "name": "Aux", "output": [4], "nominalRate": 48000.0, "rates": [44100, 48000]}
  ]
})";

constexpr OSStatus code(const char (&c)[5]) {
  return static_cast<OSStatus>((UInt32(UInt8(c[0])) << 24) | (UInt32(UInt8(c[1])) << 16) | (UInt32(UInt8(c[2])) << 8) |
                               UInt32(UInt8(c[3])));
}

class WriteBack : public SystemFileTest {
 protected:
  void SetUp() override {
    SystemFileTest::SetUp();
    use(kSystem);
  }
  Json fileJson() { return Json::parse(readFile(file)); }
  const Json *fileDevice(const Json &root, AudioObjectID id) {
    for (const Json &d : root["devices"])
      if (d["id"] == id) return &d;
    return nullptr;
  }
  // Names in the directory other than the file and its lock file.
  std::vector<std::string> strayFiles() {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name != "system.json" && name != "system.json.lock") out.push_back(name);
    }
    return out;
  }
};

OSStatus setRate(AudioObjectID device, Float64 rate, UInt32 size = sizeof(Float64)) {
  const auto a = address(kAudioDevicePropertyNominalSampleRate);
  return AudioObjectSetPropertyData(device, &a, 0, nullptr, size, &rate);
}

Float64 rate(AudioObjectID device) {
  const auto a = address(kAudioDevicePropertyNominalSampleRate);
  Float64 r = 0;
  UInt32 io = sizeof r;
  EXPECT_EQ(AudioObjectGetPropertyData(device, &a, 0, nullptr, &io, &r), 0);
  return r;
}

TEST_F(WriteBack, AcceptedRateReachesTheFileAndTheNextProcess) {
  ASSERT_EQ(setRate(11, 96000.0), 0);
  EXPECT_EQ(rate(11), 96000.0);

  Json root = fileJson();  // throws, failing the test, unless the file is valid JSON
  EXPECT_EQ((*fileDevice(root, 11))["nominalRate"].get<double>(), 96000.0);
  EXPECT_EQ((*fileDevice(root, 10))["nominalRate"].get<double>(), 48000.0);
  // Members the simulator doesn't know survive, and texts stay UTF-8.
  EXPECT_EQ(root["vendorNotes"], Json::parse(R"({"keep": ["me", 1]})"));
  EXPECT_EQ((*fileDevice(root, 10))["colour"], "grey");
  EXPECT_NE(readFile(file).find("Haut-parleurs int\xc3\xa9gr\xc3\xa9s"), std::string::npos);
  EXPECT_TRUE(strayFiles().empty());

  simaudio::unloadSystem();  // as a new process would
  EXPECT_EQ(rate(11), 96000.0);
  EXPECT_EQ(rate(10), 48000.0);
}

// Indenting each level would make a deeply nested file many times larger at every
// rewrite; it stays in proportion to what was read.
TEST_F(WriteBack, DeeplyNestedFileKeepsItsSize) {
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  use(R"({"vendorNotes": )" + deep + R"(, "devices": [{"id": 11, "uid": "x", "rates": [44100, 48000],
          "nominalRate": 48000}]})");
  const size_t before = readFile(file).size();
  ASSERT_EQ(setRate(11, 44100.0), 0);
  const std::string after = readFile(file);
  EXPECT_LE(after.size(), 4 * before + 4096);
  Json root = Json::parse(after);
  EXPECT_EQ(root["devices"][0]["nominalRate"].get<double>(), 44100.0);
  EXPECT_EQ(root["vendorNotes"], Json::parse(deep));
}

TEST_F(WriteBack, RefusedRatesChangeNothing) {
  const std::string before = readFile(file);
  struct Row {
    Float64 rate;
    UInt32 size;
    OSStatus status;
  };
  const Row rows[] = {
      {12345.0, 8, code("nope")},  // not one of the device's rates
      {96000.0, 8, code("nope")},  // another device's rate
      {48000.0, 4, code("!siz")},
      {48000.0, 9, code("!siz")},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(setRate(10, r.rate, r.size), r.status) << r.rate << " size " << r.size;
    EXPECT_EQ(rate(10), 48000.0);
  }
  EXPECT_EQ(readFile(file), before);
}

TEST_F(WriteBack, ConcurrentProcessesLoseNoUpdate) {
  // Every child loaded the file before any of them wrote: each must re-read
  // under the lock, or it would write back the others' old rates.
  ASSERT_EQ(rate(10), 48000.0);  // load in the parent; children inherit the snapshot
  const std::pair<AudioObjectID, Float64> changes[] = {{10, 44100.0}, {11, 48000.0}, {13, 44100.0}};
  std::vector<pid_t> children;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  for (const auto &[device, r] : changes) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // start together
      _exit(setRate(device, r) == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases every child at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Json root = fileJson();
  for (const auto &[device, r] : changes) EXPECT_EQ((*fileDevice(root, device))["nominalRate"].get<double>(), r);
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(WriteBack, DeviceGoneFromTheFileIsReported) {
  ASSERT_EQ(rate(13), 48000.0);  // loaded
  Json root = fileJson();
  root["devices"].erase(3);  // another process removed "aux" since
  writeFile(file, root.dump());
  const std::string before = readFile(file);
  EXPECT_EQ(setRate(13, 44100.0), code("!dev"));
  EXPECT_EQ(rate(13), 48000.0);
  EXPECT_EQ(readFile(file), before);
}

// ---- aggregates ------------------------------------------------------------

CFStringRef str(const char *s) {
  return CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8);
}

void put(CFMutableDictionaryRef d, const char *key, CFTypeRef value) {
  CFStringRef k = str(key);
  CFDictionarySetValue(d, k, value);
  CFRelease(k);
  CFRelease(value);
}

CFNumberRef num(SInt64 n) {
  return CFNumberCreate(nullptr, kCFNumberSInt64Type, &n);
}

CFMutableDictionaryRef newDict() {
  return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

// A composition as a caller builds one: uid, name, members, main, stacked.
CFDictionaryRef composition(const char *uid, const char *name, std::vector<const char *> members, bool stacked,
                            bool isPrivate = false) {
  CFMutableDictionaryRef d = newDict();
  put(d, kAudioAggregateDeviceUIDKey, str(uid));
  put(d, kAudioAggregateDeviceNameKey, str(name));
  put(d, kAudioAggregateDeviceIsStackedKey, num(stacked ? 1 : 0));
  if (isPrivate) put(d, kAudioAggregateDeviceIsPrivateKey, num(1));
  put(d, kAudioAggregateDeviceMainSubDeviceKey, str(members.front()));
  CFMutableArrayRef subs = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (const char *m : members) {
    CFMutableDictionaryRef sub = newDict();
    put(sub, kAudioSubDeviceUIDKey, str(m));
    put(sub, kAudioSubDeviceDriftCompensationKey, num(1));
    CFArrayAppendValue(subs, sub);
    CFRelease(sub);
  }
  put(d, kAudioAggregateDeviceSubDeviceListKey, subs);
  return d;
}

std::vector<AudioObjectID> devices() {
  const auto a = address(kAudioHardwarePropertyDevices);
  std::vector<AudioObjectID> ids(32);
  UInt32 io = static_cast<UInt32>(ids.size() * 4);
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &io, ids.data()), 0);
  ids.resize(io / 4);
  return ids;
}

std::vector<UInt32> channels(AudioObjectID device, AudioObjectPropertyScope scope) {
  const auto a = address(kAudioDevicePropertyStreamConfiguration, scope);
  alignas(16) unsigned char buf[512];
  UInt32 io = sizeof buf;
  EXPECT_EQ(AudioObjectGetPropertyData(device, &a, 0, nullptr, &io, buf), 0);
  auto *list = reinterpret_cast<AudioBufferList *>(buf);
  std::vector<UInt32> out;
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) out.push_back(list->mBuffers[i].mNumberChannels);
  return out;
}

TEST_F(WriteBack, AggregateIsCreatedListedPersistedAndDestroyed) {
  CFDictionaryRef desc = composition("agg-1", "Inputs", {"usb", "mic", "absent"}, false);
  AudioObjectID id = 0;
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(desc, &id), 0);
  CFRelease(desc);
  EXPECT_GT(id, 13u);
  for (AudioObjectID existing : {10u, 11u, 12u, 13u}) EXPECT_NE(id, existing);
  EXPECT_EQ(devices().back(), id);
  EXPECT_EQ(channels(id, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2, 2, 1}));
  EXPECT_EQ(channels(id, kAudioObjectPropertyScopeOutput), (std::vector<UInt32>{2}));
  EXPECT_EQ(rate(id), 48000.0);  // the rates "usb" and "mic" share

  // The composition comes back as a new dictionary with what was handed in.
  const auto acom = address(kAudioAggregateDevicePropertyComposition);
  CFDictionaryRef back = nullptr;
  UInt32 io = sizeof back;
  ASSERT_EQ(AudioObjectGetPropertyData(id, &acom, 0, nullptr, &io, &back), 0);
  ASSERT_NE(back, nullptr);
  CFStringRef key = str("uid");
  auto uid = static_cast<CFStringRef>(CFDictionaryGetValue(back, key));
  CFRelease(key);
  ASSERT_NE(uid, nullptr);
  EXPECT_EQ(*simaudio::stringText(uid), "agg-1");
  EXPECT_EQ(CFGetRetainCount(back), 1);
  CFRelease(back);

  // A second aggregate with the same UID is refused.
  desc = composition("agg-1", "Again", {"spk"}, true);
  AudioObjectID again = 0;
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(desc, &again), code("nope"));
  CFRelease(desc);

  simaudio::unloadSystem();  // the next process sees the aggregate
  EXPECT_EQ(devices().back(), id);
  EXPECT_EQ(channels(id, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2, 2, 1}));
  Json root = fileJson();
  ASSERT_NE(fileDevice(root, id), nullptr);
  EXPECT_EQ((*fileDevice(root, id))["transport"], "grup");

  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(11), code("nope"));  // not an aggregate
  ASSERT_EQ(AudioHardwareDestroyAggregateDevice(id), 0);
  EXPECT_EQ(devices(), (std::vector<AudioObjectID>{10, 11, 12, 13}));
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(id), code("!obj"));
  root = fileJson();
  EXPECT_EQ(fileDevice(root, id), nullptr);
  EXPECT_EQ(root["vendorNotes"], Json::parse(R"({"keep": ["me", 1]})"));
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(WriteBack, StackedAggregateCarriesTheMainMembersChannels) {
  CFDictionaryRef desc = composition("multi-1", "Both", {"aux", "spk"}, true);
  AudioObjectID id = 0;
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(desc, &id), 0);
  CFRelease(desc);
  EXPECT_EQ(channels(id, kAudioObjectPropertyScopeOutput), (std::vector<UInt32>{4}));
  EXPECT_TRUE(channels(id, kAudioObjectPropertyScopeInput).empty());
}

TEST_F(WriteBack, PrivateAggregateStaysInThisProcess) {
  const std::string before = readFile(file);
  CFDictionaryRef desc = composition("mine", "Mine", {"spk"}, false, true);
  AudioObjectID id = 0;
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(desc, &id), 0);
  CFRelease(desc);
  EXPECT_EQ(devices().back(), id);
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(id), 0);
  EXPECT_EQ(devices().size(), 4u);
}

// A new aggregate and its streams need IDs above every ID in use; past 4294967295
// they would wrap onto 0, 1 and IDs in use, so the creation is refused.
TEST_F(WriteBack, AggregateRefusedWhenNoObjectIDIsLeft) {
  for (bool isPrivate : {false, true}) {
    use(R"({"devices": [{"id": 4294967294, "uid": "spk", "output": [{"channels": 2, "id": 3}]}]})");
    const std::string before = readFile(file);
    CFDictionaryRef desc = composition("agg-top", "X", {"spk"}, false, isPrivate);
    AudioObjectID id = 77;
    // The device would take 4294967295 and its output stream 0.
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(desc, &id), code("nope")) << isPrivate;
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(readFile(file), before);
    CFRelease(desc);
  }
}

TEST_F(WriteBack, InjectedAndRefusedCreations) {
  use(R"({"devices": [{"id": 10, "uid": "spk", "fail": {"destroyAggregate": "what"},
          "composition": {"uid": "spk"}}],
          "fail": {"createAggregate": -1}})");
  CFDictionaryRef desc = composition("agg-2", "X", {"spk"}, false);
  AudioObjectID id = 77;
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(desc, &id), -1);
  EXPECT_EQ(id, 77u);
  // _Nonnull parameters: the literal NULLs are deliberate, and still refused.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wnonnull"
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(nullptr, &id), code("nope"));
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(desc, nullptr), code("nope"));
#pragma clang diagnostic pop
  CFRelease(desc);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(10), code("what"));
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(0), code("!obj"));

  use(R"({"devices": []})");
  CFMutableDictionaryRef noUID = newDict();
  put(noUID, kAudioAggregateDeviceNameKey, str("No UID"));
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(noUID, &id), code("nope"));
  CFRelease(noUID);
  EXPECT_TRUE(devices().empty());
}

}  // namespace

namespace {

// ---- racing processes ------------------------------------------------------

// Another process set 96000 after this one read the file; this one's set of
// the rate it read is still a set: the file holds it afterwards.
TEST_F(WriteBack, ARateSetAnsweredOkIsWhatTheFileHolds) {
  ASSERT_EQ(rate(11), 44100.0);  // loaded
  Json root = fileJson();
  (*const_cast<Json *>(fileDevice(root, 11)))["nominalRate"] = 96000.0;
  writeFile(file, root.dump());
  ASSERT_EQ(setRate(11, 44100.0), 0);
  EXPECT_EQ((*fileDevice(fileJson(), 11))["nominalRate"].get<double>(), 44100.0);
  EXPECT_EQ(rate(11), 44100.0);
}

// What the test hook does at "destroy:beforeErase": another process removes the
// aggregate and creates one that takes its ID.
std::string gFile;
AudioObjectID gFreedID = 0;
void anotherProcessTakesTheID(const char *point) {
  if (std::string(point) != "destroy:beforeErase") return;
  Json root = Json::parse(readFile(gFile));
  Json &list = root["devices"];
  for (auto it = list.begin(); it != list.end(); ++it)
    if ((*it)["id"] == gFreedID) {
      list.erase(it);
      break;
    }
  list.push_back(Json{{"id", gFreedID},
                      {"uid", "V"},
                      {"name", "V"},
                      {"input", Json::array()},
                      {"composition", {{"uid", "V"}, {"name", "V"}}}});
  writeFile(gFile, root.dump());
}

// A late removal erases the device it means, matched by ID and UID, never
// another that took the ID since; and this process doesn't hand a freed ID
// out again soon either.
TEST_F(WriteBack, ALateRemovalNeverErasesAnotherDevice) {
  AudioObjectID u = 0;
  CFDictionaryRef desc = composition("U", "U", {"mic"}, false);
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(desc, &u), 0);
  CFRelease(desc);
  gFile = file.string();
  gFreedID = u;
  simaudio::setTestHook(anotherProcessTakesTheID);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(u), 0);
  simaudio::setTestHook(nullptr);
  const Json after = fileJson();
  const Json *v = fileDevice(after, u);
  ASSERT_NE(v, nullptr) << "the late removal erased the device that took the ID";
  EXPECT_EQ((*v)["uid"], "V");

  // Freed IDs stay unused for a while: a creation after a removal gets a new one.
  AudioObjectID w = 0, x = 0;
  desc = composition("W", "W", {"mic"}, false);
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(desc, &w), 0);
  CFRelease(desc);
  ASSERT_EQ(AudioHardwareDestroyAggregateDevice(w), 0);
  simaudio::unloadSystem();  // as a later process would
  desc = composition("X", "X", {"mic"}, false);
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(desc, &x), 0);
  CFRelease(desc);
  EXPECT_GT(x, w);
}

// A process killed between writing the rewrite's temporary file and renaming
// it leaves the file behind; the next rewrite removes it, under the lock.
TEST_F(WriteBack, NoTemporaryFileOutlivesAKilledProcess) {
  ASSERT_EQ(rate(11), 44100.0);  // loaded before the fork: the child has no thread of the server
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    simaudio::setTestHook([](const char *point) {
      if (std::string(point) == "rewrite:beforeRename") ::kill(::getpid(), SIGKILL);
    });
    setRate(11, 96000.0);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(strayFiles().size(), 1u) << "the killed rewrite left no temporary file";
  ASSERT_EQ(setRate(11, 48000.0), 0);
  EXPECT_TRUE(strayFiles().empty());
  EXPECT_EQ((*fileDevice(fileJson(), 11))["nominalRate"].get<double>(), 48000.0);
}

// A change that would make the file larger than every read accepts is
// refused with its line, and the file is left as it was: a file at the
// limit, whose rate set adds two bytes.
TEST_F(WriteBack, ARewriteNeverWritesAFileNoReadAccepts) {
  const std::string head =
      R"({"devices":[{"id":10,"uid":"spk","output":[2],"nominalRate":48000,"rates":[44100,48000]}],"note":")";
  const std::string tail = "\"}\n";
  const std::string text = head + std::string(simaudio::kMaxSystemFileBytes - head.size() - tail.size(), 'x') + tail;
  writeFile(file, text);
  std::string problem;
  const OSStatus st = simaudio::rewriteSystemFile(
      file.string(),
      [](simaudio::Json &root) -> OSStatus {
        root["devices"][0]["nominalRate"] = 44100.0;
        return 0;
      },
      &problem);
  EXPECT_NE(st, 0);
  EXPECT_EQ(problem,
            "cannot write: the changed file would be larger than 128 MB (134217730 bytes); it is left as it was");
  EXPECT_TRUE(readFile(file) == text);
  EXPECT_TRUE(strayFiles().empty());

  // A change the reader would refuse: the same.
  use(kSystem);
  const std::string before = readFile(file);
  const OSStatus zero = simaudio::rewriteSystemFile(
      file.string(),
      [](simaudio::Json &root) -> OSStatus {
        root["devices"][0]["bufferFrameSize"] = 0;
        return 0;
      },
      &problem);
  EXPECT_NE(zero, 0);
  EXPECT_EQ(problem,
            "cannot write: the changed file could not be loaded (devices[0].bufferFrameSize: expected a whole "
            "number of frames from 1 to 4294967295); it is left as it was");
  EXPECT_EQ(readFile(file), before);
}

// Stale temporary files have names no person gives a file: a file of the
// user's beside the system file is never taken for one.
TEST_F(WriteBack, ANoteBesideTheFileOutlivesRewrites) {
  for (const char *name : {"system.json.rewrite-notes1", "system.json.simaudio-rewrite-notes", "system.json.bak"})
    writeFile(dir / name, "mine");
  ASSERT_EQ(setRate(11, 96000.0), 0);
  std::vector<std::string> stray = strayFiles();
  std::sort(stray.begin(), stray.end());
  EXPECT_EQ(stray, (std::vector<std::string>{"system.json.bak", "system.json.rewrite-notes1",
                                             "system.json.simaudio-rewrite-notes"}));
}

}  // namespace

namespace {

// ---- the store: check, write, apply -------------------------------------------

// What the model held at the write: the store applies an edit only once the
// file holds it, and writes only what its check let through.
struct Seen {
  int writes = 0;
  Float64 rateAtWrite = 0;
  size_t devicesAtWrite = 0;
};
Seen gSeen;

void observeWrite(const char *point) {
  if (std::string(point) != "rewrite:beforeRename") return;
  ++gSeen.writes;
  gSeen.rateAtWrite = rate(11);
  gSeen.devicesAtWrite = devices().size();
}

TEST_F(WriteBack, TheStoreChecksWritesAndAppliesInThatOrder) {
  struct Row {
    const char *label;
    std::function<void(const std::filesystem::path &)> meanwhile;  // another process's change, after the load
    std::function<OSStatus()> commit;
    OSStatus status;
    bool written;    // the file replaced
    Float64 rate;    // device 11's in the model afterwards
    size_t devices;  // in the model afterwards
  };
  auto setRateEdit = [](Float64 r) {
    return [r]() -> OSStatus {
      simaudio::RateEdit edit;
      edit.device = 11;
      edit.address = address(kAudioDevicePropertyNominalSampleRate);
      edit.size = sizeof r;
      edit.data = &r;
      return simaudio::processServer().store().commit(edit);
    };
  };
  auto addAggregate = [](const char *uid) {
    return [uid]() -> OSStatus {
      simaudio::AggregateAddEdit edit;
      CFDictionaryRef desc = composition(uid, uid, {"mic"}, false);
      edit.description = desc;
      const OSStatus st = simaudio::processServer().store().commit(edit);
      CFRelease(desc);
      return st;
    };
  };
  auto nothing = [](const std::filesystem::path &) {};
  auto unparsable = [](const std::filesystem::path &f) { writeFile(f, "{\"devices\": ["); };
  auto takenUID = [](const std::filesystem::path &f) {
    Json root = Json::parse(readFile(f));
    root["devices"].push_back({{"id", 40}, {"uid", "taken"}, {"name", "Another's"}});
    writeFile(f, root.dump());
  };
  const Row rows[] = {
      {"accepted rate", nothing, setRateEdit(96000.0), 0, true, 96000.0, 4},
      {"a rate the check refuses", nothing, setRateEdit(12345.0), code("nope"), false, 44100.0, 4},
      {"a file that no longer parses", unparsable, setRateEdit(96000.0), code("what"), false, 44100.0, 4},
      {"accepted aggregate", nothing, addAggregate("new"), 0, true, 44100.0, 5},
      {"a UID another process took since", takenUID, addAggregate("taken"), code("nope"), false, 44100.0, 4},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.label);
    use(kSystem);
    ASSERT_EQ(rate(11), 44100.0);  // loaded
    r.meanwhile(file);
    const std::string before = readFile(file);
    gSeen = Seen{};
    simaudio::setTestHook(observeWrite);
    EXPECT_EQ(r.commit(), r.status);
    simaudio::setTestHook(nullptr);
    EXPECT_EQ(gSeen.writes, r.written ? 1 : 0);
    if (r.written) {
      // At the write the model was still as before: applied after.
      EXPECT_EQ(gSeen.rateAtWrite, 44100.0);
      EXPECT_EQ(gSeen.devicesAtWrite, 4u);
      EXPECT_NE(readFile(file), before);
    } else {
      EXPECT_EQ(readFile(file), before);
    }
    EXPECT_EQ(rate(11), r.rate);
    EXPECT_EQ(devices().size(), r.devices);
    EXPECT_TRUE(strayFiles().empty());
  }
}

// A file-size limit (ulimit -f) below the rewritten file: the write fails
// with one line, the process goes on (no SIGXFSZ ends it, then or later),
// and file and model are as they were.
TEST_F(WriteBack, AFileSizeLimitFailsTheWriteWithOneLine) {
  ASSERT_EQ(rate(11), 44100.0);  // loaded before the fork: the child has no thread of the server
  const std::string before = readFile(file);
  ASSERT_GT(before.size(), 256u);
  const std::filesystem::path errors = dir / "stderr.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(3);
    // Room for the line on standard error, not for the file.
    const rlimit limit{256, 256};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
    const OSStatus st = setRate(11, 96000.0);
    if (st != code("what")) ::_exit(1);
    if (rate(11) != 44100.0) ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(errors), "simaudio: " + file.string() + ": cannot write: File too large; it is left as it was\n");
  EXPECT_EQ(readFile(file), before);
  std::vector<std::string> stray = strayFiles();
  std::erase(stray, "stderr.txt");
  EXPECT_TRUE(stray.empty());
}

// The highest aggregate ID is kept before the file is replaced: a process
// killed in between leaves that ID unused, and the next creation goes above it.
TEST_F(WriteBack, AProcessKilledMidWriteLeavesNoIDToGiveTwice) {
  ASSERT_EQ(rate(11), 44100.0);  // loaded before the fork
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    simaudio::setTestHook([](const char *point) {
      if (std::string(point) == "rewrite:beforeRename") ::kill(::getpid(), SIGKILL);
    });
    AudioObjectID id = 0;
    CFDictionaryRef desc = composition("lost", "Lost", {"mic"}, false);
    AudioHardwareCreateAggregateDevice(desc, &id);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const std::string kept = readFile(dir / "system.json.lock");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(fileDevice(fileJson(), static_cast<AudioObjectID>(std::stoul(kept))), nullptr);
  simaudio::unloadSystem();  // as a later process would
  AudioObjectID id = 0;
  CFDictionaryRef desc = composition("next", "Next", {"mic"}, false);
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(desc, &id), 0);
  CFRelease(desc);
  EXPECT_GT(id, std::stoul(kept));
}

}  // namespace
