// The built driver bundle hosted by the simulated server: its device among the
// devices, properties through the plug-in with IDs of the server's own, the
// rate through the driver's configuration change, persisted in the system file.
#include "store/CFBridge.h"
#include "realtime_probe.h"
#include "server/Server.h"
#include "store/SystemFile.h"
#include "server_test_support.h"

#include <Block.h>
#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>
#include <filesystem>

namespace servertest {
namespace {

using audiotest::readFile;

Json exampleMachine() {
  Json root = Json::parse(readFile(RINGFOLD_FIXTURES_DIR "/example-system.json"));
  root["plugInFolder"] = RINGFOLD_PLUGIN_FOLDER;
  return root;
}

using ServerHosting = ServerTest;

// Each tool run is a fresh server process: a fresh load of the driver.
TEST_F(ServerHosting, TheToolListsTheDriverAndItsRatePersistsAcrossRuns) {
  useJson(exampleMachine());
  ToolRun list = runTool(file, "list");
  ASSERT_EQ(list.status, 0);
  EXPECT_NE(
      list.out.find(
          R"({"uid":"com.kovrane.ringfold.8ch","name":"Ringfold Audio 8ch","inputs":8,"outputs":8,"transport":"virtual"})"),
      std::string::npos)
      << list.out;

  EXPECT_EQ(runTool(file, "rate 'Ringfold Audio 8ch'").out, "{\"ok\":true,\"rate\":48000}\n");
  EXPECT_EQ(runTool(file, "rate 'Ringfold Audio 8ch' 96000").out, "{\"ok\":true,\"rate\":96000}\n");
  EXPECT_EQ(fileJson()["plugInStorage"][kLoopbackUID]["sampleRate"], 96000.0);
  EXPECT_EQ(runTool(file, "rate 'Ringfold Audio 8ch'").out, "{\"ok\":true,\"rate\":96000}\n");
  // A rate the driver refuses changes nothing.
  EXPECT_EQ(runTool(file, "rate com.kovrane.ringfold.8ch 22050").status, 1);
  EXPECT_EQ(runTool(file, "rate com.kovrane.ringfold.8ch").out, "{\"ok\":true,\"rate\":96000}\n");
  EXPECT_EQ(fileJson()["plugInStorage"][kLoopbackUID]["sampleRate"], 96000.0);
}

TEST_F(ServerHosting, DevicesKeepTheFilesOrderAndUnnamedPlugInDevicesFollow) {
  Json root = Json::parse(R"({"devices": [
      {"id": 20, "uid": "first", "output": [2]},
      {"id": 30, "plugIn": "com.kovrane.ringfold.8ch"},
      {"id": 40, "uid": "last", "input": [1]}]})");
  useJson(root);
  EXPECT_EQ(idList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), (std::vector<AudioObjectID>{20, 30, 40}));
  EXPECT_EQ(deviceWithUID(kLoopbackUID), 30u);

  // Named by no entry: the plug-in's device comes after the file's devices.
  useJson(Json::parse(R"({"devices": [{"id": 20, "uid": "first", "output": [2]}]})"));
  const auto ids = idList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], 20u);
  EXPECT_EQ(deviceWithUID(kLoopbackUID), ids[1]);
}

