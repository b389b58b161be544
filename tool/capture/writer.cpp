// The ring between the IO block and the writer thread, and the writer's loop.
// The IO thread only copies a converted cycle into the ring; every system call
// of the stream (write, poll, sleep) is the writer thread's.
#include "capture/capture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the ring's counters must be lock-free");

CaptureRing *CaptureRing::create(std::size_t capacity) {
  if (capacity == 0) return nullptr;
  auto *storage = static_cast<unsigned char *>(std::malloc(capacity));
  if (storage == nullptr) return nullptr;
  // Touch every page now: the IO thread must not be the one to fault them in.
  // (Not zero: a compiler may turn malloc and a zero fill into calloc, whose
  // pages stay untouched.)
  std::memset(storage, 0x55, capacity);
  return new CaptureRing(storage, capacity);
}

CaptureRing::~CaptureRing() {
  std::free(storage_);
}

const unsigned char *CaptureRing::front(std::size_t &bytes) const noexcept {
  const std::uint64_t written = written_.load(std::memory_order_acquire);
  const std::uint64_t read = read_.load(std::memory_order_relaxed);
  const std::size_t at = static_cast<std::size_t>(read % capacity_);
  bytes = std::min(static_cast<std::size_t>(written - read), capacity_ - at);
  return storage_ + at;
}

void CaptureRing::pop(std::size_t bytes) noexcept {
  read_.store(read_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
}

std::size_t captureRingBytes(double rate, std::int64_t channels, std::uint32_t cycleFrames) {
  const auto frameBytes = static_cast<std::size_t>(channels) * sizeof(std::int16_t);
  // 2 s of the stream (four cycles of the frame cap when the rate is
  // unknown), at most the memory bound, whole frames.
  const double seconds = std::isfinite(rate) && rate > 0 ? std::ceil(2 * std::min(rate, 1e6)) : 4.0 * kCaptureFrameCap;
  const std::size_t timely = std::min(static_cast<std::size_t>(seconds), kCaptureRingBound / frameBytes) * frameBytes;
  // Never less than four of the largest cycles, so that a drop is a rare event
  // and never every cycle.
  const std::size_t cycle = static_cast<std::size_t>(
      cycleFrames == 0 ? kCaptureFrameCap : std::min<std::int64_t>(cycleFrames, kCaptureFrameCap));
  return std::max(timely, 4 * cycle * frameBytes);
}

namespace {

using Clock = std::chrono::steady_clock;

// What standard output is, for how the writer may write to it without waiting.
enum class Output { file, pipe, socket, other };

Output outputOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Output::other;
  if (S_ISREG(st.st_mode)) return Output::file;
  if (S_ISFIFO(st.st_mode)) return Output::pipe;
  if (S_ISSOCK(st.st_mode)) return Output::socket;
  return Output::other;
}

// The most one write to a regular file takes: a write there never waits for a
// reader, only for the disk, and this keeps that wait short.
constexpr std::size_t kFileWriteBytes = std::size_t{1} << 20;
// The most one send to a socket takes: PIPE_BUF bytes, or its low-water mark
// when that is more. A local socket takes a send that small whole or not at
// all: Darwin's when it has room for the low-water mark, Linux's in one buffer.
std::size_t socketWriteBytes(int fd) {
  int lowat = 0;
  socklen_t size = sizeof lowat;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDLOWAT, &lowat, &size) != 0 || lowat < 0) lowat = 0;
  return std::max<std::size_t>(static_cast<std::size_t>(lowat), PIPE_BUF);
}

// The most one write of whole frames takes, given the most bytes a write may
// take: whole frames up to that, or a piece of a frame wider than that.
std::size_t writeBytes(std::size_t frameBytes, std::size_t most) {
  return frameBytes <= most ? most / frameBytes * frameBytes : most;
}

// Back to the last whole frame when a write to a regular file cut one: the
// file's position is its end after our own write (also with O_APPEND).
void dropCutFrame(int fd, std::size_t partial) {
  if (partial == 0) return;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at >= static_cast<off_t>(partial)) (void)ftruncate(fd, at - static_cast<off_t>(partial));
}

}  // namespace

CaptureEnd drainCaptureRing(CaptureRing &ring, int fd, std::size_t frameBytes, const std::atomic<int> &end) {
  const Output output = outputOf(fd);
  // How much one write may take so that it never waits longer than a stop
  // takes to notice. On a pipe (and anything else that poll watches but that
  // isn't a socket) poll's room is PIPE_BUF bytes, which a pipe takes whole
  // or not at all: whole frames in each write, or one piece of a frame wider
  // than that. A socket gets non-blocking sends of about that size, which it
  // takes whole or not at all. A regular file waits for no reader.
  std::size_t most = writeBytes(frameBytes, PIPE_BUF);
  if (output == Output::file) most = std::max(kFileWriteBytes / frameBytes, std::size_t{1}) * frameBytes;
  if (output == Output::socket) most = writeBytes(frameBytes, socketWriteBytes(fd));
  std::size_t partial = 0;            // bytes of a frame already written, not yet its whole
  std::optional<std::uint64_t> last;  // when ending: the ring's end at that moment
  Clock::time_point deadline{};
  const auto finish = [&](CaptureEnd reason) {
    if (output == Output::file) dropCutFrame(fd, partial);
    return reason;
  };
  for (;;) {
    const int reason = end.load(std::memory_order_acquire);
    if (reason != kCaptureRunning && !last) {
      last = ring.added();
      deadline = Clock::now() + kCaptureDrainTime;
    }
    if (last) {
      const Clock::time_point now = Clock::now();
      const bool done = ring.taken() >= *last || now > deadline;
      if (partial == 0 ? done : now > deadline + kCaptureFrameTime) return finish(static_cast<CaptureEnd>(reason));
    }
    std::size_t bytes = 0;
    const unsigned char *data = ring.front(bytes);
    if (last) bytes = std::min<std::size_t>(bytes, *last - ring.taken());
    if (bytes == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    bytes = std::min(bytes, most);
    if (partial != 0) bytes = std::min(bytes, frameBytes - partial);
    if (output != Output::file) {
      // Waits for room for at most 5 ms, so that an end is seen even while
      // the reader takes nothing. A descriptor that poll can't watch
      // (POLLNVAL) is written at once.
      pollfd ready{fd, POLLOUT, 0};
      if (poll(&ready, 1, 5) <= 0) continue;
    }
    // A socket is sent to without waiting, its description left as it came
    // (another process may share it). A closed connection raises SIGPIPE,
    // which the stop handlers take, and fails with EPIPE.
    const ssize_t written = output == Output::socket ? ::send(fd, data, bytes, MSG_DONTWAIT) : ::write(fd, data, bytes);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A socket that filled up since poll, or a description someone else
        // made non-blocking.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      return finish(errno == EPIPE ? kCaptureOutputClosed : kCaptureOutputFailed);
    }
    ring.pop(static_cast<std::size_t>(written));
    partial = (partial + static_cast<std::size_t>(written)) % frameBytes;
  }
}
