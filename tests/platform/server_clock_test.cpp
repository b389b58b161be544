// Clocks of the simulated machine: aggregates that stay exact on one clock,
// for many minutes of simulated time at every rate and buffer size, and
// devices whose clocks drift, resampled or slipping as docs/system-file.md
// ("Clocks") says. Through the public API (and the built tool), on the
// simulated clock; every frame is checked as it arrives, so nothing the runs
// produce is kept.
#include "store/CFBridge.h"
#include "server_test_support.h"

#include <CoreAudio/AudioHardware.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <ostream>
#include <string>

namespace servertest {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CLOCK_TESTS_SLOWED 1
#endif
#endif
#if defined(RINGFOLD_TESTS_UNDER_EMULATION)
#define CLOCK_TESTS_SLOWED 1
#endif

// Simulated minutes of each run. The sanitizer builds are unoptimized and
// instrument every frame's path, about 30 times slower, and a cross build's
// tests run under an emulator, about 10 times slower: there the exact runs
// check a quarter of a minute (still 10 to 44 of the driver's zero time stamp
// periods), the multi-output runs 4 minutes (one slip without drift
// compensation) and the line input 2 minutes.
#if defined(CLOCK_TESTS_SLOWED)
constexpr double kExactMinutes = 0.25;
constexpr double kMultiOutMinutes = 4;
constexpr double kLineMinutes = 2;
#else
constexpr double kExactMinutes = 10;
constexpr double kMultiOutMinutes = 60;
constexpr double kLineMinutes = 60;
#endif

constexpr UInt32 kSafety = 48;  // the driver's, each way

AudioObjectID createAggregate(const Json &composition) {
  AudioObjectID id = 0;
  CFPropertyListRef description = simaudio::makePropertyList(composition);
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(static_cast<CFDictionaryRef>(description), &id), 0);
  CFRelease(description);
  return id;
}

// Runs an IOProc on `device` that hands each cycle's input to `check.take`,
// which answers true once it has seen enough; returns then, with the IOProc
// destroyed.
template <class Check>
void runUntilDone(AudioObjectID device, Check &check) {
  struct Run {
    Check *check = nullptr;
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::condition_variable doneSignal;
  } run;
  run.check = &check;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(
                device,
                [](AudioObjectID, const AudioTimeStamp *, const AudioBufferList *in, const AudioTimeStamp *,
                   AudioBufferList *, const AudioTimeStamp *, void *data) -> OSStatus {
                  auto &r = *static_cast<Run *>(data);
                  if (!r.done && r.check->take(in)) {
                    std::lock_guard<std::mutex> lock(r.mutex);
                    r.done = true;
                    r.doneSignal.notify_all();
                  }
                  return 0;
                },
                &run, &id),
            0);
  ASSERT_EQ(AudioDeviceStart(device, id), 0);
  {
    std::unique_lock<std::mutex> lock(run.mutex);
    run.doneSignal.wait(lock, [&] { return run.done.load(); });
  }
  ASSERT_EQ(AudioDeviceDestroyIOProcID(device, id), 0);
}

// The frame-counter signal of the system file (docs/system-file.md).
Float32 counter(UInt64 frame, UInt32 channel) {
  return (static_cast<Float32>((frame % 4096) * 8 + channel % 8) + 0.5f) / 32767.0f;
}

