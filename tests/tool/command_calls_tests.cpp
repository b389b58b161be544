// inspect, clients, aggregate and multiout against a scripted platform that
// records every call: the order in which the platform is asked, and that every
// object handed to the tool, or made by it for the platform, is released.
#include "commands/commands.h"
#include "devices.h"
#include "output.h"
#include "scripted_platform.h"

#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Copies the raw bytes of any trivially copyable value, a scalar, struct or array, and makes its
// size sizeof(T). Two AudioValueRange entries give 32 bytes, the "room 32" seen later.
template <class T>
FakeProperty value(const T &v) {
  FakeProperty p;
  p.bytes.resize(sizeof(T));
  std::memcpy(p.bytes.data(), &v, sizeof(T));
  p.size = sizeof(T);
  return p;
}

// Packs object IDs as the platform would return them. An empty list gives size 0 and skips memcpy,
// because data() may then be null.
FakeProperty ids(const std::vector<AudioObjectID> &list) {
  FakeProperty p;
  p.bytes.resize(list.size() * sizeof(AudioObjectID));
  if (!list.empty()) std::memcpy(p.bytes.data(), list.data(), p.bytes.size());
  p.size = static_cast<UInt32>(p.bytes.size());
  return p;
}

// The fake takes over the +1 reference in owned, and clearProperties releases it. Its size is
// pointer-sized, hence "room 8" in the call traces.
FakeProperty object(CFTypeRef owned) {
  FakeProperty p;
  p.object = owned;
  p.size = sizeof(CFTypeRef);
  return p;
}

// The created string carries a +1 reference, which passes to the fake.
FakeProperty text(const char *utf8) {
  return object(CFStringCreateWithCString(kCFAllocatorDefault, utf8, kCFStringEncodingUTF8));
}

// Short names for the scopes used in property keys.
const AudioObjectPropertyScope kGlob = kAudioObjectPropertyScopeGlobal;
const AudioObjectPropertyScope kInpt = kAudioObjectPropertyScopeInput;
const AudioObjectPropertyScope kOutp = kAudioObjectPropertyScopeOutput;

// One device, 20, found by its UID "dev" as the only device.
void oneDevice() {
  // Properties are keyed by object ID, selector and scope.
  gProperties[{kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kGlob}] = ids({20});
  gProperties[{20, kAudioDevicePropertyDeviceUID, kGlob}] = text("dev");
}

// The calls from the first one that starts with `first` on.
std::vector<std::string> callsFrom(const std::string &first) {
  // rfind(first, 0) == 0 tests for a prefix. If no call matches, at is end() and the result is
  // empty, which is how a test asserts that a call never happened.
  auto at = std::find_if(gCalls.begin(), gCalls.end(), [&](const std::string &c) { return c.rfind(first, 0) == 0; });
  return {at, gCalls.end()};
}

std::string captured(void (*command)()) {
  // Commands print to stdout; capturing it lets tests compare the exact text.
  testing::internal::CaptureStdout();
  command();
  // Flushed first so buffered output reaches the capture.
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Only the fake's own reference is left on everything it handed out; it
// drops that one too.
void clearProperties() {
  for (auto &[key, property] : gProperties) {
    if (property.object == nullptr) continue;
    // A count above 1 shows a reference the tool took and kept. The message names the selector
    // with code() and gives the object ID.
    EXPECT_EQ(CFGetRetainCount(property.object), 1) << code(std::get<1>(key)) << " of " << std::get<0>(key);
    CFRelease(property.object);
  }
  // Empties the table only after every object has been released.
  gProperties.clear();
}

// The fake's state is global, so every test starts and ends from the same empty state.
class CommandCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also clears and checks anything a previous test left behind.
    clearProperties();
    gCalls.clear();
    gPaths.clear();
    // 14.2 is the version where process objects are available, so clients reads processes unless a
    // test lowers it.
    gOSVersion = "14.2";
    // The commands read args as their argv; tests that need other arguments overwrite it.
    args = {"kq-audio", "command", "dev"};
  }
  void TearDown() override {
    clearProperties();
    // gHandedComposition is the dictionary the tool passed to the fake's create. Only the fake's
    // own reference may remain, so a count of 1 proves the tool released its own.
    if (gHandedComposition != nullptr) {
      EXPECT_EQ(CFGetRetainCount(gHandedComposition), 1);
      CFRelease(gHandedComposition);
      gHandedComposition = nullptr;
    }
  }
};

