/*
 * Runs kq-audio (or any program) as a child process with its standard output on a pipe, a socket
 * pair or a pseudo-terminal and its standard error on a pipe, then lets tests read both streams
 * against kCaptureDeadline, send signals and collect the exit status. Every constructor goes
 * through start, which opens the descriptors and spawns the program. The read methods append to
 * the public out and err strings, and wait reaps the child before draining both streams to their
 * end. A child not yet reaped is killed and reaped by the destructor. appendSample and
 * captureHeader build the sample bytes and header line a test expects.
 */
#include "capture_running.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Reads until end of file or an error other than EINTR. While a writer still holds the other end
// this blocks, so it is only called once the child has been reaped.
void readToEnd(int fd, std::string &into) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// kq-audio's arguments for a capture with these operands.
std::vector<std::string> withCapture(const std::vector<std::string> &operands) {
  std::vector<std::string> arguments{"capture"};
  arguments.insert(arguments.end(), operands.begin(), operands.end());
  return arguments;
}

}  // namespace

RunningCapture::RunningCapture(const std::vector<std::string> &operands, const std::filesystem::path &systemFile,
                               int pipeBytes) {
  start(KQ_AUDIO_PATH, withCapture(operands), systemFile, CaptureOutput::pipe, pipeBytes);
}

RunningCapture::RunningCapture(const std::vector<std::string> &operands, const std::filesystem::path &systemFile,
                               CaptureOutput output) {
  start(KQ_AUDIO_PATH, withCapture(operands), systemFile, output, 0);
}

// Spawns any program with its own arguments, not only a capture, always with a plain pipe for
// standard output.
RunningCapture::RunningCapture(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                               const std::filesystem::path &systemFile, int pipeBytes) {
  start(program, arguments, systemFile, CaptureOutput::pipe, pipeBytes);
}