bool sameBits(Float32 a, Float32 b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// An input aggregate of the loopback device (8 channels, the clock) and a
// line input (2 channels, a frame counter), with a frame counter played to
// one of three devices that reach the loopback device: the loopback
// stream frame s carries the played frame s − 2 × (n + 48) (silence before),
// the line slice the line's frame s + a constant fixed at the start (silence
// before its time 0). Counts every frame that breaks either.
struct ExactCheck {
  UInt64 want = 0;                   // stream frames to check
  UInt32 loopOffset = 0;             // 2 × (n + 48)
  UInt64 frames = 0;                 // stream frames seen
  std::optional<SInt64> lineOffset;  // line frame − stream frame, mod 4096
  UInt64 loopWrong = 0, lineWrong = 0, bufferWrong = 0;
  UInt64 firstLoopWrong = 0, firstLineWrong = 0;

  // True once `want` frames have passed.
  bool take(const AudioBufferList *in) {
    if (in->mNumberBuffers != 2 || in->mBuffers[0].mNumberChannels != 8 || in->mBuffers[1].mNumberChannels != 2) {
      ++bufferWrong;
      return bufferWrong > 100;
    }
    const auto *loop = static_cast<const Float32 *>(in->mBuffers[0].mData);
    const auto *line = static_cast<const Float32 *>(in->mBuffers[1].mData);
    const UInt32 n = in->mBuffers[1].mDataByteSize / (2 * sizeof(Float32));
    for (UInt32 f = 0; f < n; ++f, ++frames) {
      for (UInt32 c = 0; c < 8; ++c) {
        const Float32 expected = frames < loopOffset ? 0.0f : counter(frames - loopOffset, c);
        if (!sameBits(loop[8 * f + c], expected) && loopWrong++ == 0) firstLoopWrong = frames;
      }
      if (!lineOffset) {
        if (line[2 * f] == 0.0f && line[2 * f + 1] == 0.0f) continue;  // before the line's time 0
        const auto code = static_cast<SInt64>(line[2 * f] * 32767.0f);
        lineOffset = ((code / 8 - static_cast<SInt64>(frames % 4096)) % 4096 + 4096) % 4096;
      }
      const UInt64 lineFrame = frames + static_cast<UInt64>(*lineOffset);
      for (UInt32 c = 0; c < 2; ++c)
        if (!sameBits(line[2 * f + c], counter(lineFrame, c)) && lineWrong++ == 0) firstLineWrong = frames;
    }
    return frames >= want;
  }
};

struct ExactCase {
  Float64 rate;
  UInt32 frames;
  const char *playedTo;
};

void PrintTo(const ExactCase &c, std::ostream *os) {
  *os << c.rate << " Hz, " << c.frames << " frames, played to " << c.playedTo;
}

class ExactOnOneClock : public ServerTest, public ::testing::WithParamInterface<ExactCase> {};

// The three ways a player reaches the loopback member of the input aggregate,
// at each rate and buffer size: the loopback and the line input both exact,
// bit for bit, for minutes of simulated time (the driver's zero time stamps
// come every 65,536 frames; host times are whole ticks).
TEST_P(ExactOnOneClock, AnInputAggregateOfTheLoopbackAndALineInput) {
  const ExactCase k = GetParam();
  Json machine = Json::parse(R"({"clock": "simulated",
      "devices": [{"id": 73, "uid": "spk", "output": [2]},
                  {"id": 105, "plugIn": "com.kovrane.ringfold.8ch"},
                  {"id": 40, "uid": "line", "input": [2], "signal": {"frameCounter": true}}]})");
  for (Json &d : machine["devices"])
    if (d.contains("uid")) d["nominalRate"] = k.rate, d["rates"] = Json::array({k.rate});
  machine["players"] = Json::array({{{"device", k.playedTo}, {"signal", {{"frameCounter", true}}}}});
  useJson(machine);
  ASSERT_EQ(setRate(105, k.rate), 0);
  createAggregate(Json::parse(R"({"uid": "multi", "name": "Speakers + Ringfold", "stacked": 1,
      "subdevices": [{"uid": "spk"}, {"uid": "com.kovrane.ringfold.8ch"}]})"));
  // Drift compensation on: on one clock it changes nothing.
  const AudioObjectID input = createAggregate(Json::parse(R"({"uid": "in", "name": "Loopback + Line",
      "clock": "com.kovrane.ringfold.8ch",
      "subdevices": [{"uid": "com.kovrane.ringfold.8ch"}, {"uid": "line", "drift": 1}]})"));
  ASSERT_NE(input, 0u);
  ASSERT_EQ(set<UInt32>(input, kAudioDevicePropertyBufferFrameSize, k.frames), 0);

  ExactCheck check;
  check.want = static_cast<UInt64>(k.rate * 60 * kExactMinutes);
  check.loopOffset = 2 * (k.frames + kSafety);
  ASSERT_NO_FATAL_FAILURE(runUntilDone(input, check));
  EXPECT_EQ(check.bufferWrong, 0u);
  EXPECT_TRUE(check.lineOffset.has_value()) << "the line input never came";
  EXPECT_EQ(check.loopWrong, 0u) << "first at stream frame " << check.firstLoopWrong;
  EXPECT_EQ(check.lineWrong, 0u) << "first at stream frame " << check.firstLineWrong;
  EXPECT_GE(check.frames, check.want);
}

