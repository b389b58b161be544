// Aggregate devices as the simulated system checks and lays them out, and the
// Darwin calls (proc_pidpath, sysctlbyname) it answers from the system file.
#include "audio_test_support.h"

#include "devices/Aggregates.h"
#include "store/CFBridge.h"

#include <libproc.h>
#include <standin/processor.h>
#include <sys/sysctl.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

using namespace audiotest;
using Json = nlohmann::ordered_json;

namespace {

// The system every test starts from: four plain devices with channel counts per stream, nominal
// rates and rate lists, one aggregate (14) whose composition carries its own UID, and three
// processes, of which pid 301 has no path and pid 302 has a failure injected for proc_pidpath.
const char *const kSystem = R"({
  "osVersion": "14.2.1",
  "devices": [
    {"id": 10, "uid": "spk", "output": [2], "nominalRate": 48000.0, "rates": [44100, 48000]},
    {"id": 11, "uid": "usb", "input": [2, 2], "output": [2], "nominalRate": 44100.0, "rates": [44100, 48000, 96000]},
    {"id": 12, "uid": "mic", "input": [1], "nominalRate": 48000.0, "rates": [48000]},
    {"id": 13, "uid": "aux", "output": [4], "nominalRate": 48000.0, "rates": [44100, 48000]},
    {"id": 14, "uid": "old-agg", "output": [2], "composition": {"uid": "old-agg", "name": "Old"}}
  ],
  "processes": [
    {"id": 20, "pid": 300, "path": "/Applications/Player.app/Contents/MacOS/Player"},
    {"id": 21, "pid": 301},
    {"id": 22, "pid": 302, "path": "/bin/denied", "fail": {"proc_pidpath": 13}}
  ]
})";

// Packs four characters into a status big-endian, c[0] in bits 24 to 31 and c[3] in bits 0 to 7;
// each goes through UInt8 first so a char above 127 is not sign-extended into the higher bytes.
constexpr OSStatus code(const char (&c)[5]) {
  return static_cast<OSStatus>((UInt32(UInt8(c[0])) << 24) | (UInt32(UInt8(c[1])) << 16) | (UInt32(UInt8(c[2])) << 8) |
                               UInt32(UInt8(c[3])));
}

class Aggregates : public SystemFileTest {
 protected:
  void SetUp() override {
    SystemFileTest::SetUp();
    // The base setup runs first, then kSystem is installed; a test that calls use again replaces
    // it for the rest of that test.
    use(kSystem);
  }
  // Creates an aggregate from a composition written as JSON.
  OSStatus create(const std::string &composition, AudioObjectID &id) {
    // The property list built from the JSON is released once the call returns, whether or not
    // creation succeeded, so a refused composition leaks nothing here.
    CFPropertyListRef description = simaudio::makePropertyList(Json::parse(composition));
    OSStatus st = AudioHardwareCreateAggregateDevice(static_cast<CFDictionaryRef>(description), &id);
    CFRelease(description);
    return st;
  }
};

// Returns the channel count of each stream of one scope, in stream order, read from the stream
// configuration as an AudioBufferList; a scope with no streams yields an empty vector.
std::vector<UInt32> channels(AudioObjectID device, AudioObjectPropertyScope scope) {
  const auto a = address(kAudioDevicePropertyStreamConfiguration, scope);
  // alignas(16) keeps the cast to AudioBufferList below aligned, and the 512 bytes bound how many
  // buffers the reply can hold.
  alignas(16) unsigned char buf[512];
  // io is in-out: it offers the buffer's size and holds the size written once the call returns.
  UInt32 io = sizeof buf;
  EXPECT_EQ(AudioObjectGetPropertyData(device, &a, 0, nullptr, &io, buf), 0);
  auto *list = reinterpret_cast<AudioBufferList *>(buf);
  std::vector<UInt32> out;
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) out.push_back(list->mBuffers[i].mNumberChannels);
  return out;
}

