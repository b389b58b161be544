// capture's end whatever standard output does: a reader that stops reading a
// socket or a pipe (frames wider than PIPE_BUF too) never holds back a stop
// or the device's end; a file that can take no more (a full file system, a
// file-size limit) ends the capture with whole frames and the error line; and
// a wide stream keeps its ring within the memory bound.
#include "capture_running.h"
#include "frame_counter.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How long a capture may take to end once told to: it writes what its ring
// holds for half a second, and a frame it had begun for a quarter more; the
// rest is room for a busy machine and the sanitizers.
constexpr std::chrono::seconds kEndBound{4};

const std::string kDeviceGone = "{\"error\":\"device went away\"}\n";
const std::string kCannotWrite = "{\"error\":\"cannot write standard output\"}\n";

// A system file with one device "mic" of `channels` input channels that
// streams the frame counter on the simulated clock; `extra` adds members.
std::filesystem::path counterDevice(const ScratchDir &dir, std::int64_t channels, const std::string &extra = "") {
  return writeSystemFile(
      dir, "system.json",
      R"({"clock": "simulated", "devices": [{"id": 20, "uid": "mic", "nominalRate": 48000, "input": [)" +
          std::to_string(channels) + R"(], "signal": {"frameCounter": true})" + extra + "}]}");
}

// Standard output a socket or a pipe whose reader reads the first few cycles,
// then nothing more: each stop signal, and the device going away, ends the
// capture within the bound, with its status and line, and what the reader
// finds afterwards is whole frames of the stream. Frames wider than PIPE_BUF
// go into a pipe in pieces; that reader reads nothing before it stops, so the
// pipe fills where it holds whole frames (on Linux each piece takes a page of
// its own, a frame two), as a frame the reader leaves half-read can't be
// completed within the bound.
TEST(CaptureOutput, AReaderThatStopsReadingHoldsBackNoEnd) {
  const struct {
    const char *what;
    CaptureOutput output;
    std::int64_t channels;
    std::int64_t frames;
    std::size_t read;    // what the reader reads before it stops (at least)
    const char *vanish;  // when the device goes away: far beyond what the output holds
  } outputs[] = {
      {"socket, 1 channel", CaptureOutput::socket, 1, 512, 4096, "65536"},
      {"socket, 2 channels", CaptureOutput::socket, 2, 512, 4096, "65536"},
      {"socket, 6 channels", CaptureOutput::socket, 6, 512, 8192, "65536"},
      {"socket, 8 channels", CaptureOutput::socket, 8, 512, 8192, "65536"},
      {"pipe, 2,100 channels (frames wider than PIPE_BUF)", CaptureOutput::pipe, 2100, 64, 0, "256"},
  };
  const struct {
    const char *what;
    int signal;  // 0: the device goes away instead
  } ends[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"device gone", 0}};
  for (const auto &o : outputs) {
    for (const auto &e : ends) {
      SCOPED_TRACE(std::string(o.what) + ", " + e.what);
      ScratchDir dir;
      const std::string vanish = e.signal == 0 ? std::string(R"(, "vanishAfterFrames": )") + o.vanish : "";
      const auto system = counterDevice(dir, std::max<std::int64_t>(o.channels, 8), vanish);
      RunningCapture capture({"mic", std::to_string(o.channels), std::to_string(o.frames)}, system, o.output);
      ASSERT_TRUE(capture.waitForHeader());
      const std::string header = captureHeader(48000, o.channels, std::max<std::int64_t>(o.channels, 8), o.frames);
      // The device runs: its ring exists and the first cycles are out.
      ASSERT_TRUE(capture.waitForUnread(1));
      Clock::time_point from = Clock::now();
      if (e.signal != 0) {
        // Reads a little, then stops; once the output holds more than a
        // write takes, the writer waits on the reader.
        if (o.read != 0) ASSERT_TRUE(capture.readAtLeast(o.read));
        ASSERT_TRUE(capture.waitForUnread(16384));
        from = Clock::now();
        capture.signal(e.signal);
      }
      const std::optional<int> status = capture.wait();
      const auto took = Clock::now() - from;
      ASSERT_TRUE(status);
      EXPECT_LT(took, kEndBound);
      EXPECT_EQ(*status, e.signal != 0 ? 0 : 1);
      EXPECT_EQ(capture.err, e.signal != 0 ? header : header + kDeviceGone);
      const CounterCheck check =
          checkFrameCounter(capture.out, static_cast<std::size_t>(o.channels), static_cast<std::size_t>(o.frames));
      EXPECT_EQ(check.problem, "");
      EXPECT_GE(check.frames, 1u);
    }
  }
}

// Standard output a terminal whose other side reads nothing: poll reports
// room that a write may not find, so a write can wait after all; the capture
// still ends within the bound after a stop signal, with status 0. (A frame
// the terminal took part of stays cut: its reader stopped in the middle.)
TEST(CaptureOutput, ATerminalThatHoldsItsOutputHoldsBackNoStop) {
  ScratchDir dir;
  for (std::int64_t channels : {2, 8}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    RunningCapture capture({"mic", std::to_string(channels), "512"}, counterDevice(dir, 8), CaptureOutput::terminal);
    ASSERT_TRUE(capture.waitForHeader());
    ASSERT_TRUE(capture.waitForUnread(2048));  // of the 4,095 bytes its line discipline holds
    const auto from = Clock::now();
    const std::optional<int> status = capture.stop(SIGTERM);
    EXPECT_LT(Clock::now() - from, kEndBound);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(capture.err, captureHeader(48000, channels, 8, 512));
  }
}

