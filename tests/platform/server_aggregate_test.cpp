// Aggregate devices that run: a multi-output device of a file device and the
// hosted loopback device with a player on it, a stacked aggregate run by a
// client, and a side-by-side aggregate's input slices. Through the public API
// (and the built tool for the multi-output device); on the simulated clock.
#include "store/CFBridge.h"
#include "server_test_support.h"

#include <CoreAudio/AudioHardware.h>

#include <standin/host_clock.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace servertest {
namespace {

using audiotest::readFile;
using audiotest::writeFile;

constexpr UInt32 kFrames = 512, kSafety = 48, kLoopbackOffset = 2 * (kFrames + kSafety);  // 1120

AudioObjectID createAggregate(const char *composition) {
  AudioObjectID id = 0;
  CFPropertyListRef description = simaudio::makePropertyList(Json::parse(composition));
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(static_cast<CFDictionaryRef>(description), &id), 0);
  CFRelease(description);
  return id;
}

std::vector<Float32> floats(const std::string &bytes) {
  std::vector<Float32> out(bytes.size() / sizeof(Float32));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Float32));
  return out;
}

bool sameBits(Float32 a, Float32 b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Frames of `channels` that are silent but for `ramp` from the loopback
// offset on, compared bit for bit; the first few differences are reported.
void expectRampThroughTheLoopback(const Collector &c, const std::vector<Float32> &ramp, size_t channels,
                                  const char *what) {
  const size_t rampFrames = ramp.size() / channels;
  size_t mismatches = 0;
  for (size_t i = 0; i < c.want; ++i) {
    const size_t frame = i / channels;
    const Float32 expected = frame < kLoopbackOffset || frame >= kLoopbackOffset + rampFrames
                                 ? 0.0f
                                 : ramp[(frame - kLoopbackOffset) * channels + i % channels];
    if (!sameBits(c.input[i], expected) && mismatches++ < 5)
      ADD_FAILURE() << what << " " << frame << " channel " << i % channels << ": " << c.input[i];
  }
  EXPECT_EQ(mismatches, 0u);
}

// Counts cycles; writes `value(channel)` into every output channel.
struct Counter {
  std::atomic<int> cycles{0};
  std::atomic<long> locksHeld{0};
  Float32 (*value)(UInt32 channel) = nullptr;
};

OSStatus count(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *,
               AudioBufferList *out, const AudioTimeStamp *, void *data) {
  auto *c = static_cast<Counter *>(data);
  c->locksHeld += drivertest::LocksHeldByThisThread();
  if (c->value) {
    UInt32 first = 0;
    for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
      auto *o = static_cast<Float32 *>(out->mBuffers[b].mData);
      const UInt32 ch = out->mBuffers[b].mNumberChannels;
      const UInt32 frames = out->mBuffers[b].mDataByteSize / (ch * sizeof(Float32));
      for (UInt32 f = 0; f < frames; ++f)
        for (UInt32 k = 0; k < ch; ++k) o[f * ch + k] = c->value(first + k);
      first += ch;
    }
  }
  ++c->cycles;
  return 0;
}

void runCycles(AudioObjectID device, Counter &c, int cycles) {
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, count, &c, &id), 0);
  ASSERT_EQ(AudioDeviceStart(device, id), 0);
  while (c.cycles < cycles) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(AudioDeviceDestroyIOProcID(device, id), 0);
}

using ServerAggregates = ServerTest;