TEST_F(ServerHosting, PropertiesComeFromThePlugInUnderTheServersIDs) {
  useJson(Json::parse(
      R"({"devices": [{"id": 7, "uid": "spk", "output": [2]}, {"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}]})"));
  const AudioObjectID dev = 105;
  EXPECT_EQ(get<UInt32>(dev, kAudioDevicePropertyTransportType), UInt32{kAudioDeviceTransportTypeVirtual});
  EXPECT_EQ(get<UInt32>(dev, kAudioDevicePropertySafetyOffset), 48u);
  EXPECT_EQ(get<Float64>(dev, kAudioDevicePropertyNominalSampleRate), 48000.0);

  // Streams: the server's IDs, which answer as the plug-in's streams.
  const auto streams = idList(dev, kAudioDevicePropertyStreams);
  ASSERT_EQ(streams.size(), 2u);
  for (AudioObjectID s : streams) {
    EXPECT_GT(s, 105u);  // numbered after every ID of the file
    EXPECT_EQ(get<AudioObjectID>(s, kAudioObjectPropertyOwner), dev);
  }
  EXPECT_EQ(idList(dev, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput),
            std::vector<AudioObjectID>{streams[0]});
  EXPECT_EQ(get<UInt32>(streams[0], kAudioStreamPropertyDirection), 1u);
  EXPECT_EQ(get<UInt32>(streams[1], kAudioStreamPropertyDirection), 0u);
  EXPECT_EQ(idList(dev, kAudioObjectPropertyOwnedObjects), streams);
  const auto format = get<AudioStreamBasicDescription>(streams[1], kAudioStreamPropertyVirtualFormat);
  EXPECT_EQ(format.mChannelsPerFrame, 8u);
  EXPECT_EQ(format.mSampleRate, 48000.0);

  // What the server answers itself: the stream configuration and buffer sizes.
  const auto slay = address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
  UInt32 size = 0;
  ASSERT_EQ(AudioObjectGetPropertyDataSize(dev, &slay, 0, nullptr, &size), 0);
  std::vector<unsigned char> list(size);
  ASSERT_EQ(AudioObjectGetPropertyData(dev, &slay, 0, nullptr, &size, list.data()), 0);
  auto *abl = reinterpret_cast<AudioBufferList *>(list.data());
  ASSERT_EQ(abl->mNumberBuffers, 1u);
  EXPECT_EQ(abl->mBuffers[0].mNumberChannels, 8u);

  Boolean settable = 0;
  const auto nsrt = address(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ(AudioObjectIsPropertySettable(dev, &nsrt, &settable), 0);
  EXPECT_TRUE(settable);
  const auto ring = address(kAudioDevicePropertySafetyOffset);
  EXPECT_TRUE(AudioObjectHasProperty(dev, &ring));
  const auto missing = address('zzzz');
  EXPECT_FALSE(AudioObjectHasProperty(dev, &missing));
}

struct Heard {
  std::atomic<int> calls{0};
  std::atomic<long> locksHeld{0};
  std::atomic<UInt32> selector{0};
};

OSStatus countCalls(AudioObjectID, UInt32, const AudioObjectPropertyAddress *, void *data) {
  static_cast<std::atomic<int> *>(data)->fetch_add(1);
  return 0;
}

OSStatus heardProc(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress *addresses, void *data) {
  auto *h = static_cast<Heard *>(data);
  h->locksHeld += drivertest::LocksHeldByThisThread();
  if (count > 0) h->selector = addresses[0].mSelector;
  h->calls++;
  return 0;
}

// What an IOProc saw of the device's timeline: each cycle's input sample time.
struct Timeline {
  std::mutex mutex;
  std::condition_variable more;
  std::vector<Float64> times;

  static OSStatus record(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *in,
                         AudioBufferList *, const AudioTimeStamp *, void *data) {
    auto *self = static_cast<Timeline *>(data);
    std::lock_guard<std::mutex> lock(self->mutex);  // notified under it, as ListenerCount does
    self->times.push_back(in->mSampleTime);
    self->more.notify_all();
    return 0;
  }
  bool waitForCycles(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return more.wait_for(lock, std::chrono::seconds(10), [&] { return times.size() >= n; });
  }
  size_t cycles() {
    std::lock_guard<std::mutex> lock(mutex);
    return times.size();
  }
  // Cycles whose sample time went back: a new timeline after an IO restart.
  int restarts() {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (size_t i = 1; i < times.size(); ++i) n += times[i] < times[i - 1];
    return n;
  }
};