// Each composition differs from an accepted one by a missing member, a member of the wrong type or
// shape, or a UID already held by a plain device or an aggregate; all must be refused with the
// same status.
TEST_F(Aggregates, CompositionsOfTheWrongShapeAreRefused) {
  const std::string refused[] = {
      R"({"name": "No UID"})",
      R"({"uid": "", "name": "Empty UID"})",
      R"({"uid": 7, "name": "Number UID"})",
      R"({"uid": "a1"})",
      R"({"uid": "a1", "name": 3})",
      R"({"uid": "a1", "name": "A", "subdevices": {"uid": "spk"}})",
      R"({"uid": "a1", "name": "A", "subdevices": ["spk"]})",
      R"({"uid": "a1", "name": "A", "subdevices": [{"drift": 1}]})",
      R"({"uid": "a1", "name": "A", "subdevices": [{"uid": 10}]})",
      R"({"uid": "a1", "name": "A", "subdevices": [{"uid": "spk", "drift": "on"}]})",
      R"({"uid": "a1", "name": "A", "subdevices": [{"uid": "spk", "output channel map": [0, "1"]}]})",
      R"({"uid": "a1", "name": "A", "subdevices": [{"uid": "spk", "output channel map": [0, -2]}]})",
      R"({"uid": "a1", "name": "A", "subdevices": [{"uid": "spk", "output channel map": 2}]})",
      R"({"uid": "a1", "name": "A", "master": 10})",
      R"({"uid": "a1", "name": "A", "clock": ["spk"]})",
      R"({"uid": "a1", "name": "A", "stacked": "yes"})",
      R"({"uid": "a1", "name": "A", "private": "no"})",
      // UIDs in use, by a plain device or by an aggregate.
      R"({"uid": "spk", "name": "Taken"})",
      R"({"uid": "old-agg", "name": "Taken"})",
  };
  // The file's text before any attempt; comparing it afterwards shows that refusals write nothing.
  const std::string before = readFile(file);
  for (const std::string &composition : refused) {
    SCOPED_TRACE(composition);
    // 99 is a sentinel: still 99 afterwards means the refused call left the out-parameter alone.
    AudioObjectID id = 99;
    EXPECT_EQ(create(composition, id), code("nope"));
    EXPECT_EQ(id, 99u);
  }
  EXPECT_EQ(readFile(file), before);
  // Something other than a dictionary.
  CFStringRef notADictionary = simaudio::makeString("uid");
  AudioObjectID id = 0;
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(reinterpret_cast<CFDictionaryRef>(notADictionary), &id), code("nope"));
  CFRelease(notADictionary);
}

// In case a, usb's inputs 2 and 2 and mic's 1 give {2, 2, 1}, and only usb has output. Case b,
// stacked 0, lays members side by side and its clock usb sets 44100; where no clock is named the
// expected rate is 48000, even with usb first. In case d the map reaches channel 5, so the one
// output stream is 6 wide.
TEST_F(Aggregates, StreamsDeriveFromTheMembers) {
  const struct {
    std::string composition;
    std::vector<UInt32> input, output;
    Float64 rate;
  } cases[] = {
      // Side by side, absent members and nested aggregates contributing nothing.
      {R"({"uid": "a", "name": "A", "subdevices": [{"uid": "usb"}, {"uid": "mic"}, {"uid": "gone"}, {"uid": "old-agg"}]})",
       {2, 2, 1},
       {2},
       48000.0},
      {R"({"uid": "b", "name": "B", "stacked": 0, "clock": "usb", "subdevices": [{"uid": "usb"}, {"uid": "spk"}]})",
       {2, 2},
       {2, 2},
       44100.0},
      // Stacked: output only, as wide as the channels the maps reach.
      {R"({"uid": "c", "name": "C", "stacked": 1, "subdevices": [{"uid": "spk", "output channel map": [0, 1]}, {"uid": "aux", "output channel map": [0, 1, 2, 3]}]})",
       {},
       {4},
       48000.0},
      {R"({"uid": "d", "name": "D", "stacked": true, "subdevices": [{"uid": "spk", "output channel map": [-1, 5]}]})",
       {},
       {6},
       48000.0},
      {R"({"uid": "e", "name": "E", "stacked": 1, "subdevices": [{"uid": "aux"}, {"uid": "spk", "output channel map": []}]})",
       {},
       {4},
       48000.0},
      {R"({"uid": "f", "name": "F", "stacked": 1, "subdevices": [{"uid": "gone", "output channel map": [0, 1, 2]}]})",
       {},
       {},
       48000.0},
      {R"({"uid": "g", "name": "", "subdevices": []})", {}, {}, 48000.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.composition);
    AudioObjectID id = 0;
    ASSERT_EQ(create(c.composition, id), 0);
    EXPECT_EQ(channels(id, kAudioObjectPropertyScopeInput), c.input);
    EXPECT_EQ(channels(id, kAudioObjectPropertyScopeOutput), c.output);
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    const auto nsrt = address(kAudioDevicePropertyNominalSampleRate);
    ASSERT_EQ(AudioObjectGetPropertyData(id, &nsrt, 0, nullptr, &size, &rate), 0);
    EXPECT_EQ(rate, c.rate);
    UInt32 transport = 0;
    size = sizeof transport;
    const auto tran = address(kAudioDevicePropertyTransportType);
    ASSERT_EQ(AudioObjectGetPropertyData(id, &tran, 0, nullptr, &size, &transport), 0);
    // Every aggregate reports the aggregate transport type, whatever its members.
    EXPECT_EQ(transport, kAudioDeviceTransportTypeAggregate);
  }
}