// The README's demo, as a test: `kq-audio multiout` creates the multi-output
// device in one run; in a later run a player declared for it plays whenever
// one of its members runs. An IOProc on the loopback device's input receives
// the played ramp bit for bit, 2 × (n + 48) frames into its run; the speakers'
// recording, when they run, carries channels 0 and 1 of it from its first frame.
TEST_F(ServerAggregates, AMultiOutputDevicesPlayerReachesTheLoopbackInputAndTheSpeakers) {
  constexpr UInt32 kChannels = 8, kRampFrames = 6000;
  std::vector<Float32> ramp(kRampFrames * kChannels);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<Float32>(i + 1) / 65536.0f;
  writeFile(dir / "ramp.f32", std::string(reinterpret_cast<const char *>(ramp.data()), ramp.size() * sizeof(Float32)));
  useJson(Json::parse(R"({"clock": "simulated",
      "devices": [{"id": 73, "uid": "BuiltInSpeakerDevice", "name": "Built-in Speakers", "output": [2],
                   "nominalRate": 48000, "rates": [48000], "record": "speakers.f32"},
                  {"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}],
      "players": [{"device": "Speakers + Ringfold", "signal": {"file": "ramp.f32", "channels": 8}}]})"));
  const ToolRun made =
      runTool(file.string(), R"(multiout "Speakers + Ringfold" BuiltInSpeakerDevice com.kovrane.ringfold.8ch)");
  ASSERT_EQ(made.status, 0) << made.out;
  simaudio::unloadSystem();  // this process now reads the file as a later run would

  Collector c;
  ASSERT_NO_FATAL_FAILURE(collectFrom(105, c, (kLoopbackOffset + kRampFrames + 1000) * kChannels, kChannels));
  EXPECT_FALSE(std::filesystem::exists(dir / "speakers.f32"));  // the speakers did not run
  for (size_t k = 0; k < c.inputTimes.size(); ++k)
    EXPECT_EQ(c.outputTimes[k] - c.inputTimes[k], Float64{kLoopbackOffset});
  expectRampThroughTheLoopback(c, ramp, kChannels, "loopback frame");
  EXPECT_EQ(c.locksHeld, 0);

  Counter speakers;
  runCycles(73, speakers, 14);  // 14 × 512 frames: past the end of the ramp
  const std::vector<Float32> recorded = floats(readFile(dir / "speakers.f32"));
  ASSERT_GE(recorded.size(), size_t{14} * kFrames * 2);
  size_t mismatches = 0;
  for (size_t i = 0; i < recorded.size(); ++i) {
    const size_t frame = i / 2;
    const Float32 expected = frame < kRampFrames ? ramp[frame * kChannels + i % 2] : 0.0f;
    if (!sameBits(recorded[i], expected) && mismatches++ < 5)
      ADD_FAILURE() << "speakers frame " << frame << " channel " << i % 2 << ": " << recorded[i];
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(speakers.locksHeld, 0);
}

Float32 channelValue(UInt32 channel) {
  return 0.125f * static_cast<Float32>(channel + 1);
}

// A client of a stacked aggregate starts every member (the driver counts a
// running client) and stops them with its last IOProc; each member plays the
// aggregate channels its map names: the speakers' map swaps the pair.
TEST_F(ServerAggregates, AStackedAggregateRunsItsMembersThroughTheirMaps) {
  useJson(Json::parse(R"({"clock": "simulated",
      "devices": [{"id": 73, "uid": "spk", "output": [2], "nominalRate": 48000, "rates": [48000], "record": "spk.f32"},
                  {"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}]})"));
  const AudioObjectID agg = createAggregate(R"({"uid": "multi", "name": "Multi", "stacked": 1, "subdevices": [
      {"uid": "spk", "output channel map": [1, 0]},
      {"uid": "com.kovrane.ringfold.8ch", "output channel map": [-1, -1, 0, 1, -1, -1, -1, 2]}]})");
  ASSERT_NE(agg, 0u);
  EXPECT_EQ(get<UInt32>(105, kAudioDevicePropertyDeviceIsRunning), 0u);

  Counter client;
  client.value = channelValue;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(agg, count, &client, &id), 0);
  ASSERT_EQ(AudioDeviceStart(agg, id), 0);
  EXPECT_EQ(get<UInt32>(105, kAudioDevicePropertyDeviceIsRunning), 1u);  // the driver's own count
  EXPECT_EQ(get<UInt32>(agg, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
  // One IO thread drives a device: a member's own run is refused meanwhile.
  Counter member;
  AudioDeviceIOProcID memberID = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(105, count, &member, &memberID), 0);
  EXPECT_EQ(AudioDeviceStart(105, memberID), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(get<UInt32>(105, kAudioDevicePropertyDeviceIsRunning), 1u);

  while (client.cycles < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(AudioDeviceDestroyIOProcID(agg, id), 0);
  EXPECT_EQ(get<UInt32>(105, kAudioDevicePropertyDeviceIsRunning), 0u);
  EXPECT_EQ(get<UInt32>(agg, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);
  EXPECT_EQ(client.locksHeld, 0);

  const std::vector<Float32> spk = floats(readFile(dir / "spk.f32"));
  ASSERT_GE(spk.size(), size_t{20} * kFrames * 2);
  // The client's output, swapped, for every cycle it ran; the device's cycles
  // between the client's removal and the stop carry silence.
  size_t played = 0, off = 0;
  while (played < spk.size() && sameBits(spk[played], channelValue(played % 2 == 0 ? 1 : 0))) ++played;
  for (size_t i = played; i < spk.size(); ++i) off += spk[i] != 0.0f;
  EXPECT_GE(played, size_t{20} * kFrames * 2);
  EXPECT_EQ(played % (kFrames * 2), 0u);
  EXPECT_EQ(off, 0u);

  // And the other way round: while a member runs on its own, the aggregate is refused.
  ASSERT_EQ(AudioDeviceStart(105, memberID), 0);
  AudioDeviceIOProcID refused = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(agg, count, &client, &refused), 0);
  EXPECT_EQ(AudioDeviceStart(agg, refused), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(agg, refused), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(105, memberID), 0);

  // Destroyed while running, it stops, and its members with it.
  Counter again;
  ASSERT_EQ(AudioDeviceCreateIOProcID(agg, count, &again, &id), 0);
  ASSERT_EQ(AudioDeviceStart(agg, id), 0);
  while (again.cycles < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(get<UInt32>(105, kAudioDevicePropertyDeviceIsRunning), 1u);
  ASSERT_EQ(AudioHardwareDestroyAggregateDevice(agg), 0);
  EXPECT_EQ(get<UInt32>(105, kAudioDevicePropertyDeviceIsRunning), 0u);
  const int after = again.cycles;
  EXPECT_EQ(AudioDeviceStop(agg, id), kAudioHardwareBadObjectError);
  EXPECT_EQ(again.cycles, after);  // no cycle after the destruction returned
}

// A player on a stacked aggregate, carried by the loopback device's own run:
// its map plays aggregate channels 0 and 1 on channels 3 and 4 and channel 2
// on channel 8, from frame 2 × (n + 48) of the run on.
TEST_F(ServerAggregates, APlayersChannelsReachAMemberThroughItsMap) {
  useJson(Json::parse(R"({"clock": "simulated",
      "devices": [{"id": 73, "uid": "spk", "output": [2], "nominalRate": 48000, "rates": [48000]},
                  {"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}],
      "players": [{"device": "multi", "signal": {"constant": [0.125, 0.25, 0.375, 0.5]}}]})"));
  ASSERT_NE(createAggregate(R"({"uid": "multi", "name": "Multi", "stacked": 1, "subdevices": [
      {"uid": "spk", "output channel map": [1, 0]},
      {"uid": "com.kovrane.ringfold.8ch", "output channel map": [-1, -1, 0, 1, -1, -1, -1, 2]}]})"),
            0u);
  Collector c;
  ASSERT_NO_FATAL_FAILURE(collectFrom(105, c, (kLoopbackOffset + 4 * kFrames) * 8, 8));
  const Float32 routed[8] = {0, 0, 0.125f, 0.25f, 0, 0, 0, 0.375f};
  size_t mismatches = 0;
  for (size_t i = 0; i < c.want; ++i) {
    const Float32 expected = i / 8 < kLoopbackOffset ? 0.0f : routed[i % 8];
    if (!sameBits(c.input[i], expected) && mismatches++ < 5)
      ADD_FAILURE() << "frame " << i / 8 << " channel " << i % 8 << ": " << c.input[i];
  }
  EXPECT_EQ(mismatches, 0u);
}

// Side by side: input streams member after member, each slice carrying its
// member's input, and the loopback's output slice coming back on its input
// slice 2 × (n + 48) frames later (the loopback is the clock, and the largest
// safety offset of the members is the driver's). What the client writes is a
// function of the output sample time, so every input frame is checkable.
Float32 atTime(Float64 sample, UInt32 channel) {
  return static_cast<Float32>((static_cast<UInt64>(sample) % 65536) * 8 + channel + 1) / 1048576.0f;
}

TEST_F(ServerAggregates, ASideBySideAggregateRoutesEachMembersSlice) {
  useJson(Json::parse(R"({"clock": "simulated",
      "devices": [{"id": 20, "uid": "micA", "input": [2], "nominalRate": 48000, "rates": [48000],
                   "signal": {"constant": [0.5, -0.25]}},
                  {"id": 105, "plugIn": "com.kovrane.ringfold.8ch"},
                  {"id": 30, "uid": "micB", "input": [1], "nominalRate": 48000, "rates": [48000],
                   "signal": {"constant": 0.75}}]})"));
  const AudioObjectID agg = createAggregate(R"({"uid": "side", "name": "Side", "clock": "com.kovrane.ringfold.8ch",
      "subdevices": [{"uid": "micA"}, {"uid": "com.kovrane.ringfold.8ch"}, {"uid": "micB"}]})");
  ASSERT_NE(agg, 0u);

  struct Seen {
    std::atomic<int> cycles{0};
    std::atomic<long> wrong{0}, looped{0}, locksHeld{0};
    std::atomic<bool> offsetKept{true};
    Float64 firstOutput = -1;
  } seen;
  Seen *const s = &seen;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &id, agg, nullptr,
                ^(const AudioTimeStamp *, const AudioBufferList *in, const AudioTimeStamp *inTime, AudioBufferList *out,
                  const AudioTimeStamp *outTime) {
                  s->locksHeld += drivertest::LocksHeldByThisThread();
                  if (s->firstOutput < 0) s->firstOutput = outTime->mSampleTime;
                  if (outTime->mSampleTime - inTime->mSampleTime != kLoopbackOffset) s->offsetKept = false;
                  if (in->mNumberBuffers != 3 || out->mNumberBuffers != 1) {
                    ++s->wrong;
                    return;
                  }
                  const UInt32 frames = in->mBuffers[0].mDataByteSize / (2 * sizeof(Float32));
                  const auto *a = static_cast<const Float32 *>(in->mBuffers[0].mData);
                  const auto *loop = static_cast<const Float32 *>(in->mBuffers[1].mData);
                  const auto *b = static_cast<const Float32 *>(in->mBuffers[2].mData);
                  auto *o = static_cast<Float32 *>(out->mBuffers[0].mData);
                  for (UInt32 f = 0; f < frames; ++f) {
                    // (the first cycle's input begins before the file devices' time 0, which is silent)
                    if (s->cycles > 0 && (a[2 * f] != 0.5f || a[2 * f + 1] != -0.25f || b[f] != 0.75f)) ++s->wrong;
                    const Float64 t = inTime->mSampleTime + f;
                    for (UInt32 c = 0; c < 8; ++c) {
                      const Float32 expected = t < s->firstOutput ? 0.0f : atTime(t, c);
                      if (loop[8 * f + c] != expected)
                        ++s->wrong;
                      else if (expected != 0.0f)
                        ++s->looped;
                      o[8 * f + c] = atTime(outTime->mSampleTime + f, c);
                    }
                  }
                  ++s->cycles;
                }),
            0);
  ASSERT_EQ(AudioDeviceStart(agg, id), 0);
  while (seen.cycles < 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(AudioDeviceDestroyIOProcID(agg, id), 0);
  EXPECT_EQ(seen.wrong, 0);
  EXPECT_TRUE(seen.offsetKept);
  EXPECT_GE(seen.looped, 30L * kFrames * 8);  // the loop closed after the first two cycles
  EXPECT_EQ(seen.locksHeld, 0);
}

// An aggregate none of whose members is present has nothing to run.
TEST_F(ServerAggregates, AnAggregateWithoutPresentMembersDoesNotStart) {
  useJson(Json::parse(R"({"clock": "simulated", "devices": [{"id": 20, "uid": "mic", "input": [1]}]})"));
  const AudioObjectID agg = createAggregate(R"({"uid": "empty", "name": "Empty", "subdevices": [{"uid": "gone"}]})");
  Counter c;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(agg, count, &c, &id), 0);
  EXPECT_EQ(AudioDeviceStart(agg, id), kAudioHardwareBadDeviceError);
  EXPECT_EQ(get<UInt32>(agg, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(agg, id), 0);
}

// What is played to the loopback device reaches every client of it: a player
// naming the device, or a multi-output device holding it, is heard through an
// input aggregate of the loopback device that runs it, 2 × (n + 48) frames in.
TEST_F(ServerAggregates, APlayerReachesAMemberThatAnotherAggregateRuns) {
  constexpr UInt32 kChannels = 8, kRampFrames = 3000;
  std::vector<Float32> ramp(kRampFrames * kChannels);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<Float32>(i + 1) / 65536.0f;
  writeFile(dir / "ramp.f32", std::string(reinterpret_cast<const char *>(ramp.data()), ramp.size() * sizeof(Float32)));
  for (const char *playedTo : {"Ringfold Audio 8ch", "Speakers + Ringfold"}) {
    SCOPED_TRACE(playedTo);
    Json machine = Json::parse(R"({"clock": "simulated",
        "devices": [{"id": 73, "uid": "spk", "output": [2], "nominalRate": 48000, "rates": [48000]},
                    {"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}]})");
    machine["players"] = Json::array({{{"device", playedTo}, {"signal", {{"file", "ramp.f32"}, {"channels", 8}}}}});
    useJson(machine);
    createAggregate(R"({"uid": "multi", "name": "Speakers + Ringfold", "stacked": 1,
        "subdevices": [{"uid": "spk"}, {"uid": "com.kovrane.ringfold.8ch"}]})");
    const AudioObjectID input = createAggregate(R"({"uid": "in", "name": "Loopback In",
        "subdevices": [{"uid": "com.kovrane.ringfold.8ch"}]})");
    Collector c;
    ASSERT_NO_FATAL_FAILURE(collectFrom(input, c, (kLoopbackOffset + kRampFrames + 500) * kChannels, kChannels));
    expectRampThroughTheLoopback(c, ramp, kChannels, "frame");
  }
}

// The same machine and the same calls on the simulated clock give the same
// bytes, run after run: a file device's signal and the loopback device side by
// side, each run starting from a clock that runs (as in a new process).
TEST_F(ServerAggregates, OnTheSimulatedClockARunIsRepeatable) {
  std::vector<std::vector<Float32>> runs;
  for (int run = 0; run < 3; ++run) {
    StandInHostClockUseReal();
    useJson(Json::parse(R"({"clock": "simulated",
        "devices": [{"id": 20, "uid": "mic", "input": [2], "nominalRate": 48000, "rates": [48000],
                     "signal": {"file": "ramp.f32", "channels": 2}},
                    {"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}]})"));
    std::vector<Float32> ramp(48000 * 2);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<Float32>(i + 1);
    writeFile(dir / "ramp.f32",
              std::string(reinterpret_cast<const char *>(ramp.data()), ramp.size() * sizeof(Float32)));
    // Between the members' starts time passes on a running clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(run * 3));
    const AudioObjectID agg = createAggregate(R"({"uid": "side", "name": "Side", "clock": "com.kovrane.ringfold.8ch",
        "subdevices": [{"uid": "mic"}, {"uid": "com.kovrane.ringfold.8ch"}]})");
    Collector c;
    ASSERT_NO_FATAL_FAILURE(collectFrom(agg, c, 20 * kFrames * 10, 10));
    c.input.resize(c.want);
    runs.push_back(c.input);
    const auto first = std::find_if(c.input.begin(), c.input.end(), [](Float32 v) { return v != 0.0f; });
    ASSERT_NE(first, c.input.end()) << "the file device's signal never came";
  }
  for (size_t run = 1; run < runs.size(); ++run) {
    size_t at = 0;
    while (at < runs[0].size() && sameBits(runs[0][at], runs[run][at])) ++at;
    EXPECT_EQ(at, runs[0].size()) << "run " << run << " differs from the first at frame " << at / 10 << ", channel "
                                  << at % 10;
  }
}

}  // namespace
}  // namespace servertest