// The set reaches the driver, whose configuration-change request the server
// performs a while after the set returned, with the device's IO stopped around
// it and started again after (its IOProcs stay, on the driver's new timeline).
// Every listener of the rate and of the streams' formats hears of it once it
// is performed, with no lock held.
TEST_F(ServerHosting, ARateSetGoesThroughTheDriverAndListenersHearIt) {
  useJson(Json::parse(R"({"clock": "simulated", "devices": [{"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}]})"));
  const AudioObjectID dev = 105;
  Heard byProc;
  std::atomic<int> byBlock{0};
  std::atomic<long> blockLocks{0};
  std::atomic<int> *blockCalls = &byBlock;
  std::atomic<long> *blockLocksHeld = &blockLocks;
  AudioObjectPropertyListenerBlock block = ^(UInt32, const AudioObjectPropertyAddress *) {
    *blockLocksHeld += drivertest::LocksHeldByThisThread();
    (*blockCalls)++;
  };
  const auto nsrt = address(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ(AudioObjectAddPropertyListener(dev, &nsrt, heardProc, &byProc), 0);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(dev, &nsrt, nullptr, block), 0);
  ListenerCount performed;
  ASSERT_EQ(AudioObjectAddPropertyListener(dev, &nsrt, ListenerCount::heard, &performed), 0);
  const auto streams = idList(dev, kAudioDevicePropertyStreams);
  ASSERT_EQ(streams.size(), 2u);
  const auto sfmt = address(kAudioStreamPropertyVirtualFormat);
  ListenerCount formatHeard;
  ASSERT_EQ(AudioObjectAddPropertyListener(streams[0], &sfmt, ListenerCount::heard, &formatHeard), 0);

  Timeline timeline;
  AudioDeviceIOProcID io = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, Timeline::record, &timeline, &io), 0);
  ASSERT_EQ(AudioDeviceStart(dev, io), 0);
  ASSERT_TRUE(timeline.waitForCycles(10));

  ASSERT_EQ(set<Float64>(dev, kAudioDevicePropertyNominalSampleRate, 88200.0), 0);
  ASSERT_TRUE(performed.waitFor(1));
  EXPECT_EQ(get<Float64>(dev, kAudioDevicePropertyNominalSampleRate), 88200.0);
  EXPECT_EQ(get<AudioStreamBasicDescription>(streams[0], kAudioStreamPropertyVirtualFormat).mSampleRate, 88200.0);
  EXPECT_EQ(fileJson()["plugInStorage"][kLoopbackUID]["sampleRate"], 88200.0);
  EXPECT_TRUE(formatHeard.waitFor(1));
  EXPECT_EQ(byProc.calls, 1);
  EXPECT_EQ(byProc.selector, UInt32{kAudioDevicePropertyNominalSampleRate});
  EXPECT_EQ(byBlock, 1);
  EXPECT_EQ(byProc.locksHeld + blockLocks, 0);
  // The IOProc runs on, from the start of the new timeline.
  ASSERT_TRUE(timeline.waitForCycles(timeline.cycles() + 10));
  EXPECT_EQ(timeline.restarts(), 1);
  EXPECT_EQ(get<UInt32>(dev, kAudioDevicePropertyDeviceIsRunning), 1u);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(dev, io), 0);

  // A rate outside the driver's table: refused by the driver, nobody told.
  EXPECT_EQ(set<Float64>(dev, kAudioDevicePropertyNominalSampleRate, 22050.0),
            OSStatus{kAudioHardwareIllegalOperationError});

  ASSERT_EQ(AudioObjectRemovePropertyListener(dev, &nsrt, heardProc, &byProc), 0);
  ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(dev, &nsrt, nullptr, block), 0);
  EXPECT_NE(AudioObjectRemovePropertyListener(dev, &nsrt, heardProc, &byProc), 0);
  ASSERT_EQ(setRate(dev, 48000.0), 0);
  EXPECT_EQ(performed.count(), 2);  // the refused rate was not announced, 48000 was
  EXPECT_EQ(byProc.calls, 1);
  EXPECT_EQ(byBlock, 1);
  EXPECT_EQ(get<Float64>(dev, kAudioDevicePropertyNominalSampleRate), 48000.0);
  ASSERT_EQ(AudioObjectRemovePropertyListener(dev, &nsrt, ListenerCount::heard, &performed), 0);
  ASSERT_EQ(AudioObjectRemovePropertyListener(streams[0], &sfmt, ListenerCount::heard, &formatHeard), 0);
}