// The record an IO engine routes by: where each present member's channels go.
TEST_F(Aggregates, LayoutRecordsEachMembersPlace) {
  // withSystem hands the loaded system to the lambda, so layouts are checked on compositions read
  // directly, without creating any aggregate.
  simaudio::withSystem([](simaudio::System &s) -> OSStatus {
    simaudio::Aggregate side;
    EXPECT_EQ(simaudio::readComposition(Json::parse(R"({"uid": "a", "name": "A", "clock": "mic",
        "subdevices": [{"uid": "gone"}, {"uid": "usb", "drift": 1}, {"uid": "mic"}, {"uid": "spk"}]})"),
                                        side),
              0);
    // The absent member is dropped from the layout but kept in the composition, so side.members[1]
    // is usb while layout.members[0] is usb as well.
    simaudio::AggregateLayout layout = simaudio::layoutAggregate(s, side);
    EXPECT_EQ(layout.members.size(), 3u);
    // Here the main device is usb (11), the first present member, while the named clock, mic, is
    // 12.
    EXPECT_EQ(layout.mainDevice, 11u);
    EXPECT_EQ(layout.clockDevice, 12u);
    EXPECT_TRUE(side.members[1].drift);
    // First channels count from 1, with 0 for a member that has none in that direction: usb's 2 +
    // 2 inputs take 1 to 4, so mic starts at 5; usb's 2 outputs take 1 and 2, so spk starts at 3.
    const UInt32 firstInputs[] = {1, 5, 0}, firstOutputs[] = {1, 0, 3};
    for (size_t i = 0; i < layout.members.size(); ++i) {
      EXPECT_EQ(layout.members[i].firstInputChannel, firstInputs[i]) << i;
      EXPECT_EQ(layout.members[i].firstOutputChannel, firstOutputs[i]) << i;
    }
    // 48000 is the one rate that usb, mic and spk all list.
    EXPECT_EQ(layout.rates, (std::vector<Float64>{48000.0}));

    simaudio::Aggregate stacked;
    EXPECT_EQ(simaudio::readComposition(Json::parse(R"({"uid": "b", "name": "B", "stacked": 1, "master": "aux",
        "subdevices": [{"uid": "spk", "output channel map": [1, 0]}, {"uid": "aux"}]})"),
                                        stacked),
              0);
    layout = simaudio::layoutAggregate(s, stacked);
    // Naming master aux makes it both main and clock device, 13, though spk comes first.
    EXPECT_EQ(layout.mainDevice, 13u);
    EXPECT_EQ(layout.clockDevice, 13u);
    // Member channel i plays the aggregate channel its map names; past the map, nothing.
    const std::pair<size_t, std::vector<int64_t>> routes[] = {{0, {1, 0, -1}}, {1, {0, 1, 2, 3}}};
    // spk's map [1, 0] swaps its two channels and route(2) gives -1; aux has no map, so its
    // channel c goes to c.
    for (const auto &[member, channels] : routes)
      for (UInt32 c = 0; c < channels.size(); ++c) EXPECT_EQ(layout.members[member].route(c), channels[c]) << c;
    // One stacked output stream 4 wide, since aux's channels 0 to 3 are the highest reached.
    EXPECT_EQ(layout.outputStreams, (std::vector<UInt32>{4}));
    return 0;
  });
}