// A mounted tmpfs of `bytes`, unmounted when the value goes away.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path &at, std::size_t bytes) : at_(at) {
    std::filesystem::create_directory(at_);
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem &) = delete;
  SmallFileSystem &operator=(const SmallFileSystem &) = delete;
  bool mounted() const { return mounted_; }
  const std::string &why() const { return why_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
};

struct FileRun {
  std::optional<int> status;  // nothing: it didn't end in time (and was killed)
  std::string err;
  std::string out;  // the file, once the capture ended
};

// `kq-audio capture <operands>` with standard output the file `out`, under a
// file-size limit of `limit` bytes (0: none), until it ends by itself.
FileRun captureToFile(const std::vector<std::string> &operands, const std::filesystem::path &system,
                      const std::filesystem::path &out, rlim_t limit) {
  FileRun run;
  const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errPipe[2];
  if (file < 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "open: " << std::strerror(errno);
    return run;
  }
  std::vector<std::string> arguments{"capture"};
  arguments.insert(arguments.end(), operands.begin(), operands.end());
  // The child starts with the limit: set here for the spawn alone.
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  if (limit != 0) {
    const rlimit lower{limit, before.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0) << std::strerror(errno);
  }
  pid_t pid = -1;
  const int spawned = spawnTool(arguments, system, file, errPipe[1], &pid);
  if (limit != 0) setrlimit(RLIMIT_FSIZE, &before);
  close(file);
  close(errPipe[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "spawn: " << std::strerror(spawned);
    close(errPipe[0]);
    return run;
  }
  // Standard error ends when the process does; then it is reaped.
  const auto deadline = Clock::now() + kCaptureDeadline;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{errPipe[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(errPipe[0], chunk, sizeof chunk);
    if (n <= 0) break;
    run.err.append(chunk, static_cast<std::size_t>(n));
  }
  close(errPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "capture did not end in time";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = readFile(out);
  return run;
}

// Standard output a file that can take no more: under a file-size limit
// (which would raise SIGXFSZ), and on a file system that fills up. The
// capture ends with status 1 and the error line, and the file holds whole
// frames of the stream, cut back to the last one that fit. 6 channels: frames
// of 12 bytes, which 1 MiB doesn't hold a whole number of.
TEST(CaptureOutput, AFileThatTakesNoMoreEndsWithWholeFrames) {
  constexpr std::size_t kBytes = std::size_t{1} << 20;
  constexpr std::size_t kFrameBytes = 12;
  const std::string header = captureHeader(48000, 6, 8, 512);
  {
    SCOPED_TRACE("a file-size limit");
    ScratchDir dir;
    const FileRun run = captureToFile({"mic", "6", "512"}, counterDevice(dir, 8), dir.path / "out.raw", kBytes);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, header + kCannotWrite);
    EXPECT_EQ(run.out.size(), kBytes / kFrameBytes * kFrameBytes);
    EXPECT_EQ(checkFrameCounter(run.out, 6, 512).problem, "");
  }
  {
    SCOPED_TRACE("a full file system");
    ScratchDir dir;
    SmallFileSystem small(dir.path / "small", kBytes);
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << small.why() << ")";
    const FileRun run = captureToFile({"mic", "6", "512"}, counterDevice(dir, 8), dir.path / "small" / "out.raw", 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, header + kCannotWrite);
    // Filled: within a page and a frame of the whole file system.
    EXPECT_GT(run.out.size() + 4096 + kFrameBytes, kBytes);
    EXPECT_EQ(checkFrameCounter(run.out, 6, 512).problem, "");
  }
}

// The most resident memory a process has had, from /proc (0 when unknown).
std::size_t peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// A 4,096-channel stream at 48 kHz, whose 2 s would take 786 MiB: the ring
// holds 64 MiB, and the process's peak stays within that, one cycle's
// sample buffer and what the process needs besides.
TEST(CaptureOutput, AWideStreamKeepsItsRingWithinTheBound) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // Its runtime keeps shadow memory several times what the process touches.
  GTEST_SKIP() << "the thread sanitizer's shadow memory; the plain and address-sanitizer builds measure this";
#endif
#endif
  ScratchDir dir;
  constexpr std::size_t kChannels = 4096, kFrames = 512;
  constexpr std::size_t kRingBound = std::size_t{64} << 20;
  constexpr std::size_t kCycle = kChannels * kFrames * 2;
  // The rest of the process: the simulated server and its device's buffers
  // (4 bytes a sample), the libraries, and the sanitizers' bookkeeping.
  constexpr std::size_t kBesides = std::size_t{96} << 20;
  RunningCapture capture({"mic", std::to_string(kChannels), std::to_string(kFrames)}, counterDevice(dir, kChannels),
                         1 << 20);
  ASSERT_TRUE(capture.readAtLeast(2 * kCycle));  // the ring exists and cycles pass through it
  const std::size_t peak = peakResident(capture.pid());
  ASSERT_EQ(capture.stop(SIGTERM), 0);
  ASSERT_GT(peak, 0u);
  EXPECT_LT(peak, kRingBound + kCycle + kBesides) << "peak resident " << (peak >> 20) << " MiB";
}

}  // namespace
