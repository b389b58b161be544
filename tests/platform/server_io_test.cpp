// IOProcs and the IO thread: the loopback path through the hosted driver, file
// devices' signals, splits and recordings, buffer sizes, injected failures,
// start and stop from several threads. The system files choose the simulated
// clock, so minutes of audio take a moment.
#include "store/CFBridge.h"
#include "realtime_probe.h"
#include "server_test_support.h"

#include <Block.h>
#include <mach/mach_time.h>
#include <standin/host_clock.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

namespace servertest {
namespace {

using audiotest::readFile;
using audiotest::writeFile;

using ServerIO = ServerTest;

// A player plays a ramp into the loopback device; an IOProc on the same device
// reads it back through the driver's WriteMix and ReadInput. With a buffer of
// n frames and the driver's safety offset of 48 frames in each direction, the
// output time is 2 × (n + 48) frames after the input time, so the played frame
// p arrives as input frame p + 2 × (n + 48) of the run: 1120 at n = 512.
TEST_F(ServerIO, TheLoopbackReturnsWhatWasPlayedBitForBit) {
  constexpr UInt32 kChannels = 8, kFrames = 6000, kOffset = 2 * (512 + 48);
  std::vector<Float32> ramp(kFrames * kChannels);
  // Each sample is (i + 1) / 65536, an integer under 2^24 over a power of two, so every value is
  // exact in Float32 and nonzero. A bit-for-bit match then proves the data passed through
  // untouched, and a zero can only mean silence.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<Float32>(i + 1) / 65536.0f;
  // The raw interleaved floats become the file the player reads as 8 channels.
  writeFile(dir / "ramp.f32", std::string(reinterpret_cast<const char *>(ramp.data()), ramp.size() * sizeof(Float32)));
  useJson(Json::parse(R"({"clock": "simulated",
      "devices": [{"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}],
      "players": [{"device": "Ringfold Audio 8ch", "signal": {"file": "ramp.f32", "channels": 8}}]})"));

  Collector c;
  // Enough samples for the 1120 frames of leading silence, the 6000 ramp frames and 2000 frames of
  // trailing silence: 9120 frames × 8 = 72960 samples.
  c.want = (kOffset + kFrames + 2000) * kChannels;
  // Room past want by 4096 frames, so a last cycle that runs beyond want can still be appended
  // without growing the vector.
  c.input.reserve(c.want + 4096 * kChannels);
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(105, collect, &c, &id), 0);
  ASSERT_NE(id, nullptr);
  ASSERT_EQ(AudioDeviceStart(105, id), 0);
  // Read while the IOProc runs, so it must report 1; after destroy it must be back to 0.
  EXPECT_EQ(get<UInt32>(105, kAudioDevicePropertyDeviceIsRunning), 1u);  // the driver's own count
  c.wait();
  ASSERT_EQ(AudioDeviceStop(105, id), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(105, id), 0);
  EXPECT_EQ(get<UInt32>(105, kAudioDevicePropertyDeviceIsRunning), 0u);

  // Every cycle's output time leads its input time by exactly kOffset, and input times advance by
  // one 512-frame buffer per cycle.
  for (size_t k = 0; k < c.inputTimes.size(); ++k) {
    EXPECT_EQ(c.outputTimes[k] - c.inputTimes[k], Float64{kOffset});
    if (k > 0) EXPECT_EQ(c.inputTimes[k] - c.inputTimes[k - 1], 512.0);
  }
  size_t mismatches = 0;
  // Sample i is channel i % 8 of frame i / 8. Frames before kOffset or after the ramp expect 0.
  // For example, i = 1120 × 8 + 3 is frame 1120, channel 3, which expects ramp[3] = 4 / 65536.
  for (size_t i = 0; i < c.want; ++i) {
    const size_t frame = i / kChannels;
    const Float32 expected =
        frame < kOffset || frame >= kOffset + kFrames ? 0.0f : ramp[(frame - kOffset) * kChannels + i % kChannels];
    // memcmp compares bit patterns, so -0.0 against 0.0 or a differing NaN still counts. Every
    // mismatch is counted, but only the first five are reported.
    if (std::memcmp(&c.input[i], &expected, sizeof expected) != 0 && mismatches++ < 5)
      ADD_FAILURE() << "frame " << frame << " channel " << i % kChannels << ": " << c.input[i] << " != " << expected;
  }
  EXPECT_EQ(mismatches, 0u);
  // The collector must have seen no locks held during its calls.
  EXPECT_EQ(c.locksHeld, 0);
}

// A minute of two sines at 48 kHz, on the simulated clock.
TEST_F(ServerIO, AFileDevicesInputCarriesItsSignalAndItsOutputIsRecorded) {
  // Device 20 has one 2-channel input stream carrying the two sines and one 1-channel output
  // stream recorded to out.f32, at a buffer of 4096 frames.
  useJson(Json::parse(R"({"clock": "simulated", "devices": [{"id": 20, "uid": "mic", "input": [2], "output": [1],
      "nominalRate": 48000, "bufferFrameSize": 4096, "bufferFrameSizeRange": [64, 4096],
      "signal": {"sine": [{"frequency": 1000, "amplitude": 0.5}, {"frequency": 250, "amplitude": 0.125}]},
      "record": "out.f32"}]})"));
  // Shared with the IO thread, so every field is atomic.
  struct State {
    std::atomic<long> frames{0};
    std::atomic<long> wrong{0};
    std::atomic<bool> enough{false};
  };
  State stateRecord;
  State &state = stateRecord;
  // The block captures this pointer by value and changes the atomics through it, while the test
  // thread reads them through the reference.
  State *const statePtr = &stateRecord;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &id, 20, nullptr,
                ^(const AudioTimeStamp *, const AudioBufferList *in, const AudioTimeStamp *inTime, AudioBufferList *out,
                  const AudioTimeStamp *) {
                  const auto *data = static_cast<const Float32 *>(in->mBuffers[0].mData);
                  auto *o = static_cast<Float32 *>(out->mBuffers[0].mData);
                  // Two interleaved Float32 channels take 8 bytes per frame, so the byte size over
                  // 8 is the frame count.
                  const UInt32 n = in->mBuffers[0].mDataByteSize / 8;
                  for (UInt32 f = 0; f < n; ++f) {
                    // The expected value comes from the absolute sample time. fmod keeps the phase
                    // in [0, 1), so sin gets a small argument. At t = 48, for example, 1000 × 48 /
                    // 48000 = 1.0, the phase is 0, and a is 0.
                    const Float64 t = inTime->mSampleTime + f;
                    const Float64 a = 0.5 * std::sin(2 * std::numbers::pi * std::fmod(t * 1000 / 48000, 1.0));
                    const Float64 b = 0.125 * std::sin(2 * std::numbers::pi * std::fmod(t * 250 / 48000, 1.0));
                    // Each channel may differ from the double-precision expectation by at most
                    // 1e-6.
                    if (std::fabs(data[2 * f] - a) > 1e-6 || std::fabs(data[2 * f + 1] - b) > 1e-6) statePtr->wrong++;
                    // Every output sample is 0.75, which the recording must later show.
                    o[f] = 0.75f;
                  }
                  statePtr->frames += n;
                  // 48000 × 60 = 2,880,000 frames, one minute of audio, ends the run.
                  if (statePtr->frames >= 48000L * 60) statePtr->enough = true;
                }),
            0);
  // The test thread polls the flag every 2 ms until the IO thread sets it.
  ASSERT_EQ(AudioDeviceStart(20, id), 0);
  while (!state.enough) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(AudioDeviceStop(20, id), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(20, id), 0);
  EXPECT_EQ(state.wrong, 0);

  const std::string recorded = readFile(dir / "out.f32");
  // Mono output means at least one recorded sample per frame the IOProc saw. The file may hold
  // more than that.
  ASSERT_GE(recorded.size(), static_cast<size_t>(state.frames) * sizeof(Float32));
  std::vector<Float32> out(recorded.size() / sizeof(Float32));
  std::memcpy(out.data(), recorded.data(), out.size() * sizeof(Float32));
  // Only the first state.frames samples are checked, each exactly 0.75.
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + state.frames, [](Float32 v) { return v == 0.75f; }));
}

