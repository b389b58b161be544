// capture streaming from running devices of the simulated audio server: the
// samples on standard output against what the file device's input signal
// gives, converted by the capture rule, byte for byte; the stop signals, a
// closed pipe, readers that read odd amounts or stop reading, a stop from a
// background job of a shell, and a device that goes away.
//
// A reader that doesn't read until the capture is stopped sees a prefix of
// the stream with no cycle lost: cycles go through a ring that drops whole
// cycles once full, and the pipe holds the first of them.
#include "capture_running.h"
#include "frame_counter.h"
#include "tool_process.h"

#include "store/SystemFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using simaudio::Json;
using simaudio::Signal;

constexpr std::int64_t kFrameCap = 8192;

// The input a file device hands its IOProcs in one cycle, as the system file
// describes it: one buffer per stream, or each stream's frames split into
// `split` buffers (the last takes the rest), the last of them without data on
// every `emptyEvery`-th cycle of the device.
struct Layout {
  std::vector<UInt32> streams;  // channels per input stream
  UInt32 split = 1;
  UInt32 emptyEvery = 0;
};

struct BufferView {
  UInt32 channels;
  UInt32 firstChannel;  // device channel of its channel 0
  UInt32 firstFrame;    // frame of the cycle its frame 0 holds
  UInt32 frames;
  bool present;
};

std::vector<BufferView> buffersOf(const Layout &layout, UInt32 n, bool lastEmpty) {
  std::vector<BufferView> buffers;
  UInt32 firstChannel = 0;
  for (UInt32 channels : layout.streams) {
    UInt32 done = 0;
    for (UInt32 k = 0; k < layout.split; ++k) {
      const UInt32 part = k + 1 == layout.split ? n - done : n / layout.split;
      const bool empty = lastEmpty && layout.split > 1 && k + 1 == layout.split;
      buffers.push_back({channels, firstChannel, done, empty ? 0 : part, !empty});
      done += part;
    }
    firstChannel += channels;
  }
  return buffers;
}

// What the stream carries for `cycles` cycles of n frames, the first of them
// at input sample time t0 and the device's cycle number phase + 1: the
// mapping of stream channels onto the buffers, the frame cap and the slots
// that a buffer without data leaves as they were.
struct Reference {
  Layout layout;
  Signal signal;
  Float64 rate = 48000;
  UInt32 n = 512;
  std::int64_t channels = 2;

  std::string stream(UInt64 t0, UInt32 phase, std::size_t cycles) const {
    std::vector<std::string> slots(static_cast<std::size_t>(channels * kFrameCap), std::string(2, '\0'));
    std::string out;
    for (std::size_t j = 0; j < cycles; ++j) {
      const UInt64 device = phase + j + 1;
      const bool lastEmpty = layout.emptyEvery > 0 && device % layout.emptyEvery == 0;
      const UInt64 t = t0 + j * n;
      const std::vector<BufferView> buffers = buffersOf(layout, n, lastEmpty);
      const std::int64_t frames = std::min<std::int64_t>(buffers[0].frames, kFrameCap);
      std::int64_t offset = 0;
      for (const BufferView &b : buffers) {
        if (b.present) {
          for (std::int64_t c = 0; c < b.channels && offset + c < channels; ++c) {
            for (std::int64_t f = 0; f < frames; ++f) {
              std::string &slot = slots[static_cast<std::size_t>(f * channels + offset + c)];
              slot.clear();
              const float value = f < b.frames ? signal.at(t + b.firstFrame + f, b.firstChannel + c, rate) : 0.0f;
              appendSample(slot, value);
            }
          }
        }
        offset += b.channels;
        if (offset >= channels) break;
      }
      for (std::int64_t i = 0; i < frames * channels; ++i) out += slots[static_cast<std::size_t>(i)];
    }
    return out;
  }

  std::size_t cycleBytes() const {
    return static_cast<std::size_t>(std::min<std::int64_t>(buffersOf(layout, n, false)[0].frames, kFrameCap) *
                                    channels * 2);
  }