// A process the file denies the microphone gets silence as input, whether the
// file names its executable by file name or by path.
TEST_F(ServerHosting, ADeniedProcessReadsSilence) {
  const std::string self = simaudio::thisExecutable();
  const std::string name = std::filesystem::path(self).filename().string();
  struct Case {
    Json denied;
    bool silent;
  };
  for (const Case &c : {Case{Json::array(), false}, Case{Json::array({"kq-audio"}), false},
                        Case{Json::array({name}), true}, Case{Json::array({self}), true}}) {
    SCOPED_TRACE(c.denied.dump());
    Json root = Json::parse(R"({"clock": "simulated", "devices": [
        {"id": 20, "uid": "mic", "nominalRate": 48000, "input": [2], "signal": {"constant": [0.25, -0.5]}}]})");
    root["microphoneDenied"] = c.denied;
    useJson(root);
    Collector collected;
    ASSERT_NO_FATAL_FAILURE(collectFrom(20, collected, 2 * 4096, 2));
    size_t silent = 0;
    for (Float32 sample : collected.input) silent += sample == 0.0f;
    EXPECT_EQ(silent, c.silent ? collected.input.size() : 0u);
  }
}

// What the driver announces itself (a stream's 'sact') reaches every listener
// of the stream, under the server's ID of the stream.
TEST_F(ServerHosting, ThePlugInsPropertyChangesReachTheListeners) {
  useJson(Json::parse(R"({"devices": [{"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}]})"));
  const auto streams = idList(105, kAudioDevicePropertyStreams);
  ASSERT_EQ(streams.size(), 2u);
  const auto sact = address(kAudioStreamPropertyIsActive);
  Heard onInput, onOutput;
  ListenerCount anyOnInput;
  const auto any = AudioObjectPropertyAddress{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                              kAudioObjectPropertyElementWildcard};
  ASSERT_EQ(AudioObjectAddPropertyListener(streams[0], &sact, heardProc, &onInput), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(streams[0], &any, ListenerCount::heard, &anyOnInput), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(streams[1], &sact, heardProc, &onOutput), 0);

  ASSERT_EQ(set<UInt32>(streams[0], kAudioStreamPropertyIsActive, 0), 0);
  EXPECT_EQ(get<UInt32>(streams[0], kAudioStreamPropertyIsActive), 0u);
  EXPECT_EQ(onInput.calls, 1);
  EXPECT_EQ(onInput.selector, UInt32{kAudioStreamPropertyIsActive});
  EXPECT_EQ(onInput.locksHeld, 0);
  EXPECT_EQ(anyOnInput.count(), 1);
  EXPECT_EQ(onOutput.calls, 0);
  // A set that changes nothing is not announced.
  ASSERT_EQ(set<UInt32>(streams[0], kAudioStreamPropertyIsActive, 0), 0);
  EXPECT_EQ(onInput.calls, 1);
  ASSERT_EQ(set<UInt32>(streams[0], kAudioStreamPropertyIsActive, 1), 0);
  EXPECT_EQ(onInput.calls, 2);
  EXPECT_EQ(onOutput.calls, 0);

  ASSERT_EQ(AudioObjectRemovePropertyListener(streams[0], &sact, heardProc, &onInput), 0);
  ASSERT_EQ(AudioObjectRemovePropertyListener(streams[0], &any, ListenerCount::heard, &anyOnInput), 0);
  ASSERT_EQ(AudioObjectRemovePropertyListener(streams[1], &sact, heardProc, &onOutput), 0);
}