TEST_F(ServerIO, InputCanBeSplitWithSomeBuffersEmpty) {
  // Two input streams of 2 and 1 channels carry the three constants. Each stream is split into two
  // buffers, and the split's second half is empty every third cycle.
  useJson(Json::parse(R"({"clock": "simulated", "devices": [{"id": 20, "uid": "mic", "input": [2, 1],
      "nominalRate": 48000, "bufferFrameSize": 512,
      "signal": {"constant": [0.5, -0.25, 1.0]}, "inputSplit": {"buffers": 2, "emptyEvery": 3}}]})"));
  // Holds up to four buffers' byte sizes and presence, and the first frame's last-channel sample
  // of each present buffer.
  struct Seen {
    UInt32 buffers = 0;
    UInt32 bytes[4] = {};
    bool present[4] = {};
    Float32 first[4] = {};
  };
  // Reserved so the six push_backs on the IO thread never reallocate.
  std::vector<Seen> seenRecord;
  seenRecord.reserve(64);
  std::vector<Seen> *const seenPtr = &seenRecord;
  const std::vector<Seen> &seen = seenRecord;
  std::atomic<bool> enoughFlag{false};
  std::atomic<bool> *const enoughPtr = &enoughFlag;
  std::atomic<bool> &enough = enoughFlag;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&id, 20, nullptr,
                                               ^(const AudioTimeStamp *, const AudioBufferList *in,
                                                 const AudioTimeStamp *, AudioBufferList *, const AudioTimeStamp *) {
                                                 // After the sixth cycle, further calls return at
                                                 // once, so seen no longer changes while the test
                                                 // thread reads it.
                                                 if (*enoughPtr) return;
                                                 Seen s;
                                                 s.buffers = in->mNumberBuffers;
                                                 for (UInt32 b = 0; b < std::min<UInt32>(4, in->mNumberBuffers); ++b) {
                                                   s.bytes[b] = in->mBuffers[b].mDataByteSize;
                                                   s.present[b] = in->mBuffers[b].mData != nullptr;
                                                   if (s.present[b])
                                                     s.first[b] = static_cast<const Float32 *>(
                                                         in->mBuffers[b].mData)[in->mBuffers[b].mNumberChannels - 1];
                                                 }
                                                 seenPtr->push_back(s);
                                                 // The flag is set only after the sixth record is
                                                 // stored, which publishes all six to the polling
                                                 // thread.
                                                 if (seenPtr->size() == 6) *enoughPtr = true;
                                               }),
            0);
  ASSERT_EQ(AudioDeviceStart(20, id), 0);
  while (!enough) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Destroying is enough here; the trailing comment says it stops the IOProc first.
  ASSERT_EQ(AudioDeviceDestroyIOProcID(20, id), 0);  // stops it first
  ASSERT_EQ(seen.size(), 6u);
  for (size_t k = 0; k < seen.size(); ++k) {
    const Seen &s = seen[k];
    // Two streams, each split in two, give four buffers.
    ASSERT_EQ(s.buffers, 4u);  // two per stream
    // k = 2 and k = 5, the third and sixth cycles, are the empty ones.
    const bool emptyCycle = (k + 1) % 3 == 0;
    // Stream 1 (2 channels): 256 frames each; stream 2 (1 channel).
    EXPECT_EQ(s.bytes[0], 256u * 2 * 4);
    // Buffer 0 is the first half of the 2-channel stream: 512 frames split into 256 × 2 channels ×
    // 4 bytes = 2048 bytes, and its last channel holds -0.25.
    EXPECT_EQ(s.first[0], -0.25f);
    // In an empty cycle the second half of stream 1 has no data pointer and zero bytes.
    EXPECT_EQ(s.present[1], !emptyCycle);
    EXPECT_EQ(s.bytes[1], emptyCycle ? 0u : 256u * 2 * 4);
    // Buffer 2 is the first half of the 1-channel stream, whose only channel is 1.0.
    EXPECT_EQ(s.first[2], 1.0f);
    // Stream 2's second half follows the same empty pattern. Its byte sizes are not checked.
    EXPECT_EQ(s.present[3], !emptyCycle);
  }
}