TEST_F(CommandCalls, InspectAsksCompositionThenStreamsThenEachStream) {
  oneDevice();
  const void *keys[] = {CFSTR("uid")};
  const void *values[] = {CFSTR("dev")};
  // The composition dictionary is printed in its CFCopyDescription-like form.
  gProperties[{20, kAudioAggregateDevicePropertyComposition, kGlob}] = object(CFDictionaryCreate(
      kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  gProperties[{20, kAudioDevicePropertyStreams, kOutp}] = ids({31, 32});
  // Only stream 31 gets a format. Stream 32's failed format read is printed as 0 channels at rate
  // 0.0.
  AudioStreamBasicDescription format{};
  format.mSampleRate = 44100.0;
  format.mChannelsPerFrame = 2;
  gProperties[{31, kAudioStreamPropertyVirtualFormat, kGlob}] = value(format);
  gProperties[{31, kAudioStreamPropertyStartingChannel, kGlob}] = value(UInt32{1});
  gProperties[{32, kAudioStreamPropertyStartingChannel, kGlob}] = value(UInt32{3});
  // One rate and one continuous range.
  const AudioValueRange rates[] = {{44100.0, 44100.0}, {8000.0, 192000.0}};
  // value() of the array stores both ranges, 32 bytes. A range with equal ends prints as one rate.
  gProperties[{20, kAudioDevicePropertyAvailableNominalSampleRates, kGlob}] = value(rates);

  // Without "--rates" the rates are not even asked for.
  const std::string plain = captured(runInspect);
  EXPECT_EQ(plain.find("nominal rates"), std::string::npos) << plain;
  // No size query for the nominal rates is made without "--rates".
  EXPECT_EQ(callsFrom("size 20 nsr#").size(), 0u);
  // Clears the trace so the next trace starts with the "--rates" run.
  gCalls.clear();

  args = {"kq-audio", "inspect", "dev", "--rates"};
  EXPECT_EQ(captured(runInspect),
            "composition: {\n    uid = dev;\n}\n"
            "output stream 31: 2 ch, starting channel 1, rate 44100.0\n"
            "output stream 32: 0 ch, starting channel 3, rate 0.0\n"
            "nominal rates: 44100.0, 8000.0 to 192000.0\n");
  // Variable-length properties, the composition, streams and rates, are sized first. Fixed ones,
  // the format (40 bytes) and starting channel (4 bytes), are read directly, format before
  // channel, stream by stream.
  EXPECT_EQ(callsFrom("size 20 acom"),
            (std::vector<std::string>{"size 20 acom glob", "get 20 acom glob room 8", "size 20 stm# outp",
                                      "get 20 stm# outp room 8", "get 31 sfmt glob room 40", "get 31 schn glob room 4",
                                      "get 32 sfmt glob room 40", "get 32 schn glob room 4", "size 20 nsr# glob",
                                      "get 20 nsr# glob room 32"}));
}

// A composition handed back with a failing status, or one that is no
// dictionary, prints nothing and is released all the same.
TEST_F(CommandCalls, InspectReleasesCompositionsItDoesNotPrint) {
  for (bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "failing status" : "not a dictionary");
    // Clears per iteration, which also checks that the previous iteration's composition was
    // released.
    clearProperties();
    oneDevice();
    FakeProperty composition =
        failing ? object(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                            &kCFTypeDictionaryValueCallBacks))
                : text("not a dictionary");
    // The get hands out the object but reports a nonzero status.
    if (failing) composition.getStatus = 'what';
    gProperties[{20, kAudioAggregateDevicePropertyComposition, kGlob}] = composition;
    // With no streams property either, both reads come up empty.
    EXPECT_EQ(captured(runInspect), "no aggregate composition and no output streams\n");
  }
}

TEST_F(CommandCalls, ClientsAsksEachProcessInOrder) {
  oneDevice();
  // A nonzero UInt32 means the device runs somewhere.
  gProperties[{20, kAudioDevicePropertyDeviceIsRunningSomewhere, kGlob}] = value(UInt32{1});
  gProperties[{kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, kGlob}] = ids({40, 41});
  gProperties[{40, kAudioProcessPropertyDevices, kOutp}] = ids({7});
  // An empty input list has size 0. The trace shows it is sized but never read.
  gProperties[{40, kAudioProcessPropertyDevices, kInpt}] = ids({});
  // Two IDs, 8 bytes, so the read asks for "room 8". The process counts as using the device
  // because 20 is in the list.
  gProperties[{41, kAudioProcessPropertyDevices, kOutp}] = ids({7, 20});
  gProperties[{41, kAudioProcessPropertyDevices, kInpt}] = ids({20});
  gProperties[{41, kAudioProcessPropertyPID, kGlob}] = value(SInt32{77});
  gProperties[{41, kAudioProcessPropertyIsRunningOutput, kGlob}] = value(UInt32{1});
  gProperties[{41, kAudioProcessPropertyBundleID, kGlob}] = text("com.example.App");
  // The path proc_pidpath returns for pid 77. The client's name "App" comes from its .app.
  gPaths[77] = "/Applications/App.app/Contents/MacOS/App";

  EXPECT_EQ(captured(runClients),
            "{\"ok\":true,\"running\":true,\"supported\":true,\"clients\":[{\"pid\":77,\"bundle\":\"com.example.App\","
            "\"name\":\"App\",\"output\":true,\"input\":true,\"outputRunning\":true,\"inputRunning\":false}]}\n");
  // Process 40 does not use device 20, so its PID, running state and bundle ID are never read.
  // Only 41 gets ppid, piro, piri, pbid and then its path, read with a 4096-byte buffer.
  EXPECT_EQ(
      callsFrom("get 20 gone"),
      (std::vector<std::string>{
          "get 20 gone glob room 4", "sysctl kern.osproductversion", "size 1 prs# glob", "get 1 prs# glob room 8",
          "size 40 pdv# outp", "get 40 pdv# outp room 4", "size 40 pdv# inpt", "size 41 pdv# outp",
          "get 41 pdv# outp room 8", "size 41 pdv# inpt", "get 41 pdv# inpt room 4", "get 41 ppid glob room 4",
          "get 41 piro glob room 4", "get 41 piri glob room 4", "get 41 pbid glob room 8", "proc_pidpath 77 4096"}));
}

