// The ring between the IO block and the writer thread, and the writer's loop.
// The IO thread only copies a converted cycle into the ring; every system call
// of the stream (write, poll, sleep) is the writer thread's.
#include "capture/capture.h"

#include <poll.h>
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

std::size_t captureRingBytes(double rate, std::int64_t channels) {
  double frames = std::isfinite(rate) && rate > 0 ? std::ceil(2 * std::min(rate, 1e6)) : 0;
  frames = std::max(frames, 4.0 * kCaptureFrameCap);
  return static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels) * sizeof(std::int16_t);
}

CaptureEnd drainCaptureRing(CaptureRing &ring, int fd, std::size_t frameBytes, const std::atomic<int> &end) {
  using Clock = std::chrono::steady_clock;
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool pipe = !regular && S_ISFIFO(st.st_mode);
  // A pipe takes a write of at most PIPE_BUF bytes whole or not at all: with
  // whole frames in each, what the reader sees is always whole frames. A
  // frame larger than that goes in several writes, completed as below.
  std::size_t most = SIZE_MAX;
  if (pipe) most = std::max<std::size_t>(PIPE_BUF / frameBytes, 1) * frameBytes;
  std::size_t partial = 0;            // bytes of a frame already written, not yet its whole
  std::optional<std::uint64_t> last;  // when ending: the ring's end at that moment
  Clock::time_point deadline{};
  for (;;) {
    const int reason = end.load(std::memory_order_acquire);
    if (reason != kCaptureRunning && !last) {
      last = ring.added();
      deadline = Clock::now() + std::chrono::milliseconds(500);
    }
    if (last) {
      const Clock::time_point now = Clock::now();
      const bool done = ring.taken() >= *last || now > deadline;
      if (partial == 0 ? done : now > deadline + std::chrono::milliseconds(500)) return static_cast<CaptureEnd>(reason);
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
    if (!regular) {
      // Waits for room for at most 5 ms, so that an end is seen even
      // while the reader takes nothing. A regular file is always ready;
      // a descriptor that poll can't watch (POLLNVAL) is written at once.
      pollfd ready{fd, POLLOUT, 0};
      if (poll(&ready, 1, 5) <= 0) continue;
    }
    const ssize_t written = ::write(fd, data, bytes);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // a description someone else made non-blocking
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      return errno == EPIPE ? kCaptureOutputClosed : kCaptureOutputFailed;
    }
    ring.pop(static_cast<std::size_t>(written));
    partial = (partial + static_cast<std::size_t>(written)) % frameBytes;
  }
}