TEST_F(ServerIO, TheBufferFrameSizeStaysInItsRangeAndSizesTheCycles) {
  // The file device has no buffer frame size of its own, only the range [32, 2048].
  useJson(Json::parse(R"({"clock": "simulated", "devices": [{"id": 105, "plugIn": "com.kovrane.ringfold.8ch"},
      {"id": 20, "uid": "spk", "output": [2], "nominalRate": 48000, "bufferFrameSizeRange": [32, 2048]}]})"));
  struct Case {
    AudioObjectID device;
    UInt32 frames;
    OSStatus status;
  };
  // Values just outside the range are rejected and its two ends accepted. The loopback device
  // rejects 14 and takes 1024. The last accepted values, 2048 and 1024, size the cycles checked
  // below.
  const Case cases[] = {{20, 31, kAudioHardwareIllegalOperationError},
                        {20, 2049, kAudioHardwareIllegalOperationError},
                        {20, 32, 0},
                        {20, 2048, 0},
                        {105, 14, kAudioHardwareIllegalOperationError},
                        {105, 1024, 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(set<UInt32>(c.device, kAudioDevicePropertyBufferFrameSize, c.frames), c.status)
        << c.device << " " << c.frames;
  }
  // The range reads back exactly as configured.
  const auto range = get<AudioValueRange>(20, kAudioDevicePropertyBufferFrameSizeRange);
  EXPECT_EQ(range.mMinimum, 32.0);
  EXPECT_EQ(range.mMaximum, 2048.0);

  // One cycle per device is enough: output bytes = frames × channels × 4. That is 2048 × 2 × 4 =
  // 16384 for device 20 and 1024 × 8 × 4 = 32768 for the loopback device.
  for (AudioObjectID device : {20u, 105u}) {
    std::atomic<UInt32> bytes{0};
    std::atomic<UInt32> *const bytesPtr = &bytes;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(
        AudioDeviceCreateIOProcIDWithBlock(&id, device, nullptr,
                                           ^(const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *,
                                             AudioBufferList *out, const AudioTimeStamp *) {
                                             *bytesPtr = out->mBuffers[0].mDataByteSize;
                                           }),
        0);
    // The loop after this waits for the first cycle to store a nonzero size.
    ASSERT_EQ(AudioDeviceStart(device, id), 0);
    while (bytes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(AudioDeviceStop(device, id), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(device, id), 0);
    const UInt32 channels = device == 20 ? 2 : 8;
    EXPECT_EQ(bytes, (device == 20 ? 2048u : 1024u) * channels * 4) << device;
  }
}

TEST_F(ServerIO, IOCallsFailAsTheFileSays) {
  // Device 20 fails IOProc creation and device 21 fails starting. Device 22 works normally.
  useJson(Json::parse(R"({"clock": "simulated", "devices": [
      {"id": 20, "uid": "a", "output": [2], "fail": {"createIOProc": "nope"}},
      {"id": 21, "uid": "b", "output": [2], "fail": {"startIO": "what"}},
      {"id": 22, "uid": "c", "output": [2]}]})"));
  AudioDeviceIOProcID id = nullptr;
  // A failed create answers an illegal-operation error and leaves id null.
  EXPECT_EQ(AudioDeviceCreateIOProcID(20, collect, nullptr, &id), OSStatus{kAudioHardwareIllegalOperationError});
  EXPECT_EQ(id, nullptr);
  // An unknown device id answers a bad-object error instead.
  EXPECT_EQ(AudioDeviceCreateIOProcID(99, collect, nullptr, &id), OSStatus{kAudioHardwareBadObjectError});
  ASSERT_EQ(AudioDeviceCreateIOProcID(21, collect, nullptr, &id), 0);
  // A start that fails answers an unspecified error and leaves the device not running anywhere.
  EXPECT_EQ(AudioDeviceStart(21, id), OSStatus{kAudioHardwareUnspecifiedError});
  EXPECT_EQ(get<UInt32>(21, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);
  // The IOProc whose start failed can still be destroyed.
  EXPECT_EQ(AudioDeviceDestroyIOProcID(21, id), 0);
  // An IOProc of another device, or one destroyed, is no IOProc of this one.
  AudioDeviceIOProcID other = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(22, collect, nullptr, &other), 0);
  // An IOProc created on device 22 is rejected by device 20.
  EXPECT_EQ(AudioDeviceStart(20, other), OSStatus{kAudioHardwareIllegalOperationError});
  EXPECT_EQ(AudioDeviceDestroyIOProcID(22, other), 0);
  // After its destroy, the same id is rejected even by its own device.
  EXPECT_EQ(AudioDeviceStart(22, other), OSStatus{kAudioHardwareIllegalOperationError});
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wnonnull"
  EXPECT_EQ(AudioDeviceCreateIOProcID(22, nullptr, nullptr, &other), OSStatus{kAudioHardwareIllegalOperationError});
#pragma clang diagnostic pop
}