TEST_F(Aggregates, ProcessPathsComeFromTheSystemFile) {
  char buffer[PROC_PIDPATHINFO_MAXSIZE];
  // PROC_PIDPATHINFO_SIZE is the smallest size accepted and one byte less fails with ENOMEM; a
  // size above PROC_PIDPATHINFO_MAXSIZE fails with EOVERFLOW; on success the result is the path's
  // length.
  const struct {
    int pid;
    uint32_t size;
    int result;
    int error;
    std::string path;
  } cases[] = {
      {300, sizeof buffer, 46, 0, "/Applications/Player.app/Contents/MacOS/Player"},
      {300, PROC_PIDPATHINFO_SIZE, 46, 0, "/Applications/Player.app/Contents/MacOS/Player"},
      {300, PROC_PIDPATHINFO_SIZE - 1, 0, ENOMEM, ""},
      {300, PROC_PIDPATHINFO_MAXSIZE + 1, 0, EOVERFLOW, ""},
      {301, sizeof buffer, 0, ESRCH, ""},  // no path known
      {302, sizeof buffer, 0, 13, ""},     // injected
      {999, sizeof buffer, 0, ESRCH, ""},  // no such process
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.pid) + " " + std::to_string(c.size));
    // Clearing the buffer each round shows that a failing call writes no path.
    std::memset(buffer, 0, sizeof buffer);
    // errno is reset so a value left by an earlier case cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(proc_pidpath(c.pid, buffer, c.size), c.result);
    if (c.result == 0) EXPECT_EQ(errno, c.error);
    EXPECT_EQ(std::string(buffer), c.path);
  }
}