TEST_F(ServerHosting, AFileDevicesRateChangeIsAnnounced) {
  useJson(Json::parse(
      R"({"devices": [{"id": 9, "uid": "d", "output": [2], "nominalRate": 48000, "rates": [44100, 48000]}]})"));
  Heard heard;
  const auto any = AudioObjectPropertyAddress{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                              kAudioObjectPropertyElementWildcard};
  ASSERT_EQ(AudioObjectAddPropertyListener(9, &any, heardProc, &heard), 0);
  EXPECT_EQ(AudioObjectAddPropertyListener(999, &any, heardProc, &heard), OSStatus{kAudioHardwareBadObjectError});
  ASSERT_EQ(set<Float64>(9, kAudioDevicePropertyNominalSampleRate, 44100.0), 0);
  EXPECT_EQ(heard.calls, 1);
  EXPECT_EQ(heard.selector, UInt32{kAudioDevicePropertyNominalSampleRate});
  EXPECT_EQ(heard.locksHeld, 0);
  ASSERT_EQ(AudioObjectRemovePropertyListener(9, &any, heardProc, &heard), 0);
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

// Every call into a plug-in, on client threads and the IO thread, with the
// thread holding no mutex: the probe plug-in counts calls made under a lock.
// In a fresh process, whose plug-in folder is the probe's.
TEST_F(ServerHosting, NoPlugInCallIsMadeUnderALock) {
  if (!drivertest::ProbeCountsLocks()) GTEST_SKIP() << "lock tracking needs the plain build";
  EXPECT_EXIT(
      {
        useJson(Json::parse(std::string(R"({"clock": "simulated", "plugInFolder": ")") + RINGFOLD_PROBE_PLUGIN_FOLDER +
                            R"(", "devices": [{"id": 50, "plugIn": "com.kovrane.tests.probeaudio"}]})"));
        int failures = 0;
        auto check = [&](bool ok, const char *what) {
          if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
          }
        };
        OSStatus st = 0;
        check(deviceWithUID("probe") == 50, "the probe device is 50");
        check(idList(50, kAudioDevicePropertyStreams).size() == 2, "two streams");
        std::atomic<int> heard{0};
        const auto nsrt = address(kAudioDevicePropertyNominalSampleRate);
        check(AudioObjectAddPropertyListener(50, &nsrt, countCalls, &heard) == 0, "listener added");
        check(setRate(50, 44100.0) == 0, "rate set");
        check(get<Float64>(50, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, &st) == 44100.0,
              "rate performed");
        check(heard == 1, "rate change heard");
        check(fileJson()["plugInStorage"]["com.kovrane.tests.probeaudio"]["rate"] == 44100.0, "rate stored");
        std::atomic<int> cycles{0};
        std::atomic<int> *counter = &cycles;
        AudioDeviceIOProcID id = nullptr;
        check(AudioDeviceCreateIOProcIDWithBlock(&id, 50, nullptr,
                                                 ^(const AudioTimeStamp *, const AudioBufferList *,
                                                   const AudioTimeStamp *, AudioBufferList *, const AudioTimeStamp *) {
                                                   (*counter)++;
                                                 }) == 0,
              "IOProc created");
        check(AudioDeviceStart(50, id) == 0, "started");
        while (cycles < 50) {
          Boolean exists = AudioObjectHasProperty(50, &nsrt);  // client calls while the IO thread runs
          check(exists, "has 'nsrt'");
        }
        check(AudioDeviceStop(50, id) == 0, "stopped");
        check(AudioDeviceDestroyIOProcID(50, id) == 0, "destroyed");
        // The change the start asked for is performed by the server on its own.
        for (int i = 0; i < 10000 && heard < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        check(heard == 2, "the start's change heard");
        check(get<Float64>(50, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, &st) == 32000.0,
              "the start's change performed");
        // An aggregate over the probe device runs it from the aggregate's IO thread.
        AudioObjectID agg = 0;
        CFPropertyListRef composition = simaudio::makePropertyList(
            Json::parse(R"({"uid": "probe-agg", "name": "Probe Aggregate", "subdevices": [{"uid": "probe"}]})"));
        check(AudioHardwareCreateAggregateDevice(static_cast<CFDictionaryRef>(composition), &agg) == 0,
              "aggregate made");
        CFRelease(composition);
        cycles = 0;
        check(AudioDeviceCreateIOProcIDWithBlock(&id, agg, nullptr,
                                                 ^(const AudioTimeStamp *, const AudioBufferList *,
                                                   const AudioTimeStamp *, AudioBufferList *, const AudioTimeStamp *) {
                                                   (*counter)++;
                                                 }) == 0,
              "aggregate IOProc created");
        check(AudioDeviceStart(agg, id) == 0, "aggregate started");
        while (cycles < 50) std::this_thread::yield();
        check(AudioDeviceDestroyIOProcID(agg, id) == 0, "aggregate IOProc destroyed");
        check(AudioHardwareDestroyAggregateDevice(agg) == 0, "aggregate destroyed");
        check(get<long>(50, 'lock', kAudioObjectPropertyScopeGlobal, &st) == 0 && st == 0, "no call under a lock");
        std::exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A device whose IO does not start again after a configuration change stops
// for its clients, who hear that it no longer runs. In a fresh process, whose
// plug-in folder is the probe's (a change to 11025 Hz breaks its starts).
TEST_F(ServerHosting, ADeviceWhoseIODoesNotComeBackAfterAChangeStops) {
  EXPECT_EXIT(
      {
        useJson(Json::parse(std::string(R"({"clock": "simulated", "plugInFolder": ")") + RINGFOLD_PROBE_PLUGIN_FOLDER +
                            R"(", "devices": [{"id": 50, "plugIn": "com.kovrane.tests.probeaudio"}]})"));
        int failures = 0;
        auto check = [&](bool ok, const char *what) {
          if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
          }
        };
        const auto gone = address(kAudioDevicePropertyDeviceIsRunningSomewhere);
        ListenerCount running;
        check(AudioObjectAddPropertyListener(50, &gone, ListenerCount::heard, &running) == 0, "listener added");
        Timeline timeline;
        AudioDeviceIOProcID id = nullptr;
        check(AudioDeviceCreateIOProcID(50, Timeline::record, &timeline, &id) == 0, "IOProc created");
        check(AudioDeviceStart(50, id) == 0, "started");
        check(running.waitFor(1), "the start heard");
        check(timeline.waitForCycles(10), "cycles run");
        check(set<Float64>(50, kAudioDevicePropertyNominalSampleRate, 11025.0) == 0, "rate set");
        check(running.waitFor(2), "the stop heard");
        OSStatus st = 0;
        check(
            get<UInt32>(50, kAudioDevicePropertyDeviceIsRunningSomewhere, kAudioObjectPropertyScopeGlobal, &st) == 0 &&
                st == 0,
            "not running");
        check(AudioDeviceStart(50, id) == kAudioHardwareIllegalOperationError, "a new start refused");
        check(AudioDeviceDestroyIOProcID(50, id) == 0, "destroyed");
        std::exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each process hosts its own copy of the driver, with the storage it loaded:
// after another process stored 96000, this one's set of the rate it loaded
// (48000) is still what the file holds afterwards.
TEST_F(ServerHosting, ARateSetAnsweredOkIsWhatTheFileHolds) {
  useJson(exampleMachine());
  ASSERT_EQ(get<Float64>(105, kAudioDevicePropertyNominalSampleRate), 48000.0);
  Json root = fileJson();
  root["plugInStorage"][kLoopbackUID]["sampleRate"] = 96000.0;  // another process's set
  audiotest::writeFile(file, root.dump());
  ASSERT_EQ(set<Float64>(105, kAudioDevicePropertyNominalSampleRate, 48000.0), 0);
  EXPECT_NE(fileJson()["plugInStorage"][kLoopbackUID].value("sampleRate", 48000.0), 96000.0);
  EXPECT_EQ(runTool(file.string(), "rate 'Ringfold Audio 8ch'").out, "{\"ok\":true,\"rate\":48000}\n");
}

// A storage write that fails is said on standard error, in the stand-in's one
// line, and the set that led to it is answered with a status, not with 0.
TEST_F(ServerHosting, AFailedStorageWriteIsReportedAndAnswered) {
  useJson(exampleMachine());
  ASSERT_EQ(get<Float64>(105, kAudioDevicePropertyNominalSampleRate), 48000.0);
  std::filesystem::create_directory(file.string() + ".lock");  // no rewrite can lock the file now
  const auto nsrt = address(kAudioDevicePropertyNominalSampleRate);
  ListenerCount performed;
  ASSERT_EQ(AudioObjectAddPropertyListener(105, &nsrt, ListenerCount::heard, &performed), 0);
  ::testing::internal::CaptureStderr();
  const OSStatus st = set<Float64>(105, kAudioDevicePropertyNominalSampleRate, 96000.0);
  // The set's own write fails, and so does the driver's when the change is performed.
  EXPECT_TRUE(performed.waitFor(1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(st, 0);
  const std::string line = "simaudio: " + file.string() + ": cannot create the lock file: Is a directory\n";
  EXPECT_EQ(err, line + line);
  std::filesystem::remove(file.string() + ".lock");
  ASSERT_EQ(AudioObjectRemovePropertyListener(105, &nsrt, ListenerCount::heard, &performed), 0);
  // The driver is the process's: it runs on at the rate it took, which later cases must not inherit.
  EXPECT_EQ(setRate(105, 48000.0), 0);
}

// The plug-in's own WriteToStorage gets the failure's status too.
TEST_F(ServerHosting, WriteToStorageAnswersAFailedWrite) {
  EXPECT_EXIT(
      {
        useJson(Json::parse(std::string(R"({"plugInFolder": ")") + RINGFOLD_PROBE_PLUGIN_FOLDER +
                            R"(", "devices": [{"id": 50, "plugIn": "com.kovrane.tests.probeaudio"}]})"));
        OSStatus st = 0;
        get<Float64>(50, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, &st);
        std::filesystem::create_directory(file.string() + ".lock");
        const auto nsrt = address(kAudioDevicePropertyNominalSampleRate);
        ListenerCount performed;
        AudioObjectAddPropertyListener(50, &nsrt, ListenerCount::heard, &performed);
        const bool refused = set<Float64>(50, kAudioDevicePropertyNominalSampleRate, 44100.0) != 0;
        const bool done = performed.waitFor(1);
        const OSStatus written = get<OSStatus>(50, 'wsst', kAudioObjectPropertyScopeGlobal, &st);
        std::filesystem::remove(file.string() + ".lock");
        std::exit(refused && done && st == 0 && written != 0 ? 0 : 1);
      },
      // The set's write and the performed change's.
      ::testing::ExitedWithCode(0), "^(simaudio: .*system.json: cannot create the lock file: Is a directory\n){2}$");
}

// One plug-in's storage entry that can't be used (not an object; a number no
// double holds) costs that plug-in its stored data, with one line on standard
// error; the rest of the machine works.
TEST_F(ServerHosting, OnePlugInsUnusableStorageStaysItsOwn) {
  struct Case {
    const char *entry, *problem;
  };
  for (const Case &c :
       {Case{"5", "expected an object"}, Case{R"({"sampleRate": 1e400})", "holds a number out of range"},
        // No CFNumber holds it: handed over it would come back as -1.
        Case{R"({"big": 18446744073709551615})", "holds a number out of range"}}) {
    SCOPED_TRACE(c.entry);
    std::string text = exampleMachine().dump();
    text.insert(text.rfind('}'), std::string(R"(, "plugInStorage": {"com.kovrane.ringfold.8ch": )") + c.entry + "}");
    audiotest::writeFile(file, text);
    const std::string err = (dir / "err").string();
    const ToolRun list = runTool(file.string(), "list 2>'" + err + "'");
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find(R"("uid":"com.kovrane.ringfold.8ch")"), std::string::npos) << list.out;
    EXPECT_EQ(readFile(err), "simaudio: " + file.string() + ": plugInStorage.com.kovrane.ringfold.8ch: " + c.problem +
                                 "; the plug-in gets no stored data\n");
    EXPECT_EQ(runTool(file.string(), "rate 'Ringfold Audio 8ch' 2>/dev/null").out, "{\"ok\":true,\"rate\":48000}\n");
    // A set stores anew; other processes' entries and the file's other members stay.
    EXPECT_EQ(runTool(file.string(), "rate 'Ringfold Audio 8ch' 96000 2>/dev/null").status, 0);
    EXPECT_EQ(fileJson()["plugInStorage"][kLoopbackUID]["sampleRate"], 96000.0);
  }
}

// What the plug-in was handed comes back exactly when it stores again:
// nulls, nested or not, and the largest integers a CFNumber holds.
TEST_F(ServerHosting, StoredValuesSurviveARoundTrip) {
  const std::string others =
      R"("opt": null, "cfg": {"b": null, "c": [null, 1]}, "top": 9223372036854775807, "low": -9223372036854775808)";
  std::string text = exampleMachine().dump();
  text.insert(text.rfind('}'), R"(, "plugInStorage": {"com.kovrane.ringfold.8ch": {)" + others + "}}");
  audiotest::writeFile(file, text);
  ASSERT_EQ(runTool(file.string(), "rate 'Ringfold Audio 8ch' 96000").status, 0);
  Json stored = fileJson()["plugInStorage"][kLoopbackUID];
  EXPECT_EQ(stored["sampleRate"], 96000.0);
  stored.erase("sampleRate");
  EXPECT_EQ(stored, Json::parse("{" + others + "}"));
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

// The server's members are checked like the rest of the file: a problem names its place.
TEST(ServerFileMembers, ProblemsNameTheirPlace) {
  struct Case {
    const char *text;
    const char *problem;
  };
  const Case cases[] = {
      {R"({"devices": [], "clock": "fast"})", "clock: expected \"realtime\" or \"simulated\""},
      {R"({"devices": [], "plugInFolder": 3})", "plugInFolder: expected a folder name"},
      {R"({"devices": [], "plugInStorage": []})", "plugInStorage: expected an object (bundle ID: {key: value})"},
      {R"({"devices": [{"id": 5, "plugIn": ""}]})", "devices[0].plugIn: expected the plug-in's bundle identifier"},
      {R"({"devices": [{"id": 5, "signal": {"constant": 1, "sine": {"frequency": 1}}}]})",
       "devices[0].signal: expected exactly one of \"constant\", \"sine\", \"file\" and \"frameCounter\""},
      {R"({"devices": [{"id": 5, "signal": {"sine": [{"amplitude": 1}]}}]})",
       "devices[0].signal.sine[0]: expected {\"frequency\": Hz, \"amplitude\": a}"},
      {R"({"devices": [{"id": 5, "signal": {"file": "/nonexistent/x.f32"}}]})",
       "devices[0].signal.file: cannot read /nonexistent/x.f32"},
      {R"({"devices": [{"id": 5, "signal": {"file": "/dev/zero"}}]})",
       "devices[0].signal.file: /dev/zero is not a regular file"},
      {R"({"devices": [{"id": 5, "signal": {"file": "/tmp"}}]})", "devices[0].signal.file: /tmp is not a regular file"},
      {R"({"devices": [{"id": 5, "inputSplit": {"buffers": 0}}]})",
       "devices[0].inputSplit.buffers: expected a whole number from 1 to 65536"},
      {R"({"devices": [], "players": [{"signal": {"constant": 0}}]})",
       "players[0].device: expected the UID or name of a device"},
      {R"({"devices": [], "players": [{"device": "x"}]})", "players[0]: missing \"signal\""},
      {R"({"devices": [], "microphoneDenied": "kq-audio"})",
       "microphoneDenied: expected a list of executable paths or names"},
      {R"({"devices": [], "microphoneDenied": ["kq-audio", ""]})",
       "microphoneDenied[1]: expected an executable's path or name"},
      {R"({"devices": [], "microphoneDenied": [7]})", "microphoneDenied[0]: expected an executable's path or name"},
  };
  for (const Case &c : cases) {
    auto r = simaudio::parseSystemText("/tmp/system.json", c.text);
    EXPECT_EQ(r.system, nullptr) << c.text;
    EXPECT_EQ(r.problem, c.problem) << c.text;
  }
  auto good = simaudio::parseSystemText("/data/machines/system.json", R"({"devices": [{"id": 5, "record": "out.f32",
      "signal": {"constant": [0.5, -0.5]}}], "plugInFolder": "HAL", "clock": "simulated"})");
  ASSERT_NE(good.system, nullptr) << good.problem;
  EXPECT_EQ(good.system->server->plugInFolder, "/data/machines/HAL");
  EXPECT_TRUE(good.system->server->simulatedClock);
  EXPECT_EQ(good.system->devices.at(0).file.record, "/data/machines/out.f32");
  EXPECT_EQ(good.system->devices.at(0).file.input.at(10, 1, 48000), -0.5f);
}

// An entry with a slash names one executable by its path; one without, every
// executable of that file name.
TEST(MicrophoneAccess, TheFileDeniesExecutablesByPathOrName) {
  simaudio::ServerConfig config;
  config.microphoneDenied = {"kq-audio", "/opt/tools/recorder"};
  struct Case {
    const char *executable;
    bool allowed;
  };
  for (const Case &c : {Case{"/usr/local/bin/kq-audio", false}, Case{"/home/u/build/tool/kq-audio", false},
                        Case{"kq-audio", false}, Case{"/opt/tools/recorder", false}, Case{"/usr/bin/recorder", true},
                        Case{"/usr/bin/kq-audio2", true}, Case{"/opt/tools/kq-audio-x", true}, Case{"", true}}) {
    EXPECT_EQ(simaudio::inputAllowed(config, c.executable), c.allowed) << c.executable;
  }
  EXPECT_TRUE(simaudio::inputAllowed(simaudio::ServerConfig{}, "/usr/local/bin/kq-audio"));
  EXPECT_EQ(simaudio::thisExecutable(), std::filesystem::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace servertest
