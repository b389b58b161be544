// kq-audio capture running as a child process on the simulated audio server:
// its standard output and error are pipes the test reads; every wait is
// bounded by a deadline, and a child still running at the end is killed.
#ifndef KQ_AUDIO_TESTS_CAPTURE_RUNNING_H
#define KQ_AUDIO_TESTS_CAPTURE_RUNNING_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Long enough for the sanitizer builds on a busy machine; a wait that runs out
// fails the test instead of hanging it.
inline constexpr std::chrono::seconds kCaptureDeadline{60};

// What standard output is: a pipe, a connected stream socket (what sshd
// gives a command that runs without a terminal), or a terminal in raw mode
// (the test reads its other side).
enum class CaptureOutput { pipe, socket, terminal };

class RunningCapture {
 public:
  // Starts `kq-audio capture <operands>` against `systemFile`. A non-zero
  // `pipeBytes` sets the capacity of the standard-output pipe (F_SETPIPE_SZ).
  RunningCapture(const std::vector<std::string> &operands, const std::filesystem::path &systemFile, int pipeBytes = 0);
  RunningCapture(const std::vector<std::string> &operands, const std::filesystem::path &systemFile,
                 CaptureOutput output);
  // Another program of the simulated machine, with its whole argument list
  // (after the program path) and standard output a pipe.
  RunningCapture(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                 const std::filesystem::path &systemFile, int pipeBytes);
  ~RunningCapture();
  RunningCapture(const RunningCapture &) = delete;
  RunningCapture &operator=(const RunningCapture &) = delete;

  pid_t pid() const { return pid_; }
  int pipeCapacity() const { return capacity_; }

  // True once the header line is on standard error (added to `err`): the
  // stop handlers come before it; false if the process ended first or time ran out.
  bool waitForHeader();
  // True once at least `bytes` are waiting unread on standard output.
  bool waitForUnread(std::size_t bytes);
  // Bytes waiting unread on standard output.
  std::size_t unread() const;
  // Reads standard output until `bytes` more have arrived (false on timeout or end).
  bool readAtLeast(std::size_t bytes);
  // One read of at most `most` bytes from standard output, waiting for
  // them if need be (false on timeout or end).
  bool readSome(std::size_t most);
  // Reads what standard output holds now, without waiting.
  void readAvailable();
  // Closes the reading end of standard output.
  void closeOutput();
  // Sends `sig` to the process.
  void signal(int sig);
  // Waits for the process to end; its exit status, 128 + signal when killed,
  // or nothing on timeout. Afterwards standard output and error are read to
  // their end (unless closed).
  std::optional<int> wait();
  // Sends a stop signal, then waits as wait() does.
  std::optional<int> stop(int sig);

  std::string out;  // what was read from standard output so far
  std::string err;  // standard error, read to its end by wait()

 private:
  void start(const std::filesystem::path &program, const std::vector<std::string> &arguments,
             const std::filesystem::path &systemFile, CaptureOutput output, int pipeBytes);
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int capacity_ = 0;
  bool reaped_ = false;
};

// The stream bytes of one sample by the capture rule: the single-precision
// product with 32767, clamped to [-32768, 32767], truncated toward zero, a NaN
// giving 0; signed 16-bit, low byte first. Written plainly, as a reference.
void appendSample(std::string &stream, float sample);

// The header line capture writes first on standard error.
std::string captureHeader(std::int64_t rate, std::int64_t channels, std::int64_t deviceChannels, std::int64_t frames);

#endif