  // The stream's first frame comes from the first cycle the IOProc saw, at a
  // sample time that depends on when the device's clock was anchored. Finds
  // the start (and cycle number) whose stream `observed` begins with; empty
  // when none within the first seconds does, with what went wrong.
  std::string explainMismatch(const std::string &observed) const {
    const std::size_t cycles = (observed.size() + cycleBytes() - 1) / cycleBytes();
    std::vector<UInt64> starts;
    // Stream channel 0 always comes from device channel 0 of the first buffer.
    for (UInt64 t0 = 0; t0 < 4 * 48000 && starts.size() < 8; ++t0) {
      bool same = true;
      for (UInt64 f = 0; f < 16 && same && (f * channels + 1) * 2 <= observed.size(); ++f) {
        std::string sample;
        appendSample(sample, signal.at(t0 + f, 0, rate));
        same = observed.compare(f * channels * 2, 2, sample) == 0;
      }
      if (same) starts.push_back(t0);
    }
    if (starts.empty()) return "no start time gives the first frames of channel 0";
    std::string first;
    for (UInt64 t0 : starts) {
      for (UInt32 phase = 0; phase < std::max<UInt32>(layout.emptyEvery, 1); ++phase) {
        const std::string expected = stream(t0, phase, cycles);
        if (expected.compare(0, observed.size(), observed) == 0) return "";
        if (first.empty()) {
          std::size_t at = 0;
          while (at < observed.size() && observed[at] == expected[at]) ++at;
          first = "from start " + std::to_string(t0) + ", cycle phase " + std::to_string(phase) +
                  ": bytes differ from offset " + std::to_string(at) + " (frame " + std::to_string(at / 2 / channels) +
                  ", channel " + std::to_string(at / 2 % channels) + ") of " + std::to_string(observed.size());
        }
      }
    }
    return first;
  }
};

Signal signalOf(const std::string &text) {
  Signal signal;
  const std::string problem = simaudio::parseSignal(Json::parse(text), "signal", ".", signal);
  EXPECT_EQ(problem, "");
  return signal;
}

std::string jsonList(const std::vector<UInt32> &values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
  return text + "]";
}

// Eight channels of sines that the conversion sees in every range: below full
// scale, at it, and beyond it (clamped).
const char *const kSines = R"({"sine": [{"frequency": 997, "amplitude": 0.9}, {"frequency": 2003},
    {"frequency": 50, "amplitude": 1.5}, {"frequency": 441, "amplitude": 0.001}, {"frequency": 12000, "amplitude": 0.5}]})";
const char *const kConstants = R"({"constant": [0.5, -0.25, 1.0, -1.0, 2.0, -2.0, 0.0, 0.125]})";