std::vector<ExactCase> exactCases() {
  std::vector<ExactCase> cases;
  const std::pair<Float64, UInt32> clocks[] = {{48000, 512},  {44100, 512}, {96000, 512},
                                               {192000, 512}, {48000, 64},  {48000, 4096}};
  for (const auto &[rate, frames] : clocks)
    for (const char *playedTo : {"Speakers + Ringfold", "Ringfold Audio 8ch", "Loopback + Line"})
      cases.push_back({rate, frames, playedTo});
  return cases;
}

std::string exactName(const ::testing::TestParamInfo<ExactCase> &info) {
  std::string played = info.param.playedTo[0] == 'S'   ? "MultiOutput"
                       : info.param.playedTo[0] == 'R' ? "Loopback"
                                                       : "Aggregate";
  return std::to_string(static_cast<int>(info.param.rate)) + "Hz" + std::to_string(info.param.frames) +
         "Frames_PlayedTo" + played;
}

INSTANTIATE_TEST_SUITE_P(Clocks, ExactOnOneClock, ::testing::ValuesIn(exactCases()), exactName);

// One channel of a captured sine of known frequency. From frame `from` on
// (past the start, which begins in silence), the first `fitFrames` frames fit
// its amplitude and phase by least squares; every frame after is compared
// with the fitted sine (the largest difference), and every frame whose second
// difference passes twice the sine's own largest is a jump (jumps within 8
// frames of each other are one event).
struct SineWatch {
  Float64 omega = 0;  // radians per captured frame
  Float64 amplitude = 0;
  UInt64 from = 0, fitFrames = 48000;

  UInt64 frame = 0;
  Float64 sss = 0, ssc = 0, scc = 0, sys = 0, syc = 0;  // the fit's sums
  std::optional<std::pair<Float64, Float64>> fit;       // sine and cosine weights
  Float64 largestDifference = 0;
  UInt64 jumpSamples = 0;
  std::vector<UInt64> events;  // first frame of each
  Float32 before = 0, beforeThat = 0;

  void take(Float32 y) {
    const UInt64 at = frame++;
    if (at >= from + 2) {
      const Float64 second = std::fabs(static_cast<Float64>(y) - 2.0 * before + beforeThat);
      if (second > 2 * amplitude * omega * omega) {
        ++jumpSamples;
        if (events.empty() || at > events.back() + 8) events.push_back(at);
      }
    }
    beforeThat = before;
    before = y;
    if (at < from) return;
    const Float64 sn = std::sin(omega * static_cast<Float64>(at)), cs = std::cos(omega * static_cast<Float64>(at));
    if (!fit) {
      sss += sn * sn, ssc += sn * cs, scc += cs * cs, sys += y * sn, syc += y * cs;
      if (at + 1 < from + fitFrames) return;
      const Float64 det = sss * scc - ssc * ssc;
      fit = std::make_pair((sys * scc - syc * ssc) / det, (syc * sss - sys * ssc) / det);
      return;
    }
    largestDifference = std::max(largestDifference, std::fabs(y - (fit->first * sn + fit->second * cs)));
  }
  Float64 fittedAmplitude() const { return fit ? std::hypot(fit->first, fit->second) : 0.0; }
};

