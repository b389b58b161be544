// Clocks of the simulated machine: aggregates that stay exact on one clock,
// for many minutes of simulated time at every rate and buffer size. Through
// the public API, on the simulated clock; every frame is checked as it
// arrives, so nothing the runs produce is kept.
#include "CFBridge.h"
#include "server_test_support.h"

#include <CoreAudio/AudioHardware.h>

#include <cstring>
#include <string>

namespace servertest {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CLOCK_TESTS_SANITIZED 1
#endif
#endif

// Simulated minutes of each run: 10 in the plain build; the sanitizer builds
// run every frame through instrumented code, so they check 2 minutes.
#if defined(CLOCK_TESTS_SANITIZED)
constexpr double kExactMinutes = 2;
#else
constexpr double kExactMinutes = 10;
#endif

constexpr UInt32 kSafety = 48;  // the driver's, each way

AudioObjectID createAggregate(const Json &composition) {
  AudioObjectID id = 0;
  CFPropertyListRef description = simaudio::makePropertyList(composition);
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(static_cast<CFDictionaryRef>(description), &id), 0);
  CFRelease(description);
  return id;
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
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::condition_variable doneSignal;

  void take(const AudioBufferList *in) {
    if (done) return;
    if (in->mNumberBuffers != 2 || in->mBuffers[0].mNumberChannels != 8 || in->mBuffers[1].mNumberChannels != 2) {
      ++bufferWrong;
      return;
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
    if (frames >= want) {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      doneSignal.notify_all();
    }
  }
};

struct ExactCase {
  Float64 rate;
  UInt32 frames;
  const char *playedTo;
};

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
  ASSERT_EQ(set<Float64>(105, kAudioDevicePropertyNominalSampleRate, k.rate), 0);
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
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(
                input,
                [](AudioObjectID, const AudioTimeStamp *, const AudioBufferList *in, const AudioTimeStamp *,
                   AudioBufferList *, const AudioTimeStamp *, void *data) -> OSStatus {
                  static_cast<ExactCheck *>(data)->take(in);
                  return 0;
                },
                &check, &id),
            0);
  ASSERT_EQ(AudioDeviceStart(input, id), 0);
  {
    std::unique_lock<std::mutex> lock(check.mutex);
    check.doneSignal.wait(lock, [&] { return check.done.load(); });
  }
  ASSERT_EQ(AudioDeviceDestroyIOProcID(input, id), 0);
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

}  // namespace
}  // namespace servertest
