// The loopback end to end, through the built tool and the hosted driver bundle,
// one process per command as on a real machine: `multiout` puts the speakers
// and "Ringfold Audio 8ch" into a stacked aggregate, a player plays a known
// signal into that aggregate, `capture` on the loopback device streams what was
// played, converted by the capture rule, and `remove` leaves the system file as
// it was.
//
// A player that names an aggregate plays, in a process where the aggregate
// itself doesn't run, through each running member, routed by that member's
// output channel map. The loopback device hands back the frame played for
// sample time T as input for sample time T; with a buffer of n frames and the
// driver's safety offset of 48 frames each way, the frame played in the
// device's first cycle arrives 2 × (n + 48) frames into what the capture's
// IOProc receives: 1120 frames at n = 512.
#include "capture_running.h"
#include "tool_process.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr const char *kLoopbackUID = "com.kovrane.ringfold.8ch";
constexpr std::size_t kChannels = 8;
constexpr std::size_t kPlayedFrames = 6000;

// Interleaved 8-channel frames that the conversion sees in every range:
// a spread over [-2, 2) in steps of 1/32768, with the edge cases among them.
std::vector<float> playedFrames() {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float special[] = {0.0f,
                           1.0f,
                           -1.0f,
                           0.5f,
                           -0.5f,
                           2.0f,
                           -2.0f,
                           kInf,
                           -kInf,
                           std::numeric_limits<float>::quiet_NaN(),
                           -32768.0f / 32767.0f,
                           std::nextafter(-32768.0f / 32767.0f, 0.0f),
                           1.0f / 32767.0f,
                           std::nextafter(1.0f / 32767.0f, 0.0f)};
  std::vector<float> frames(kPlayedFrames * kChannels);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i % 97 == 0) {
      frames[i] = special[(i / 97) % std::size(special)];
    } else {
      frames[i] = static_cast<float>(static_cast<long>((i * 7919) % 131072) - 65536) / 32768.0f;
    }
  }
  return frames;
}

// Written as the simulated server writes its files back (two-space indent), so
// that "as it was" can be compared byte for byte.
std::string systemFile() {
  return nlohmann::ordered_json::parse(std::string(R"({
  "plugInFolder": ")") + KQ_PLUGIN_FOLDER +
                                       R"(",
  "clock": "simulated",
  "devices": [
    {"id": 73, "uid": "BuiltInSpeakerDevice", "name": "Built-in Speakers", "transport": "bltn", "output": [2],
     "nominalRate": 48000.0, "rates": [44100, 48000, 88200, 96000]},
    {"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}
  ],
  "players": [{"device": "Speakers + Ringfold", "signal": {"file": "played.f32", "channels": 8}}]
})")
             .dump(2) +
         "\n";
}

TEST(CaptureLoopback, CaptureOfTheLoopbackDeviceStreamsWhatIsPlayedToTheMultiOutputDevice) {
  ScratchDir dir;
  const std::vector<float> played = playedFrames();
  {
    std::ofstream file(dir.path / "played.f32", std::ios::binary);
    file.write(reinterpret_cast<const char *>(played.data()), static_cast<std::streamsize>(played.size() * 4));
  }
  const auto system = writeSystemFile(dir, "system.json", systemFile());
  // The first run loads the driver, which may store its settings: the machine
  // as it is before the aggregate is made.
  const ToolRun listed = runTool({"list"}, system);
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_NE(listed.out.find("\"Ringfold Audio 8ch\""), std::string::npos) << listed.out;
  const std::string before = readFile(system);

  const ToolRun made = runTool({"multiout", "Speakers + Ringfold", "BuiltInSpeakerDevice", kLoopbackUID}, system);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const auto answer = nlohmann::json::parse(made.out);
  const std::string uid = answer.value("uid", "");
  ASSERT_EQ(uid.rfind("com.kovrane.ringfold.loopback.", 0), 0u) << made.out;

  constexpr std::size_t kOffset = 2 * (512 + 48);
  for (std::size_t wanted : {kChannels, std::size_t{2}}) {
    SCOPED_TRACE(std::to_string(wanted) + " channels");
    RunningCapture capture({"Ringfold Audio 8ch", std::to_string(wanted), "512"}, system, 1 << 20);
    // Every played frame, and a few cycles of silence after them; nothing
    // is read before the capture stops, so no cycle is dropped.
    const std::size_t frames = kOffset + kPlayedFrames + 4 * 512;
    ASSERT_TRUE(capture.waitForUnread(frames * wanted * 2));
    ASSERT_EQ(capture.stop(SIGTERM), 0);
    EXPECT_EQ(capture.err, captureHeader(48000, static_cast<std::int64_t>(wanted), kChannels, 512));
    ASSERT_GE(capture.out.size(), frames * wanted * 2);

    std::string expected;
    for (std::size_t f = 0; f < capture.out.size() / (wanted * 2); ++f)
      for (std::size_t c = 0; c < wanted; ++c)
        appendSample(expected,
                     f < kOffset || f >= kOffset + kPlayedFrames ? 0.0f : played[(f - kOffset) * kChannels + c]);
    const std::string &out = capture.out;
    std::size_t at = 0;
    while (at < expected.size() && out[at] == expected[at]) ++at;
    EXPECT_EQ(at, expected.size()) << "first difference at frame " << at / 2 / wanted << ", channel " << at / 2 % wanted
                                   << " of " << expected.size() / 2 / wanted;
  }

  const ToolRun removed = runTool({"remove", uid}, system);
  EXPECT_EQ(removed.out, "{\"ok\":true}\n");
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(readFile(system), before);
}

}  // namespace