TEST_F(CommandCalls, ClientsBeforeProcessObjectsAsksNoProcess) {
  oneDevice();
  // Below 14.2 no process object is asked for.
  gOSVersion = "13.6.9";
  // running is false because this test sets no "gone" property for device 20.
  EXPECT_EQ(captured(runClients), "{\"ok\":true,\"running\":false,\"supported\":false,\"clients\":[]}\n");
  EXPECT_EQ(callsFrom("get 20 gone"),
            (std::vector<std::string>{"get 20 gone glob room 4", "sysctl kern.osproductversion"}));
}

// The composition is the tool's own object: signed integers, released once
// the platform has it. aggregate reads the new device's inputs after creating it.
TEST_F(CommandCalls, AggregateHandsOverIntegersAndReleasesTheDictionary) {
  args = {"kq-audio", "aggregate", "In", "mic"};
  // 99 is the ID the new device has in the trace. An empty stream configuration of size 0 gives
  // "inputs":0.
  gProperties[{99, kAudioDevicePropertyStreamConfiguration, kInpt}] = FakeProperty{};
  const std::string out = captured(runAggregate);
  EXPECT_NE(out.find("\"id\":99,\"name\":\"In\",\"inputs\":0}"), std::string::npos) << out;
  // The whole trace is the creation and then the input layout of the new device, in that order.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"create", "size 99 slay inpt"}));
  ASSERT_NE(gHandedComposition, nullptr);
  // "stacked" must be a CFNumber of integer type, not a float.
  auto stacked = static_cast<CFNumberRef>(CFDictionaryGetValue(gHandedComposition, CFSTR("stacked")));
  ASSERT_NE(stacked, nullptr);
  EXPECT_EQ(CFGetTypeID(stacked), CFNumberGetTypeID());
  EXPECT_FALSE(CFNumberIsFloatType(stacked));
  auto members = static_cast<CFArrayRef>(CFDictionaryGetValue(gHandedComposition, CFSTR("subdevices")));
  ASSERT_NE(members, nullptr);
  EXPECT_EQ(CFGetTypeID(members), CFArrayGetTypeID());
  // Reads "drift" from the first subdevice dictionary; it must be an integer number too.
  auto drift = static_cast<CFNumberRef>(
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(members, 0)), CFSTR("drift")));
  ASSERT_NE(drift, nullptr);
  EXPECT_FALSE(CFNumberIsFloatType(drift));
}

// multiout reads the device list once, each member's UID in list order, and
// nothing after the creation.
TEST_F(CommandCalls, MultioutReadsTheDeviceListOnceBeforeCreating) {
  args = {"kq-audio", "multiout", "Out", "b", "a"};
  // Device 20 has UID "a" and 21 has "b", so the members are asked for in an order other than the
  // list's.
  gProperties[{kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kGlob}] = ids({20, 21});
  gProperties[{20, kAudioDevicePropertyDeviceUID, kGlob}] = text("a");
  gProperties[{21, kAudioDevicePropertyDeviceUID, kGlob}] = text("b");
  gProperties[{21, kAudioDevicePropertyStreamConfiguration, kOutp}] = FakeProperty{};
  gProperties[{20, kAudioDevicePropertyStreamConfiguration, kOutp}] = FakeProperty{};
  captured(runMultiout);
  // The list is read once, yet each member lookup scans it from the start reading UIDs. Finding
  // "b" reads 20 and 21; finding "a" reads 20 again. Each member's output layout is sized right
  // after it is found, and nothing is read after "create".
  EXPECT_EQ(gCalls, (std::vector<std::string>{"size 1 dev# glob", "get 1 dev# glob room 8", "get 20 uid  glob room 8",
                                              "get 21 uid  glob room 8", "size 21 slay outp", "get 20 uid  glob room 8",
                                              "size 20 slay outp", "create"}));
  // The members handed to create, each with an output channel map.
  auto members = static_cast<CFArrayRef>(CFDictionaryGetValue(gHandedComposition, CFSTR("subdevices")));
  ASSERT_NE(members, nullptr);
  auto map = static_cast<CFArrayRef>(CFDictionaryGetValue(
      static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(members, 0)), CFSTR("output channel map")));
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(CFArrayGetCount(map), 0);  // a size of 0: no channels
}

}  // namespace