// A property listener that counts each notification in the atomic int passed as its data.
OSStatus countRunning(AudioObjectID, UInt32, const AudioObjectPropertyAddress *, void *data) {
  static_cast<std::atomic<int> *>(data)->fetch_add(1);
  return 0;
}

// Several clients start and stop their IOProcs on one device at once.
TEST_F(ServerIO, StartAndStopFromSeveralThreads) {
  useJson(Json::parse(R"({"clock": "simulated", "devices": [{"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}]})"));
  std::atomic<int> runningChanges{0};
  // Listens for changes of device 105's running state.
  const auto goin = address(kAudioDevicePropertyDeviceIsRunning);
  ASSERT_EQ(AudioObjectAddPropertyListener(105, &goin, countRunning, &runningChanges), 0);
  std::atomic<long> calls{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Four threads each run 25 rounds of create, start, stop and destroy: 100 overlapping lifecycles
  // on one device.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        AudioDeviceIOProcID id = nullptr;
        // The block captures a copy of this pointer, so every IOProc bumps the shared call count.
        std::atomic<long> *counter = &calls;
        // A failed create or start counts one failure. Stop and destroy are still tried
        // afterwards.
        if (AudioDeviceCreateIOProcIDWithBlock(&id, 105, nullptr,
                                               ^(const AudioTimeStamp *, const AudioBufferList *,
                                                 const AudioTimeStamp *, AudioBufferList *, const AudioTimeStamp *) {
                                                 counter->fetch_add(1);
                                               }) != 0 ||
            AudioDeviceStart(105, id) != 0)
          failures++;
        // Yields so the other threads' starts and stops interleave with this IOProc's run.
        std::this_thread::yield();
        if (AudioDeviceStop(105, id) != 0 || AudioDeviceDestroyIOProcID(105, id) != 0) failures++;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Once every thread has stopped and destroyed its IOProcs, the device is idle both here and
  // anywhere.
  EXPECT_EQ(get<UInt32>(105, kAudioDevicePropertyDeviceIsRunning), 0u);
  EXPECT_EQ(get<UInt32>(105, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);
  // Each transition of the running state fires the listener, so an even count means every start
  // was matched by a stop.
  EXPECT_GE(runningChanges, 2);      // at least one start and its stop
  EXPECT_EQ(runningChanges % 2, 0);  // every start from idle ends in a stop
  ASSERT_EQ(AudioObjectRemovePropertyListener(105, &goin, countRunning, &runningChanges), 0);
}

// An IOProc may stop itself from inside its cycle.
TEST_F(ServerIO, AnIOProcStopsItself) {
  useJson(Json::parse(R"({"clock": "simulated", "devices": [{"id": 20, "uid": "spk", "output": [2]}]})"));
  // The block changes these through the const pointers it captures.
  std::atomic<int> calls{0}, stopped{0};
  std::atomic<int> *const callsPtr = &calls, *const stoppedPtr = &stopped;
  AudioDeviceIOProcID id = nullptr;
  AudioDeviceIOProcID *const idPtr = &id;  // read by the block once the call has filled it
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&id, 20, nullptr,
                                               ^(const AudioTimeStamp *, const AudioBufferList *,
                                                 const AudioTimeStamp *, AudioBufferList *, const AudioTimeStamp *) {
                                                 // The third call stops its own IOProc from inside
                                                 // the IO thread.
                                                 if (++*callsPtr == 3) {
                                                   AudioDeviceStop(20, *idPtr);
                                                   ++*stoppedPtr;
                                                 }
                                               }),
            0);
  ASSERT_EQ(AudioDeviceStart(20, id), 0);
  // A start is only a restart once the stop has returned: before, it finds the IOProc running.
  while (stopped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // 20 ms with no further calls shows the stop held: calls stays at 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls, 3);
  // It starts again like any stopped IOProc.
  ASSERT_EQ(AudioDeviceStart(20, id), 0);
  while (calls < 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Destroying it while running must also succeed.
  EXPECT_EQ(AudioDeviceDestroyIOProcID(20, id), 0);
}

// An IOProc that stops itself leaves the device idle at once ('gone' 0 as the
// stop returns), and a start from another thread right after, racing the
// ending IO thread, runs it again: never "running" without its IO thread.
TEST_F(ServerIO, ASelfStopRacingARestartNeverLeavesTheDeviceRunningWithoutItsThread) {
  useJson(Json::parse(R"({"clock": "simulated", "devices": [{"id": 20, "uid": "spk", "output": [2]}]})"));
  // The id lives in the shared struct so the block reads the value that create wrote, through sh.
  struct Shared {
    std::atomic<int> calls{0}, stops{0}, runningAfterStop{0};
    AudioDeviceIOProcID id = nullptr;
  };
  Shared shared;
  Shared *const sh = &shared;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&shared.id, 20, nullptr,
                                               ^(const AudioTimeStamp *, const AudioBufferList *,
                                                 const AudioTimeStamp *, AudioBufferList *, const AudioTimeStamp *) {
                                                 ++sh->calls;
                                                 // Every call stops its own IOProc, so each start
                                                 // should give exactly one call.
                                                 AudioDeviceStop(20, sh->id);
                                                 OSStatus st = 0;
                                                 // The query's status goes to st. Either a failed
                                                 // query or a nonzero answer right after the stop
                                                 // counts as running after stop.
                                                 if (get<UInt32>(20, kAudioDevicePropertyDeviceIsRunningSomewhere,
                                                                 kAudioObjectPropertyScopeGlobal, &st) != 0 ||
                                                     st != 0)
                                                   ++sh->runningAfterStop;
                                                 ++sh->stops;
                                               }),
            0);
  // 200 restarts race the IO thread that is ending from the previous self-stop. Each round waits
  // up to 60 s for its one call.
  for (int round = 1; round <= 200; ++round) {
    ASSERT_EQ(AudioDeviceStart(20, shared.id), 0);
    // A start answered 0 runs the IOProc: it is called (and stops itself again).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shared.stops < round && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Exactly one stop per round: a start answered 0 always got its IOProc called.
    ASSERT_EQ(shared.stops, round) << "round " << round << ": the IOProc was not called after its start";
  }
  // One call per start, 200 in all, and never a running device after a stop.
  EXPECT_EQ(shared.calls, 200);
  EXPECT_EQ(shared.runningAfterStop, 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(20, shared.id), 0);
  // After destroy the device is idle anywhere.
  EXPECT_EQ(get<UInt32>(20, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

// Between two calls of an IOProc the IO thread runs a whole cycle (clock,
// input, the other IOProcs, the mix, the output) without locking or allocating:
// on a file device that records, and on a side-by-side aggregate of it and the
// loopback device (members' clocks, slices, the driver's IO), each with players.
TEST_F(ServerTest, TheCyclePathNeitherLocksNorAllocates) {
  // The file device has split input that is empty every second cycle, a recording and a sine
  // player. The aggregate "both", built below from it and the loopback device, gets a constant
  // player.
  useJson(Json::parse(R"({"clock": "simulated", "devices": [{"id": 20, "uid": "mic", "input": [2], "output": [2],
      "signal": {"constant": 0.5}, "inputSplit": {"buffers": 2, "emptyEvery": 2}, "record": "mic.f32"},
      {"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}],
      "players": [{"device": "mic", "signal": {"sine": {"frequency": 100}}},
                  {"device": "both", "signal": {"constant": 0.25}}]})"));
  // The composition names the aggregate "both" and lists both devices by uid as its subdevices.
  CFPropertyListRef composition = simaudio::makePropertyList(Json::parse(
      R"({"uid": "both", "name": "Both", "subdevices": [{"uid": "mic"}, {"uid": "com.kovrane.ringfold.8ch"}]})"));
  AudioObjectID aggregate = 0;
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(static_cast<CFDictionaryRef>(composition), &aggregate), 0);
  // The dictionary is released right after the create call, its only use.
  CFRelease(composition);
  // The same probe runs first on the file device, then on the aggregate.
  for (AudioObjectID device : {AudioObjectID{20}, aggregate}) {
    struct Probe {
      std::atomic<int> calls{0};
      std::atomic<bool> measured{false};
      // Starting at -1 means a probe that never ended cannot pass as zero.
      drivertest::RealtimeCounts counts{-1, -1};
    };
    Probe probe;
    Probe *const p = &probe;
    AudioDeviceIOProcID id = nullptr, other = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&id, device, nullptr,
                                                 ^(const AudioTimeStamp *, const AudioBufferList *,
                                                   const AudioTimeStamp *, AudioBufferList *, const AudioTimeStamp *) {
                                                   // The probe skips the first four calls and spans
                                                   // calls 5 to 15, ten whole cycles between two calls
                                                   // of this IOProc.
                                                   const int k = ++p->calls;
                                                   if (k == 5) drivertest::BeginRealtimeProbe();
                                                   if (k == 15) {
                                                     p->counts = drivertest::EndRealtimeProbe();
                                                     p->measured = true;
                                                   }
                                                 }),
              0);
    // A second IOProc puts another client's work inside every measured cycle.
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, collect, nullptr, &other),
              0);  // a second client, which collects nothing
    // The other IOProc starts first, so it is already running when the probe starts.
    ASSERT_EQ(AudioDeviceStart(device, other), 0);
    ASSERT_EQ(AudioDeviceStart(device, id), 0);
    while (!probe.measured) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(AudioDeviceDestroyIOProcID(device, id), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(device, other), 0);
    EXPECT_EQ(probe.counts.allocations, 0) << "device " << device;
    // Locks are checked only where the probe can count them. Allocations are always checked.
    if (drivertest::ProbeCountsLocks()) EXPECT_EQ(probe.counts.locks, 0) << "device " << device;
  }
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