void RunningCapture::start(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                           const std::filesystem::path &systemFile, CaptureOutput output, int pipeBytes) {
  int outPipe[2], errPipe[2];
  int made = -1;
  if (output == CaptureOutput::socket) {
    made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, outPipe);
  } else if (output == CaptureOutput::terminal) {
    // The master end is what the test reads. The slave end becomes the child's standard output and
    // is set raw, so the terminal's line handling does not alter the sample bytes. made stays -1
    // if any step fails.
    outPipe[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (outPipe[0] >= 0 && grantpt(outPipe[0]) == 0 && unlockpt(outPipe[0]) == 0) {
      outPipe[1] = open(ptsname(outPipe[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios raw{};
      if (outPipe[1] >= 0 && tcgetattr(outPipe[1], &raw) == 0) {
        cfmakeraw(&raw);
        made = tcsetattr(outPipe[1], TCSANOW, &raw);
      }
    }
  } else {
    made = pipe2(outPipe, O_CLOEXEC);
  }
  // Any failure returns before spawning, so there is no child to wait for.
  if (made != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // capacity_ is only set for a plain pipe. The kernel may round a requested size up, so the size
  // read back is what the pipe really holds.
  if (output == CaptureOutput::pipe) {
    if (pipeBytes > 0) fcntl(outPipe[0], F_SETPIPE_SZ, pipeBytes);
    capacity_ = fcntl(outPipe[0], F_GETPIPE_SZ);
  }
  const int spawned = spawnProgram(program, arguments, systemFile, outPipe[1], errPipe[1], &pid_);
  // The child's ends must be closed here, or the test would hold a writer open and its reads would
  // never see end of file after the child exits.
  close(outPipe[1]);
  close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
  // spawned is an errno value. pid_ = -1 makes wait return nullopt and keeps the destructor from
  // killing anything.
  if (spawned != 0) {
    ADD_FAILURE() << "spawn " << program << ": " << std::strerror(spawned);
    pid_ = -1;
  }
}

RunningCapture::~RunningCapture() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

// Reads standard error until it holds a newline, since the first line is the header. A read of 0
// bytes means the process closed standard error before writing it.
bool RunningCapture::waitForHeader() {
  const auto deadline = Clock::now() + kCaptureDeadline;
  char chunk[4096];
  while (err.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "no header line in time";
      return false;
    }
    pollfd p{err_, POLLIN, 0};
    // A poll timeout or interruption just loops, with the time left computed again.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(err_, chunk, sizeof chunk);
    if (n == 0) {
      ADD_FAILURE() << "capture ended before its header line: " << err;
      return false;
    }
    if (n > 0) err.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// FIONREAD counts the bytes queued on out_ without taking them. The result is 0 for a closed
// output or a failed ioctl.
std::size_t RunningCapture::unread() const {
  int bytes = 0;
  if (out_ < 0 || ioctl(out_, FIONREAD, &bytes) != 0) return 0;
  return static_cast<std::size_t>(bytes);
}

// Leaves the bytes in the stream, for example to let it fill. Any nonzero waitpid result, an error
// included, counts as an early end and marks the child reaped, so the destructor will not kill it.
bool RunningCapture::waitForUnread(std::size_t bytes) {
  const auto deadline = Clock::now() + kCaptureDeadline;
  while (unread() < bytes) {
    int status = 0;
    if (!reaped_ && waitpid(pid_, &status, WNOHANG) != 0) {
      reaped_ = true;
      ADD_FAILURE() << "capture ended early, status " << status;
      return unread() >= bytes;
    }
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "only " << unread() << " of " << bytes << " bytes arrived in time";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool RunningCapture::readAtLeast(std::size_t bytes) {
  // The goal is counted from what out already holds, so every call demands that many more bytes:
  // with 4096 in out and bytes 2048, it reads until out holds 6144.
  const std::size_t goal = out.size() + bytes;
  const auto deadline = Clock::now() + kCaptureDeadline;
  char chunk[65536];
  while (out.size() < goal) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "only " << out.size() << " of " << goal << " bytes arrived in time";
      return false;
    }
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n == 0) {
      ADD_FAILURE() << "standard output ended after " << out.size() << " bytes";
      return false;
    }
    if (n > 0) out.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Returns after the first read that yields data, which takes at most `most` bytes.
bool RunningCapture::readSome(std::size_t most) {
  const auto deadline = Clock::now() + kCaptureDeadline;
  std::string chunk(most, '\0');
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "nothing more arrived in time after " << out.size() << " bytes";
      return false;
    }
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(out_, chunk.data(), most);
    if (n == 0) {
      ADD_FAILURE() << "standard output ended after " << out.size() << " bytes";
      return false;
    }
    if (n > 0) {
      out.append(chunk, 0, static_cast<std::size_t>(n));
      return true;
    }
  }
}

// Asks only for what FIONREAD reports, so it does not block on a stream the child is still
// writing.
void RunningCapture::readAvailable() {
  for (std::size_t n = unread(); n > 0; n = unread()) {
    std::string chunk(n, '\0');
    const ssize_t got = read(out_, chunk.data(), n);
    if (got <= 0) return;
    out.append(chunk, 0, static_cast<std::size_t>(got));
  }
}

// For a pipe, the child's next write then meets a stream with no reader.
void RunningCapture::closeOutput() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

void RunningCapture::signal(int sig) {
  EXPECT_EQ(kill(pid_, sig), 0) << std::strerror(errno);
}

std::optional<int> RunningCapture::stop(int sig) {
  signal(sig);
  return wait();
}

// Polls with WNOHANG every millisecond instead of blocking, so the deadline applies.
std::optional<int> RunningCapture::wait() {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + kCaptureDeadline;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "capture did not end in time";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reaped_ = true;
  // The process is gone: both pipes now end after what it wrote.
  if (out_ >= 0) readToEnd(out_, out);
  readToEnd(err_, err);
  // A death by signal is reported as 128 plus the signal number: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Produces the two bytes expected for one float sample. It scales the sample by 32767, turns NaN
// into 0, clamps to 32767 and -32768, truncates toward zero and writes the result low byte first.
// For example, 0.25 gives 8191.75 and then 8191, written 0xFF 0x1F; -0.5 gives -16383.5 and then
// -16383 (0xC001), written 0x01 0xC0.
void appendSample(std::string &stream, float sample) {
  const float x = sample * 32767.0f;
  std::int32_t value = 0;
  if (x != x) {
    value = 0;
  } else if (x > 32767.0f) {
    value = 32767;
  } else {
    value = static_cast<std::int32_t>(std::trunc(std::max(x, -32768.0f)));
  }
  const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
  stream += static_cast<char>(bits & 0xFF);
  stream += static_cast<char>(bits >> 8);
}

std::string captureHeader(std::int64_t rate, std::int64_t channels, std::int64_t deviceChannels, std::int64_t frames) {
  return "{\"rate\":" + std::to_string(rate) + ",\"channels\":" + std::to_string(channels) +
         ",\"deviceChannels\":" + std::to_string(deviceChannels) + ",\"frames\":" + std::to_string(frames) + "}\n";
}