// Hands `watches[k]` channel `channels[k]` of input buffer `buffer` until
// `want` frames have passed.
struct Watching {
  UInt32 buffer = 0;
  std::vector<UInt32> channels;
  std::vector<SineWatch> *watches = nullptr;
  UInt64 want = 0, seen = 0;

  bool take(const AudioBufferList *in) {
    if (buffer >= in->mNumberBuffers) return false;
    const AudioBuffer &b = in->mBuffers[buffer];
    const auto *samples = static_cast<const Float32 *>(b.mData);
    const UInt32 frames = b.mDataByteSize / (b.mNumberChannels * sizeof(Float32));
    for (UInt32 f = 0; samples && f < frames; ++f)
      for (size_t k = 0; k < channels.size(); ++k) (*watches)[k].take(samples[f * b.mNumberChannels + channels[k]]);
    seen += frames;
    return seen >= want;
  }
};

constexpr Float64 kRate = 48000, kTone = 1000, kLevel = 0.5;
constexpr UInt32 kFrames = 512, kLoopbackOffset = 2 * (kFrames + kSafety);  // 1120
constexpr UInt32 kLead = 1536;                                              // a resampled member's delay (ClockLink.h)

// A speaker 50 ppm fast as the main device of a multi-output device with the
// loopback device; a client plays a sine to the multi-output device; a
// recording of the loopback device runs for an hour (channel 0 carries the
// sine; the other channels silence, which is cheaper to make). With --drift the
// loopback member is resampled to the speaker's clock: one clean sine, its
// frequency 50 ppm high, the whole hour. Without it the loopback slips: the
// speaker's clock gains a chunk of 512 frames every 512 / (512 × 50e-6) =
// 20,000 cycles (213.3 s), and each time a chunk of the sine is dropped.
class MultiOutputDrift : public ServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MultiOutputDrift, ARecordingFromTheLoopbackDevice) {
  const bool drift = GetParam();
  useJson(Json::parse(R"({"clock": "simulated",
      "devices": [{"id": 73, "uid": "spk", "output": [2], "nominalRate": 48000, "rates": [48000], "clockPPM": 50},
                  {"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}],
      "players": [{"device": "Speakers + Ringfold",
                   "signal": {"sine": [{"frequency": 1000, "amplitude": 0.5}, {"frequency": 0, "amplitude": 0}]}}]})"));
  const ToolRun made = runTool(file.string(), std::string("multiout ") + (drift ? "--drift " : "") +
                                                  "\"Speakers + Ringfold\" spk com.kovrane.ringfold.8ch");
  ASSERT_EQ(made.status, 0) << made.out;
  simaudio::unloadSystem();  // this process now reads the file as a later run would

  const Float64 playerFrames = 1.00005;  // the player's frames per loopback frame
  std::vector<SineWatch> watches(1);
  watches[0].omega = 2 * std::numbers::pi * kTone * playerFrames / kRate;
  watches[0].amplitude = kLevel;
  // Past the silence before the player's first frame arrives (and, resampled,
  // the resampler's lead and its first 0.1 s).
  watches[0].from = kLoopbackOffset + (drift ? kLead + 4800 : 0);
  Watching w;
  w.buffer = 0;
  w.channels = {0};
  w.watches = &watches;
  w.want = static_cast<UInt64>(kRate * 60 * kMultiOutMinutes);
  ASSERT_NO_FATAL_FAILURE(runUntilDone(105, w));
  const SineWatch &s = watches[0];
  std::printf(
      "multiout%s, %.0f simulated minutes: largest difference from the fitted sine %.3g (amplitude %.6f), "
      "%llu jumping samples in %zu events\n",
      drift ? " --drift" : "", kMultiOutMinutes, s.largestDifference, s.fittedAmplitude(),
      static_cast<unsigned long long>(s.jumpSamples), s.events.size());
  if (drift) {
    EXPECT_EQ(s.jumpSamples, 0u);
    EXPECT_LT(s.largestDifference, 1e-5);  // -94 dB against the sine's amplitude
    EXPECT_NEAR(s.fittedAmplitude(), kLevel, 1e-4);
    return;
  }
  // Slip k comes in the cycle in which the speaker's clock has gained k
  // chunks: the loopback's stream frame 1120 + 512 × (20,000 k − 1), give or
  // take a cycle.
  const auto cycles = static_cast<UInt64>(kRate * 60 * kMultiOutMinutes / kFrames);
  const UInt64 predicted = cycles / 20000;
  ASSERT_EQ(s.events.size(), predicted);
  for (UInt64 k = 1; k <= predicted; ++k) {
    const SInt64 expected = kLoopbackOffset + kFrames * (20000 * k - 1);
    EXPECT_NEAR(static_cast<double>(s.events[k - 1]), static_cast<double>(expected), kFrames) << "slip " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, MultiOutputDrift, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &info) {
  return info.param ? std::string("WithDrift") : std::string("WithoutDrift");
});

// An input aggregate of the loopback device (the clock) and a line input
// whose clock is 30 ppm slow, drift compensation on for the line: both line
// channels one clean sine for an hour, their frequency 30 ppm low on the
// aggregate's timeline.
using ServerClocks = ServerTest;

TEST_F(ServerClocks, AnInputAggregateResamplesALineInputThirtyPPMSlow) {
  useJson(Json::parse(R"({"clock": "simulated",
      "devices": [{"id": 105, "plugIn": "com.kovrane.ringfold.8ch"},
                  {"id": 40, "uid": "line", "input": [2], "nominalRate": 48000, "rates": [48000], "clockPPM": -30,
                   "signal": {"sine": [{"frequency": 1000, "amplitude": 0.5}, {"frequency": 250, "amplitude": 0.25}]}}]})"));
  ASSERT_EQ(setRate(105, kRate), 0);
  const AudioObjectID input = createAggregate(Json::parse(R"({"uid": "in", "name": "Loopback + Line",
      "clock": "com.kovrane.ringfold.8ch",
      "subdevices": [{"uid": "com.kovrane.ringfold.8ch"}, {"uid": "line", "drift": 1}]})"));
  ASSERT_NE(input, 0u);
  const Float64 lineFrames = (1 - 30e-6);  // the line's frames per aggregate frame
  std::vector<SineWatch> watches(2);
  for (int c = 0; c < 2; ++c) {
    watches[c].omega = 2 * std::numbers::pi * (c == 0 ? kTone : 250.0) * lineFrames / kRate;
    watches[c].amplitude = c == 0 ? kLevel : 0.25;
    watches[c].from = kLead + 48000;  // past the resampler's lead and the line's start (a second)
  }
  Watching w;
  w.buffer = 1;
  w.channels = {0, 1};
  w.watches = &watches;
  w.want = static_cast<UInt64>(kRate * 60 * kLineMinutes);
  ASSERT_NO_FATAL_FAILURE(runUntilDone(input, w));
  for (int c = 0; c < 2; ++c) {
    const SineWatch &s = watches[c];
    std::printf(
        "line channel %d, %.0f simulated minutes: largest difference from the fitted sine %.3g "
        "(amplitude %.6f), %llu jumping samples\n",
        c, kLineMinutes, s.largestDifference, s.fittedAmplitude(), static_cast<unsigned long long>(s.jumpSamples));
    EXPECT_EQ(s.jumpSamples, 0u) << "channel " << c;
    EXPECT_LT(s.largestDifference, 1e-5) << "channel " << c;
    EXPECT_NEAR(s.fittedAmplitude(), s.amplitude, 1e-4) << "channel " << c;
  }
}

// A running multi-output device whose clock is the loopback device's (the
// host's) with a speaker 1000 ppm fast as its other member, a sine played to
// it for a simulated minute; the speaker's recording holds what it received.
// With drift compensation the speaker gets the sine resampled to its clock:
// clean, its frequency 1000 ppm low in its frames. Without it the speaker
// slips: its clock gains a chunk of 512 frames every 1000 cycles, and each
// time the chunk is played twice.
class RunningMultiOutputDrift : public ServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RunningMultiOutputDrift, TheFastSpeakersRecording) {
  const bool drift = GetParam();
  useJson(Json::parse(R"({"clock": "simulated",
      "devices": [{"id": 105, "plugIn": "com.kovrane.ringfold.8ch"},
                  {"id": 73, "uid": "spk", "output": [2], "nominalRate": 48000, "rates": [48000], "clockPPM": 1000,
                   "record": "spk.f32"}],
      "players": [{"device": "Long", "signal": {"sine": {"frequency": 1000, "amplitude": 0.5}}}]})"));
  ASSERT_EQ(setRate(105, kRate), 0);
  Json composition = Json::parse(R"({"uid": "long", "name": "Long", "stacked": 1,
      "subdevices": [{"uid": "com.kovrane.ringfold.8ch"}, {"uid": "spk", "output channel map": [0, 1]}]})");
  composition["subdevices"][1]["drift"] = drift ? 1 : 0;
  const AudioObjectID multi = createAggregate(composition);
  ASSERT_NE(multi, 0u);
  constexpr UInt64 kCycles = 48000 * 60 / kFrames;  // a simulated minute
  struct Cycles {
    UInt64 count = 0;
    bool take(const AudioBufferList *) { return ++count >= kCycles; }
  } cycles;
  ASSERT_NO_FATAL_FAILURE(runUntilDone(multi, cycles));