// The product version comes from the file's osVersion; size 7 is its 6 characters plus the
// terminating NUL.
TEST_F(Aggregates, OsVersionIsKernOsProductVersion) {
  char text[32] = {};
  size_t size = sizeof text;
  ASSERT_EQ(sysctlbyname("kern.osproductversion", text, &size, nullptr, 0), 0);
  EXPECT_EQ(std::string(text), "14.2.1");
  EXPECT_EQ(size, 7u);
  // A null buffer asks for the size alone.
  size = 0;
  ASSERT_EQ(sysctlbyname("kern.osproductversion", nullptr, &size, nullptr, 0), 0);
  EXPECT_EQ(size, 7u);
  // One byte short of room for the NUL fails with ENOMEM.
  size = 6;
  errno = 0;
  EXPECT_EQ(sysctlbyname("kern.osproductversion", text, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  size = sizeof text;
  EXPECT_EQ(sysctlbyname("kern.osversion", text, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  // Passing a new value is refused with EPERM, so the name reads as read-only.
  EXPECT_EQ(sysctlbyname("kern.osproductversion", text, &size, text, 3), -1);
  EXPECT_EQ(errno, EPERM);

  // A file without osVersion makes the name unknown.
  use(R"({"devices": []})");
  EXPECT_EQ(sysctlbyname("kern.osproductversion", text, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  // fail.osVersion makes the call fail with that number as errno even though osVersion is present.
  use(R"({"osVersion": "15.0", "fail": {"osVersion": 5}, "devices": []})");
  EXPECT_EQ(sysctlbyname("kern.osproductversion", text, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, 5);
}

// What the audio server can answer, the file can say: running flags other
// than 0 and 1, an executable path that is not UTF-8, byte for byte.
TEST_F(Aggregates, RawFlagsAndPathsReachCallersAsWritten) {
  // Running flags are stored as written, so 2 stays 2 and true reads as 1; pid 300's path is given
  // as hex bytes.
  use(R"({"devices": [{"id": 10, "uid": "spk", "output": [2], "running": 2}, {"id": 11, "uid": "mic", "running": true}],
          "processes": [{"id": 20, "pid": 300, "runningInput": 256, "runningOutput": true, "path": {"hex": "2f417070ff2f78"}},
                        {"id": 21, "pid": 301, "runningOutput": 7, "running": 3}]})");
  auto u32 = [](AudioObjectID object, AudioObjectPropertySelector selector) {
    const auto a = address(selector);
    UInt32 value = 0, size = sizeof value;
    EXPECT_EQ(AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value), 0);
    return value;
  };
  EXPECT_EQ(u32(10, kAudioDevicePropertyDeviceIsRunningSomewhere), 2u);
  EXPECT_EQ(u32(11, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
  EXPECT_EQ(u32(20, kAudioProcessPropertyIsRunningInput), 256u);
  EXPECT_EQ(u32(20, kAudioProcessPropertyIsRunningOutput), 1u);
  EXPECT_EQ(u32(20, kAudioProcessPropertyIsRunning), 1u);  // derived: either runs
  EXPECT_EQ(u32(21, kAudioProcessPropertyIsRunningOutput), 7u);
  // Where running is given it comes back as written, 3, rather than derived from runningOutput 7.
  EXPECT_EQ(u32(21, kAudioProcessPropertyIsRunning), 3u);
  char buffer[PROC_PIDPATHINFO_MAXSIZE] = {};
  // The result 7 is the number of path bytes; comparing 8 bytes also checks the terminating NUL
  // right after them.
  ASSERT_EQ(proc_pidpath(300, buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 8), std::string("/App\xff/x\0", 8));
}

// Failures of aggregates that later runs create: "aggregateFail" is the "fail"
// of every aggregate created, written into its entry so later runs keep it.
TEST_F(Aggregates, CreatedAggregatesCarryTheFilesFailures) {
  // Every aggregate created under this file gets aggregateFail as its own fail: the name read
  // fails with -50 and destroying it is refused.
  use(R"({"aggregateFail": {"destroyAggregate": "nope", "get:lnam": -50},
          "devices": [{"id": 12, "uid": "mic", "input": [1], "nominalRate": 48000.0, "rates": [48000]}]})");
  AudioObjectID id = 0;
  ASSERT_EQ(create(R"({"uid": "later", "name": "Later", "subdevices": [{"uid": "mic"}]})", id), 0);
  // The second pass runs after unloadSystem, so it sees the aggregate as it comes back from the
  // file, failures included; the input channels show it still exists.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the creating run" : "a later run");
    const auto lnam = address(kAudioObjectPropertyName);
    CFStringRef name = nullptr;
    UInt32 size = sizeof name;
    EXPECT_EQ(AudioObjectGetPropertyData(id, &lnam, 0, nullptr, &size, &name), -50);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(id), code("nope"));
    EXPECT_EQ(channels(id, kAudioObjectPropertyScopeInput), std::vector<UInt32>{1});
    simaudio::unloadSystem();
  }
  // The new aggregate is the last device in the written file, carrying the failures.
  const Json written = Json::parse(readFile(file));
  EXPECT_EQ(written["devices"].back()["fail"], Json::parse(R"({"destroyAggregate": "nope", "get:lnam": -50})"));
}

// Whole numbers: the file's "sysctl" member, else the processor's own features.
TEST_F(Aggregates, SysctlWholeNumbers) {
  // An entry set to 0 checks that zero still counts as present, while null marks a name the system
  // lacks.
  use(R"({"devices": [], "sysctl": {"hw.optional.avx2_0": 0, "hw.optional.avx512f": null, "kern.example": -7}})");
  const struct {
    const char *name;
    int result, value, error;
  } cases[] = {
      {"hw.optional.avx2_0", 0, 0, 0},
      {"kern.example", 0, -7, 0},
      {"hw.optional.avx512f", -1, 0, ENOENT},  // null: the system lacks the name
      {"hw.optional.sse9", -1, 0, ENOENT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // 12345 would show through if a failing call left the value alone, and catches a call that
    // writes nothing on success.
    int value = 12345;
    size_t size = sizeof value;
    errno = 0;
    ASSERT_EQ(sysctlbyname(c.name, &value, &size, nullptr, 0), c.result);
    if (c.result == 0) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(size, sizeof value);
    } else {
      EXPECT_EQ(errno, c.error);
    }
  }
  // A feature the file doesn't name: the processor's own (none off x86-64).
  const int own = StandInProcessorFeature("hw.optional.avx512bw");
  int value = -1;
  size_t size = sizeof value;
  // A negative feature means the processor lacks it and the call fails; otherwise it succeeds with
  // that value.
  EXPECT_EQ(sysctlbyname("hw.optional.avx512bw", &value, &size, nullptr, 0), own < 0 ? -1 : 0);
  EXPECT_EQ(value, own);

  size = 0;
  ASSERT_EQ(sysctlbyname("kern.example", nullptr, &size, nullptr, 0), 0);  // the size alone
  EXPECT_EQ(size, sizeof(int));
  // 2 bytes is short of an int, so the call fails with ENOMEM.
  size = 2;
  EXPECT_EQ(sysctlbyname("kern.example", &value, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  size = sizeof value;
  // A new value is refused with EPERM, as it is for the product version.
  EXPECT_EQ(sysctlbyname("kern.example", &value, &size, &value, sizeof value), -1);
  EXPECT_EQ(errno, EPERM);
}

}  // namespace