TEST(CaptureStream, SamplesAreWhatTheDevicesSignalGivesByTheRule) {
  const struct {
    const char *what;
    Layout layout;
    const char *signal;
    std::int64_t channels;   // wanted, and streamed
    UInt32 frames;           // asked for
    const char *extra = "";  // further members of the device
    UInt32 granted = 0;      // the cycle size the device keeps (0: as asked)
    std::int64_t headerRate = 48000;
    Float64 nominalRate = 48000;
  } cases[] = {
      {"constants, one buffer of 8 channels, 2 wanted", {{8}}, kConstants, 2, 512},
      {"constants beyond full scale, all 8 channels", {{8}}, kConstants, 8, 512},
      {"sines, one buffer of 8 channels, 2 wanted", {{8}}, kSines, 2, 512},
      {"sines, one buffer of 8 channels, all 8", {{8}}, kSines, 8, 256},
      {"sines, eight single-channel streams, 3 wanted", {{1, 1, 1, 1, 1, 1, 1, 1}}, kSines, 3, 512},
      {"sines, streams of 2, 2 and 4 channels, all 8", {{2, 2, 4}}, kSines, 8, 128},
      {"sines, two streams split in two, the second half without data every third cycle",
       {{2, 2}, 2, 3},
       kSines,
       3,
       512},
      {"sines, cycles of 10000 frames stream their first 8192",
       {{2}},
       kSines,
       2,
       10000,
       R"(, "bufferFrameSizeRange": [15, 10000])"},
      {"sines, a frame size the device refuses: it streams the size it keeps",
       {{8}},
       kSines,
       2,
       2048,
       R"(, "bufferFrameSize": 256, "bufferFrameSizeRange": [64, 1024])",
       256},
      {"sines, the rate read failing: the header says 0, the device still streams",
       {{8}},
       kSines,
       2,
       512,
       R"(, "fail": {"get:nsrt": "nope"})",
       0,
       0},
      {"sines at 44100 Hz", {{8}}, kSines, 2, 512, "", 0, 44100, 44100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const UInt32 granted = c.granted ? c.granted : c.frames;
    std::string device = R"({"id": 20, "uid": "mic", "name": "Test Input", "nominalRate": )" +
                         std::to_string(c.nominalRate) + R"(, "input": )" + jsonList(c.layout.streams) +
                         R"(, "signal": )" + c.signal + c.extra;
    if (c.layout.split > 1)
      device += R"(, "inputSplit": {"buffers": )" + std::to_string(c.layout.split) + R"(, "emptyEvery": )" +
                std::to_string(c.layout.emptyEvery) + "}";
    const auto system = writeSystemFile(dir, "system.json", R"({"clock": "simulated", "devices": [)" + device + "}]}");

    Reference reference{c.layout, signalOf(c.signal), c.nominalRate, granted, c.channels};
    RunningCapture capture({"mic", std::to_string(c.channels), std::to_string(c.frames)}, system, 1 << 20);
    const std::size_t enough = std::min<std::size_t>(16 * reference.cycleBytes(), capture.pipeCapacity());
    ASSERT_TRUE(capture.waitForUnread(enough));
    ASSERT_EQ(capture.stop(SIGTERM), 0);
    UInt32 streams = 0;
    for (UInt32 s : c.layout.streams) streams += s;
    EXPECT_EQ(capture.err, captureHeader(c.headerRate, c.channels, streams, granted));
    ASSERT_GE(capture.out.size(), enough);
    // The simulated clock runs the device as fast as it can: by the time the
    // stop arrives, a loaded machine's reader may have let the pipe and the
    // ring fill, and whole cycles drop after them. The first `enough` bytes
    // (at most the pipe's capacity) come before any drop.
    EXPECT_EQ(reference.explainMismatch(capture.out.substr(0, enough)), "");
  }
}

// One device, stopped by each signal while it streams and the test reads:
// status 0, nothing on standard error but the header, and nothing on standard
// output but whole frames of the stream (no trailer, no partial frame).
TEST(CaptureStream, StopSignalsEndWithStatusZeroAndNothingFurther) {
  ScratchDir dir;
  const auto system = writeSystemFile(dir, "system.json",
                                      std::string(R"({"clock": "simulated", "devices": [
        {"id": 20, "uid": "mic", "nominalRate": 48000, "input": [8], "signal": )") +
                                          kConstants + "}]}");
  std::string frame;
  appendSample(frame, 0.5f);
  appendSample(frame, -0.25f);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    RunningCapture capture({"mic", "2", "512"}, system);
    ASSERT_TRUE(capture.readAtLeast(8 * 2048));
    ASSERT_EQ(capture.stop(sig), 0);
    EXPECT_EQ(capture.err, captureHeader(48000, 2, 8, 512));
    ASSERT_EQ(capture.out.size() % 2048, 0u);
    std::size_t wrong = 0;
    for (std::size_t at = 0; at < capture.out.size(); at += frame.size())
      wrong += capture.out.compare(at, frame.size(), frame) != 0;
    EXPECT_EQ(wrong, 0u) << "of " << capture.out.size() / frame.size() << " frames";
  }
}

// The reader closes the pipe: the next cycle's write raises SIGPIPE, which
// ends the process with status 0.
TEST(CaptureStream, AReaderThatClosesThePipeEndsItWithStatusZero) {
  ScratchDir dir;
  const auto system = writeSystemFile(dir, "system.json",
                                      std::string(R"({"clock": "simulated", "devices": [
        {"id": 20, "uid": "mic", "nominalRate": 48000, "input": [2], "signal": )") +
                                          kSines + "}]}");
  RunningCapture capture({"mic", "2", "512"}, system);
  ASSERT_TRUE(capture.readAtLeast(4 * 2048));
  capture.closeOutput();
  EXPECT_EQ(capture.wait(), 0);
  EXPECT_EQ(capture.err, captureHeader(48000, 2, 2, 512));
}

const char *const kCounter = R"({"frameCounter": true})";

// The reader stops reading with the pipe full: the IO thread goes on (the
// device keeps recording its output, cycle after cycle) and the ring takes
// what the pipe can't; once the reader reads again, the cycles of the pause
// arrive, none lost (the ring holds 2 s). On the real clock, so that the
// recording grows at the device's rate.
TEST(CaptureStream, AReaderThatStopsReadingDoesNotStallTheIOThread) {
  ScratchDir dir;
  const auto system = writeSystemFile(dir, "system.json", std::string(R"({"devices": [
        {"id": 20, "uid": "mic", "nominalRate": 48000, "input": [2], "output": [2],
         "record": "played.f32", "signal": )") + kCounter + "}]}");
  const auto recorded = [&] {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(dir.path / "played.f32", ignored);
    return ignored ? std::uintmax_t{0} : size;
  };
  // A pipe of two pages, which holds four cycles of 512 frames of 2 channels
  // (the writer waits for room to write, which Linux reports while a page is free).
  RunningCapture capture({"mic", "2", "512"}, system, 8192);
  ASSERT_EQ(capture.pipeCapacity(), 8192);
  ASSERT_TRUE(capture.waitForUnread(4096));
  // Sixteen more cycles of the device's output (512 frames of 2 channels of
  // 32-bit floats each) while nothing is read.
  const std::uintmax_t before = recorded();
  const std::size_t held = capture.unread();
  const auto deadline = std::chrono::steady_clock::now() + kCaptureDeadline;
  while (recorded() < before + 16 * 4096 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(recorded(), before + 16 * 4096) << "the device stopped cycling while standard output was full";
  ASSERT_TRUE(capture.readAtLeast(held + 16 * 2048));  // the pipe's cycles and those of the pause
  ASSERT_EQ(capture.stop(SIGTERM), 0);
  EXPECT_EQ(capture.err, captureHeader(48000, 2, 2, 512));
  const CounterCheck check = checkFrameCounter(capture.out, 2, 512);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.gaps, 0u);
}

// Readers that take 1,000 or 7 bytes at a time, now and then after a pause,
// and once for as long as the device needs to overrun the ring: every frame
// arrives whole and in place, and what is lost is whole cycles.
TEST(CaptureStream, OddReadersSeeWholeFramesOrWholeCyclesMissing) {
  ScratchDir dir;
  // The device's recording of its (silent) output tells how far it has run.
  const auto system = writeSystemFile(dir, "system.json", std::string(R"({"clock": "simulated", "devices": [
        {"id": 20, "uid": "mic", "nominalRate": 48000, "input": [8], "output": [1], "record": "played.f32",
         "signal": )") + kCounter + "}]}");
  const auto recorded = [&] {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(dir.path / "played.f32", ignored);
    return ignored ? std::uintmax_t{0} : size;
  };
  // Gaps seen per cycle size, over every channel count. A gap of whole cycles
  // shows only where cycles are shorter than the counter's 4096 frames, and
  // not when the cycles lost add up to a multiple of 4096 frames: one run
  // can hide it, four can't all hide it but by a rare chance (1 in 4096 at
  // 512 frames a cycle).
  std::map<std::size_t, std::size_t> gaps;
  for (std::size_t channels : {1, 2, 6, 8}) {
    for (std::size_t frames : {64, 512, 4096}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(frames) + " frames");
      RunningCapture capture({"mic", std::to_string(channels), std::to_string(frames)}, system);
      // Past what the ring (2 s) and the pipe hold, so that the reader
      // gets to cycles from after the long pause.
      const std::size_t goal = (2 * 48000 + 16 * frames) * channels * 2 + 2 * 65536;
      for (std::size_t n = 0; capture.out.size() < goal; ++n) {
        ASSERT_TRUE(capture.readSome(n % 3 == 2 ? 7 : 1000));
        if (n == 40) {
          // 3.5 s of the device's frames (4 bytes each) without reading. The
          // recording reaches the file through a 64 KB buffer, so the file may
          // lag the device by a third of a second: the device still runs more
          // than 3 s, past what the ring (2 s) and the pipe hold.
          const std::uintmax_t from = recorded();
          const auto deadline = std::chrono::steady_clock::now() + kCaptureDeadline;
          while (recorded() < from + 7 * 48000 * 4 / 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (n % 16 == 15) {
          std::this_thread::sleep_for(std::chrono::microseconds(300 * (n / 16 % 7)));
        }
      }
      ASSERT_EQ(capture.stop(SIGTERM), 0);
      EXPECT_EQ(capture.err,
                captureHeader(48000, static_cast<std::int64_t>(channels), 8, static_cast<std::int64_t>(frames)));
      const CounterCheck check = checkFrameCounter(capture.out, channels, frames);
      EXPECT_EQ(check.problem, "");
      gaps[frames] += check.gaps;
    }
  }
  for (std::size_t frames : {64, 512})
    EXPECT_GT(gaps[frames], 0u) << "the long pauses lost no cycle of " << frames << " frames: the drops went untested";
}

// `kq-audio capture mic 2 512 > out &` in a non-interactive shell, which
// starts it with SIGINT ignored; the test sends the stop signal to it.
class ShellJob {
 public:
  ShellJob(const std::filesystem::path &system, const std::filesystem::path &out, const std::filesystem::path &err) {
    const std::string script = R"("$0" capture mic 2 512 >"$1" 2>"$2" & echo $!; wait $!; echo $?)";
    std::vector<std::string> argvText{"/bin/sh", "-c", script, KQ_AUDIO_PATH, out.string(), err.string()};
    std::vector<char *> argv;
    for (std::string &a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The thread sanitizer's runtime sleeps a second in a process's exit
    // (atexit_sleep_ms), which is not the tool's time to stop: none here.
    const std::string variable = "SIMAUDIO_SYSTEM_FILE=", tsan = "TSAN_OPTIONS=";
    const char *tsanOptions = std::getenv("TSAN_OPTIONS");
    std::vector<std::string> envText{variable + system.string(),
                                     tsan + (tsanOptions ? std::string(tsanOptions) + ":" : "") + "atexit_sleep_ms=0"};
    for (char **e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, variable.c_str(), variable.size()) != 0 && std::strncmp(*e, tsan.c_str(), tsan.size()) != 0)
        envText.emplace_back(*e);
    std::vector<char *> envp;
    for (std::string &e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (posix_spawn(&shell_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) shell_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    lines_ = fds[0];
    const std::optional<std::string> pid = line(kCaptureDeadline);
    if (pid) job_ = std::stoi(*pid);
  }
  ~ShellJob() {
    if (job_ > 0 && !ended_) kill(job_, SIGKILL);
    if (shell_ > 0) {
      kill(shell_, SIGKILL);
      waitpid(shell_, nullptr, 0);
    }
    if (lines_ >= 0) close(lines_);
  }
  pid_t job() const { return job_; }
  // The job's exit status as the shell reports it, or nothing within `limit`.
  std::optional<int> status(std::chrono::milliseconds limit) {
    const std::optional<std::string> text = line(limit);
    if (!text) return std::nullopt;
    ended_ = true;
    return std::stoi(*text);
  }

 private:
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{lines_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(lines_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  pid_t shell_ = -1;
  pid_t job_ = -1;
  int lines_ = -1;
  bool ended_ = false;
  std::string buffer_;
};

std::uintmax_t sizeOf(const std::filesystem::path &path) {
  std::error_code ignored;
  const std::uintmax_t size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

bool waitUntil(const std::function<bool()> &condition) {
  const auto deadline = std::chrono::steady_clock::now() + kCaptureDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A stop signal at any moment from the device lookup on, to a capture that a
// non-interactive shell started in the background (with SIGINT ignored) and
// whose standard output is a file: status 0, whole frames.
// On the real clock, so that the file grows at the device's rate.
TEST(CaptureStream, AStopFromABackgroundJobIsNeverLost) {
  const std::string device = std::string(R"({"devices": [
        {"id": 20, "uid": "mic", "nominalRate": 48000, "input": [8], "signal": )") +
                             kCounter + "}]}";
  enum class Moment { Lookup, Header, Streaming };
  const struct {
    const char *what;
    Moment moment;
  } moments[] = {
      {"while the device is looked up", Moment::Lookup},
      {"once the header line is out", Moment::Header},
      {"while it streams", Moment::Streaming},
  };
  for (const auto &m : moments) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(m.what) + ", " + strsignal(sig));
      ScratchDir dir;
      const auto out = dir.path / "out.raw", err = dir.path / "err.txt", system = dir.path / "system.json";
      const bool lookup = m.moment == Moment::Lookup;
      if (lookup) {
        // A plug-in of the file holds the lookup in the system's first load
        // until the test releases it (a FIFO as the file is refused at once).
        std::string held = device;
        held.insert(1, std::string("\"plugInFolder\": \"") + KQ_HOLD_PLUGIN_FOLDER + "\", ");
        writeSystemFile(dir, "system.json", held);
        setenv("RINGFOLD_TEST_HOLD_DIR", dir.path.c_str(), 1);
      } else {
        writeSystemFile(dir, "system.json", device);
      }
      ShellJob shell(system, out, err);
      unsetenv("RINGFOLD_TEST_HOLD_DIR");
      ASSERT_GT(shell.job(), 0);
      if (lookup) {
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir.path / "held"); }));
      } else if (m.moment == Moment::Header) {
        ASSERT_TRUE(waitUntil([&] { return sizeOf(err) > 0; }));
      } else {
        ASSERT_TRUE(waitUntil([&] { return sizeOf(out) >= 48 * 1024; }));
      }
      ASSERT_EQ(kill(shell.job(), sig), 0);
      if (lookup) std::ofstream(dir.path / "release").put(0);
      // A lost stop never ends the capture, which streams on; how soon a kept
      // one ends depends on the machine's load, so the wait is the deadline's.
      const std::optional<int> status = shell.status(kCaptureDeadline);
      ASSERT_TRUE(status) << "no end within " << kCaptureDeadline.count() << " s of the signal: the stop was lost";
      EXPECT_EQ(*status, 0);
      std::ifstream file(out, std::ios::binary);
      const std::string stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const CounterCheck check = checkFrameCounter(stream, 2, 512);
      EXPECT_EQ(check.problem, "");
      EXPECT_EQ(check.gaps, 0u);
      // A stop during the lookup ends the capture at the next step of set-up,
      // which is nearly always before the header line.
      // The holding plug-in makes no driver: the server skips it with its line.
      std::string errText = readFile(err);
      const std::string skipped =
          "simaudio: plug-in " + std::string(KQ_HOLD_PLUGIN_FOLDER) + "/HoldAudio.driver: the factory made nothing\n";
      if (lookup && errText.starts_with(skipped)) errText.erase(0, skipped.size());
      if (!lookup || errText != "") EXPECT_EQ(errText, captureHeader(48000, 2, 8, 512));
    }
  }
}

// The device goes away, or the audio service restarts, at a set point of the
// stream (the simulated clock makes it the same point every run): the stream
// up to there, one failure line, exit status 1.
TEST(CaptureStream, ADeviceThatGoesAwayEndsTheCaptureWithAFailure) {
  const struct {
    const char *what;
    const char *top;     // members of the system file
    const char *member;  // members of the device
    std::size_t cycles;  // of 512 frames, the event's cycle included
    const char *error;
  } cases[] = {
      {"device removed", "", R"(, "vanishAfterFrames": 48000)", 94, R"({"error":"device went away"})"},
      {"service restarted", R"("restartServiceAfterFrames": 20000, )", "", 40,
       R"({"error":"audio service restarted"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const auto system = writeSystemFile(dir, "system.json",
                                        std::string("{") + c.top + R"("clock": "simulated", "devices": [
            {"id": 20, "uid": "mic", "nominalRate": 48000, "input": [8], "signal": )" +
                                            kCounter + c.member + "}]}");
    RunningCapture capture({"mic", "2", "512"}, system, 1 << 20);
    EXPECT_EQ(capture.wait(), 1);
    EXPECT_EQ(capture.err, captureHeader(48000, 2, 8, 512) + c.error + "\n");
    EXPECT_EQ(capture.out.size(), c.cycles * 512 * 4);
    const CounterCheck check = checkFrameCounter(capture.out, 2, 512);
    EXPECT_EQ(check.problem, "");
    EXPECT_EQ(check.gaps, 0u);
  }
}

}  // namespace