// On the real clock, cycles follow the host clock at the nominal rate: each
// cycle's input time is one buffer after the last, in samples and in host ticks.
TEST_F(ServerTest, TheRealClockPacesCyclesAtTheNominalRate) {
  StandInHostClockUseReal();  // earlier cases of this process ran on the simulated clock
  // The real clock is used here, with 480-frame buffers at 48 kHz.
  useJson(Json::parse(R"({"devices": [{"id": 20, "uid": "mic", "input": [1], "nominalRate": 48000,
      "bufferFrameSize": 480, "bufferFrameSizeRange": [16, 4096]}]})"));
  struct Times {
    std::atomic<int> count{0};
    AudioTimeStamp input[4];
  };
  Times times;
  Times *const t = &times;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&id, 20, nullptr,
                                               ^(const AudioTimeStamp *, const AudioBufferList *,
                                                 const AudioTimeStamp *in, AudioBufferList *, const AudioTimeStamp *) {
                                                 // Only the first four cycles are kept. count is
                                                 // stored after the timestamp, so a reader that sees
                                                 // count > k also sees input[k].
                                                 const int k = t->count.load();
                                                 if (k < 4) {
                                                   t->input[k] = *in;
                                                   t->count = k + 1;
                                                 }
                                               }),
            0);
  ASSERT_EQ(AudioDeviceStart(20, id), 0);
  while (times.count < 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(AudioDeviceDestroyIOProcID(20, id), 0);
  for (int k = 1; k < 4; ++k) {
    // Sample times step by exactly one buffer.
    EXPECT_EQ(times.input[k].mSampleTime - times.input[k - 1].mSampleTime, 480.0);
    // 480 frames at 48 kHz are 10 ms: 10,000,000 ticks of a nanosecond, give or take rounding.
    const auto ticks = static_cast<long long>(times.input[k].mHostTime - times.input[k - 1].mHostTime);
    // 480 / 48000 s = 10 ms, allowed one tick either way.
    EXPECT_NEAR(ticks, 10'000'000, 1);
  }
  EXPECT_LE(times.input[3].mHostTime, mach_absolute_time());  // cycles come after their time, not before
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

// A recording file device's IO thread allocates nothing even when the cycle
// grows past what it recorded so far (a larger buffer frame size set while it runs).
TEST_F(ServerTest, ARecordingAllocatesNothingWhenTheCycleGrows) {
  // A 6-channel output recorded to spk.f32 starts at 64-frame buffers.
  useJson(Json::parse(R"({"clock": "simulated", "devices": [{"id": 20, "uid": "spk", "output": [6],
      "bufferFrameSize": 64, "record": "spk.f32"}]})"));
  // Counts all calls, and separately the calls made at the grown size.
  struct Probe {
    std::atomic<int> calls{0}, grown{0};
    std::atomic<bool> measured{false};
    drivertest::RealtimeCounts counts{-1, -1};
  };
  Probe probe;
  Probe *const p = &probe;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&id, 20, nullptr,
                                               ^(const AudioTimeStamp *, const AudioBufferList *,
                                                 const AudioTimeStamp *, AudioBufferList *out, const AudioTimeStamp *) {
                                                 ++p->calls;
                                                 // Only cycles at 4096 frames count: 4096 × 6 × 4 =
                                                 // 98304 bytes.
                                                 if (out->mBuffers[0].mDataByteSize != 4096 * 6 * sizeof(Float32))
                                                   return;
                                                 const int k = ++p->grown;
                                                 // The probe spans the first to the fourth grown
                                                 // cycle, three full cycles at the new size.
                                                 if (k == 1) drivertest::BeginRealtimeProbe();
                                                 if (k == 4) {
                                                   p->counts = drivertest::EndRealtimeProbe();
                                                   p->measured = true;
                                                 }
                                               }),
            0);
  ASSERT_EQ(AudioDeviceStart(20, id), 0);
  while (probe.calls < 3) std::this_thread::yield();
  // The size is raised only after three 64-frame cycles, so the recording has already run at the
  // small size before the cycle grows.
  ASSERT_EQ(set<UInt32>(20, kAudioDevicePropertyBufferFrameSize, 4096), 0);
  while (!probe.measured) std::this_thread::yield();
  ASSERT_EQ(AudioDeviceDestroyIOProcID(20, id), 0);
  // The cycle grew while running, and no allocation may happen.
  EXPECT_EQ(probe.counts.allocations, 0);
  // The file holds at least three grown cycles: 3 × 4096 × 6 × 4 = 294912 bytes.
  EXPECT_GE(std::filesystem::file_size(dir / "spk.f32"), size_t{3} * 4096 * 6 * sizeof(Float32));
}

}  // namespace
}  // namespace servertest
