// simaudio-play, run as a process: what it plays reaches the device's output
// frame for frame (a file device records its output), channel c of the
// signal on output channel c across the device's streams, silence after the
// frames asked for; its end when the device goes away or the service
// restarts; and its argument failures.
#include "../tool/frame_counter.h"
#include "../tool/server_stop.h"
#include "../tool/tool_process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace {

// The recording interleaves all three channels of each frame, so sample i is frame i / 3, channel
// i % 3.
constexpr std::size_t kOutputChannels = 3;  // streams of 2 and 1

// top goes right after the opening brace, before "clock", so it must end with a comma; extra goes
// inside the speaker device after its "record" entry, so it must start with one. The microphone
// has inputs only, which the no-outputs failure case relies on.
std::string speakers(const std::string &extra = "", const std::string &top = "") {
  return R"({)" + top + R"("clock": "simulated", "devices": [
    {"id": 20, "uid": "spk", "name": "Speakers", "nominalRate": 48000, "output": [2, 1], "record": "out.f32")" +
         extra + R"(},
    {"id": 30, "uid": "mic", "name": "Microphone", "nominalRate": 48000, "input": [2]}]})";
}

// Only whole floats are kept: 14 bytes give 3 samples and the 2 trailing bytes are ignored; memcpy
// avoids reading chars through a float pointer.
std::vector<float> recording(const ScratchDir &dir) {
  const std::string bytes = readFile(dir.path / "out.f32");
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Wraps raw memory in a string so that writeSystemFile can store binary data.
void writeBytes(const ScratchDir &dir, const std::string &name, const void *data, std::size_t size) {
  const std::string text(static_cast<const char *>(data), size);
  writeSystemFile(dir, name, text);
}

TEST(Player, PlaysTheSignalIntoTheDeviceAndThenSilence) {
  ScratchDir dir;
  // Raw files: 3 channels of floats, 600 frames; 2 channels of 16-bit integers, 500 frames.
  std::vector<float> floats(600 * 3);
  // A ramp from -0.5 up to just under 0.5 with period 977, which 3 does not divide, so the
  // channels of a frame differ.
  for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i % 977) / 977.0f - 0.5f;
  writeBytes(dir, "ramp.f32", floats.data(), floats.size() * sizeof(float));
  std::vector<std::int16_t> integers(500 * 2);
  // The first five samples cover the 16-bit extremes and the values next to zero; the rest wrap,
  // e.g. for i = 5, 655 - 40000 keeps its low 16 bits as 26191.
  const std::int16_t edges[] = {-32768, 32767, 0, 1, -1};
  for (std::size_t i = 0; i < integers.size(); ++i)
    integers[i] = i < std::size(edges) ? edges[i] : static_cast<std::int16_t>(i * 131 - 40000);
  // Bytes are written low then high whatever the host order, so -32768 becomes 0x00, 0x80.
  std::string littleEndian;
  for (std::int16_t v : integers) {
    littleEndian += static_cast<char>(static_cast<std::uint16_t>(v) & 0xFF);
    littleEndian += static_cast<char>(static_cast<std::uint16_t>(v) >> 8);
  }
  writeSystemFile(dir, "voice.s16", littleEndian);

  // expected gives the wanted sample for each frame below the case's frame count; tolerance 0
  // demands exact values, and only the sine, computed here in double, allows 1e-6.
  const struct {
    const char *what;
    std::vector<std::string> signal;
    std::size_t frames;
    std::function<float(std::size_t frame, std::size_t channel)> expected;
    float tolerance;
  } cases[] = {
      {"the frame counter",
       {R"({"frameCounter": true})"},
       1000,
       [](std::size_t f, std::size_t c) { return frameCounterSample(f, static_cast<unsigned>(c)); },
       0.0f},
      {"a constant per channel, the last repeating",
       {R"({"constant": [0.5, -0.25]})"},
       700,
       [](std::size_t, std::size_t c) { return c == 0 ? 0.5f : -0.25f; },
       0.0f},
      {"a sine",
       {R"({"sine": {"frequency": 440, "amplitude": 0.25}})"},
       1500,
       [](std::size_t f, std::size_t) {
         return static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(f) / 48000.0));
       },
       1e-6f},
      // Longer than the file: silence after its end.
      {"a file of floats",
       {"--f32", (dir.path / "ramp.f32").string(), "3"},
       1000,
       [&](std::size_t f, std::size_t c) { return f < 600 ? floats[f * 3 + c] : 0.0f; },
       0.0f},
      {"a file of 16-bit samples, fewer channels than the device",
       {"--s16", (dir.path / "voice.s16").string(), "2"},
       800,
       [&](std::size_t f, std::size_t c) {
         // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0; output
         // channel 2 has no source channel and stays silent.
         return f < 500 && c < 2 ? static_cast<float>(integers[f * 2 + c]) / 32768.0f : 0.0f;
       },
       0.0f},
  };
  // Each case uses its own scratch directory and system file, so no recording from an earlier case
  // is read.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A machine of its own: a new server, whose device records from its first start.
    ScratchDir machine;
    const auto system = writeSystemFile(machine, "system.json", speakers());
    ServerStop stop(system);
    // The arguments are the device UID, the frame count, then the signal's words: one JSON text,
    // or a format flag with a path and a channel count.
    std::vector<std::string> arguments{"spk", std::to_string(c.frames)};
    arguments.insert(arguments.end(), c.signal.begin(), c.signal.end());
    const ToolRun run = runProgram(SIMAUDIO_PLAY_PATH, arguments, system);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(run.status, 0);
    const std::vector<float> played = recording(machine);
    // The recording may run past the frames asked for; the loop below requires those extra samples
    // to be silence.
    ASSERT_GE(played.size(), c.frames * kOutputChannels) << "the device ran for the frames asked for";
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < played.size(); ++i) {
      const std::size_t frame = i / kOutputChannels, channel = i % kOutputChannels;
      const float want = frame < c.frames ? c.expected(frame, channel) : 0.0f;
      // The post-increment reports only while wrong was 0 to 4, so at most five failures are
      // printed, yet wrong still counts every bad sample.
      if (std::fabs(played[i] - want) > c.tolerance && wrong++ < 5)
        ADD_FAILURE() << "frame " << frame << ", channel " << channel << ": " << played[i] << ", not " << want;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// 100000000 frames keep the player running until the configured event at 4096 frames, so the
// recording must hold exactly 4096 × 3 = 12288 samples and the exit status must be 1.
TEST(Player, EndsWhenTheDeviceGoesAwayOrTheServiceRestarts) {
  const struct {
    const char *what;
    std::string system;
    const char *line;
  } cases[] = {
      {"device removed", speakers(R"(, "vanishAfterFrames": 4096)"), "simaudio-play: the device went away\n"},
      {"service restarted", speakers("", R"("restartServiceAfterFrames": 4096, )"),
       "simaudio-play: the audio service restarted\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const auto system = writeSystemFile(dir, "system.json", c.system);
    ServerStop stop(system);
    const ToolRun run = runProgram(SIMAUDIO_PLAY_PATH, {"spk", "100000000", R"({"constant": 0.5})"}, system);
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(recording(dir).size(), 4096 * kOutputChannels) << "played up to the event";
  }
}

// Status 2 marks usage and argument-format failures, and 1 marks failures found while running: an
// unknown device, a device without outputs, an unreadable file. The out-of-range frame count must
// be rejected with the same message as 0 and -5.
TEST(Player, ArgumentFailures) {
  ScratchDir dir;
  const auto system = writeSystemFile(dir, "system.json", speakers());
  ServerStop stop(system);
  const std::string sig = R"({"constant": 0.5})";
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string firstLine;  // of standard error
  } cases[] = {
      {{}, 2, "usage: simaudio-play <device> <frames> <signal>"},
      {{"spk", "10"}, 2, "usage: simaudio-play <device> <frames> <signal>"},
      {{"spk", "0", sig}, 2, R"(simaudio-play: frames: expected a whole number from 1, not "0")"},
      {{"spk", "-5", sig}, 2, R"(simaudio-play: frames: expected a whole number from 1, not "-5")"},
      {{"spk", "18446744073709551616", sig},
       2,
       R"(simaudio-play: frames: expected a whole number from 1, not "18446744073709551616")"},
      {{"spk", "10", R"({"sine": 1})"}, 2, R"(simaudio-play: signal.sine: expected {"frequency": Hz, "amplitude": a})"},
      {{"spk", "10", "--f16", "x", "2"}, 2, "usage: simaudio-play <device> <frames> <signal>"},
      {{"spk", "10", "--s16", "x", "0"},
       2,
       R"(simaudio-play: channels: expected a whole number from 1 to 4096, not "0")"},
      {{"nope", "10", sig}, 1, R"(simaudio-play: no device has the UID or name "nope")"},
      {{"Microphone", "10", sig}, 1, "simaudio-play: the device has no outputs"},
      {{"spk", "10", "--f32", (dir.path / "absent.f32").string(), "2"},
       1,
       "simaudio-play: " + (dir.path / "absent.f32").string() + ": cannot read: No such file or directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(describe(c.arguments));
    const ToolRun run = runProgram(SIMAUDIO_PLAY_PATH, c.arguments, system);
    EXPECT_EQ(run.status, c.status);
    // Only the first line of standard error is compared; with no newline, find returns npos and
    // substr keeps the whole text.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.firstLine);
    EXPECT_EQ(run.out, "");
  }
  // A JSON text that doesn't parse is a usage failure that says so.
  const ToolRun broken = runProgram(SIMAUDIO_PLAY_PATH, {"spk", "10", "{"}, system);
  EXPECT_EQ(broken.status, 2);
  // rfind from position 0 is a prefix test, so the parser's own message after the prefix is not
  // pinned.
  EXPECT_EQ(broken.err.rfind("simaudio-play: signal: ", 0), 0u) << broken.err;
}

}  // namespace