  const std::string bytes = audiotest::readFile(dir / "spk.f32");
  std::vector<Float32> recorded(bytes.size() / sizeof(Float32));
  std::memcpy(recorded.data(), bytes.data(), recorded.size() * sizeof(Float32));
  ASSERT_GE(recorded.size(), 2 * kCycles * kFrames);
  SineWatch s;
  s.omega = 2 * std::numbers::pi * kTone / 1.001 / kRate;
  s.amplitude = kLevel;
  s.from = drift ? kLead + 4800 : 0;
  for (size_t f = 0; f < recorded.size() / 2; ++f) s.take(recorded[2 * f]);
  std::printf(
      "running multi-output, speaker 1000 ppm fast%s: largest difference from the fitted sine %.3g, "
      "%llu jumping samples in %zu events\n",
      drift ? ", drift compensation" : "", s.largestDifference, static_cast<unsigned long long>(s.jumpSamples),
      s.events.size());
  if (drift) {
    EXPECT_EQ(s.jumpSamples, 0u);
    EXPECT_LT(s.largestDifference, 1e-5);
    return;
  }
  // Slip k: the chunk of cycle 1000 k played twice; with the k − 1 copies
  // before it, the copy is at frame 512 × (1000 k + k).
  ASSERT_EQ(s.events.size(), kCycles / 1000);
  for (UInt64 k = 1; k <= s.events.size(); ++k) {
    const UInt64 at = s.events[k - 1];
    EXPECT_NEAR(static_cast<double>(at), static_cast<double>(kFrames * (1000 * k + k)), kFrames) << "slip " << k;
    // The copy starts where the chunk before it started: the same frames again.
    const UInt64 chunk = at - (at % kFrames == 0 ? 0 : at % kFrames);
    if (chunk >= kFrames && chunk + kFrames <= recorded.size() / 2)
      EXPECT_EQ(std::memcmp(&recorded[2 * (chunk - kFrames)], &recorded[2 * chunk], 2 * kFrames * sizeof(Float32)), 0)
          << "slip " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, RunningMultiOutputDrift, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("WithDrift") : std::string("WithoutDrift");
                         });

}  // namespace
}  // namespace servertest
