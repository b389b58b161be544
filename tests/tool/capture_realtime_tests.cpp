// The capture IO block runs on the device's real-time IO thread: it must not
// allocate, lock or make any system call; it hands each cycle to the writer
// thread through a ring and never waits for the reader or the disk.
#include "capture/capture.h"
#include "frame_counter.h"
#include "realtime_probe.h"

#include <Block.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KQ_THREAD_SANITIZER 1
#endif
#endif

namespace {

using drivertest::BeginRealtimeProbe;
using drivertest::EndRealtimeProbe;

// Cycles of two layouts: one interleaved buffer of 8 channels, and eight
// single-channel buffers, the second without data for every other cycle.
struct Cycles {
  explicit Cycles(UInt32 frames) : interleaved(frames * 8, 0.5f), mono(8, std::vector<float>(frames, -0.25f)) {
    one.mNumberBuffers = 1;
    one.mBuffers[0] = {8, frames * 8 * 4, interleaved.data()};
    eight.list.mNumberBuffers = 8;
    for (UInt32 b = 0; b < 8; ++b) eight.buffers()[b] = {1, frames * 4, mono[b].data()};
  }
  const AudioBufferList *at(int n) {
    eight.buffers()[1].mData = n % 4 == 3 ? nullptr : mono[1].data();
    return n % 2 ? &eight.list : &one;
  }
  std::vector<float> interleaved;
  std::vector<std::vector<float>> mono;
  AudioBufferList one{};
  struct {
    AudioBufferList list{};
    AudioBuffer more[7]{};
    AudioBuffer *buffers() { return list.mBuffers; }
  } eight;
};

// A context as set-up makes it, with a ring of `ringBytes` (0: the size set-up
// gives a 48 kHz stream). The tool never frees its own; this one goes with
// its last reference.
std::shared_ptr<CaptureContext> newContext(std::int64_t channels, std::size_t ringBytes = 0) {
  auto *context = new CaptureContext;
  context->channels = channels;
  context->samples = new std::int16_t[static_cast<std::size_t>(channels * kCaptureFrameCap)]();
  context->ring = CaptureRing::create(ringBytes ? ringBytes : captureRingBytes(48000, channels));
  return std::shared_ptr<CaptureContext>(context, [](CaptureContext *c) {
    delete[] c->samples;
    delete c->ring;
    delete c;
  });
}

void callBlock(AudioDeviceIOBlock block, const AudioBufferList *input) {
  AudioTimeStamp now{};
  AudioBufferList noOutput{};  // an input-only device hands an empty output list
  block(&now, input, &now, &noOutput, &now);
}

// Everything the ring holds, taken out of it.
std::string takeAll(CaptureRing &ring) {
  std::string out;
  for (std::size_t bytes = 0;;) {
    const unsigned char *data = ring.front(bytes);
    if (bytes == 0) return out;
    out.append(reinterpret_cast<const char *>(data), bytes);
    ring.pop(bytes);
  }
}

// The probe sees what it is meant to see, so the zeros below mean something.
TEST(CaptureRealtime, ProbeCountsAllocationsAndLocks) {
  BeginRealtimeProbe();
  auto context = newContext(2);
  std::mutex mutex;
  mutex.lock();
  mutex.unlock();
  const drivertest::RealtimeCounts counts = EndRealtimeProbe();
  EXPECT_GT(counts.allocations, 0);
  if (drivertest::ProbeCountsLocks()) EXPECT_GT(counts.locks, 0);
}

TEST(CaptureRealtime, IOBlockNeitherAllocatesNorLocks) {
  for (std::int64_t channels : {2, 8}) {
    SCOPED_TRACE(channels);
    auto context = newContext(channels);
    AudioDeviceIOBlock block = makeCaptureBlock(context);
    Cycles cycles(512);
    drivertest::RealtimeCounts counts{};
    std::thread io([&] {
      BeginRealtimeProbe();
      for (int n = 0; n < 16; ++n) callBlock(block, cycles.at(n));
      counts = EndRealtimeProbe();
    });
    io.join();
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.locks, 0);
    // The cycles did their work: 16 cycles of 512 frames reached the ring.
    EXPECT_EQ(takeAll(*context->ring).size(), std::size_t{16} * 512 * static_cast<std::size_t>(channels) * 2);
    Block_release(block);
  }
}

// A full ring drops the cycle whole; once the writer takes some, the next
// cycle goes in again, across the ring's end, and comes out as it went in.
TEST(CaptureRealtime, AFullRingDropsWholeCycles) {
  constexpr UInt32 kFrames = 512;
  constexpr std::size_t kCycle = kFrames * 2 * 2;
  auto context = newContext(2, kCycle * 5 / 2);
  AudioDeviceIOBlock block = makeCaptureBlock(context);
  std::vector<float> data(kFrames * 2);
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {2, kFrames * 2 * 4, data.data()};
  std::string sent[4];
  for (int n = 0; n < 4; ++n) {
    for (UInt32 i = 0; i < kFrames * 2; ++i) data[i] = frameCounterSample(n * kFrames + i / 2, i % 2);
    callBlock(block, &list);
    sent[n].assign(reinterpret_cast<const char *>(context->samples), kCycle);
    if (n == 2) {
      EXPECT_EQ(context->ring->droppedCycles(), 1u);  // two and a half cycles of room: the third is dropped
      EXPECT_EQ(takeAll(*context->ring), sent[0] + sent[1]);
    }
  }
  // The fourth starts half a cycle before the ring's end.
  EXPECT_EQ(takeAll(*context->ring), sent[3]);
  EXPECT_EQ(context->ring->droppedCycles(), 1u);
  const CounterCheck check = checkFrameCounter(sent[0] + sent[1] + sent[3], 2, kFrames);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.gaps, 1u);
  Block_release(block);
}

// Runs `body` in a forked child under ForbidSystemCalls, with standard output
// a packet-mode pipe (each write one packet) that the filter still allows.
// Returns the child's wait status and the packets.
struct Filtered {
  int status = -1;
  std::vector<std::string> packets;
};

template <class Body>
Filtered runFiltered(Body body) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_DIRECT), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (!drivertest::ForbidSystemCalls(STDOUT_FILENO)) syscall(SYS_exit_group, 99);
    body();
    syscall(SYS_exit_group, 0);
  }
  close(fds[1]);
  Filtered result;
  char packet[65536];
  for (ssize_t n; (n = read(fds[0], packet, sizeof packet)) > 0;)
    result.packets.emplace_back(packet, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(child, &result.status, 0);
  return result;
}

// The filter bites: a system call other than the write ends the child.
TEST(CaptureRealtime, FilterKillsAnyOtherSystemCall) {
  if (const std::string refused = drivertest::SystemCallFilterRefusal(); !refused.empty()) GTEST_SKIP() << refused;
  const Filtered run = runFiltered([] {
    const char byte = 'x';
    syscall(SYS_write, STDOUT_FILENO, &byte, 1);
    syscall(SYS_getppid);
  });
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
  EXPECT_EQ(WTERMSIG(run.status), SIGSYS);
  EXPECT_EQ(run.packets, std::vector<std::string>{"x"});
}

// The block's cycles under the filter: no system call at all (not even a
// write), and the cycles are in the ring.
TEST(CaptureRealtime, IOBlockMakesNoSystemCall) {
#if defined(KQ_THREAD_SANITIZER)
  // The thread sanitizer's runtime maps memory of its own from inside the
  // block's instrumented code (and starts a thread in a forked child), so no
  // system call filter can tell the block's calls apart there. The plain and
  // address-sanitizer builds run this proof.
  GTEST_SKIP() << "system calls of the thread sanitizer's runtime";
#endif
  if (const std::string refused = drivertest::SystemCallFilterRefusal(); !refused.empty()) GTEST_SKIP() << refused;
  for (std::int64_t channels : {2, 8}) {
    SCOPED_TRACE(channels);
    auto context = newContext(channels);
    AudioDeviceIOBlock block = makeCaptureBlock(context);
    Cycles cycles(128);
    const Filtered run = runFiltered([&] {
      for (int n = 0; n < 12; ++n) callBlock(block, cycles.at(n));
      // Reports what reached the ring through the one write the filter allows.
      const std::uint64_t added = context->ring->added();
      syscall(SYS_write, STDOUT_FILENO, &added, sizeof added);
    });
    ASSERT_TRUE(WIFEXITED(run.status)) << "killed by signal " << WTERMSIG(run.status);
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    ASSERT_EQ(run.packets.size(), 1u);
    std::uint64_t added = 0;
    std::memcpy(&added, run.packets[0].data(), std::min(sizeof added, run.packets[0].size()));
    EXPECT_EQ(added, 12u * 128u * static_cast<std::uint64_t>(channels) * 2);
    Block_release(block);
  }
}

// What the forked capture side and the test share.
struct Shared {
  std::atomic<int> ready{0};              // standard output is open and the writer runs
  std::atomic<int> go{0};                 // the test's go-ahead for phase n
  std::atomic<int> done{0};               // the IO thread's last phase done
  std::atomic<int> cycles{0};             // cycles the IO thread ran
  std::atomic<std::uint64_t> dropped{0};  // cycles the ring dropped
};

// How the first phase ends: after a fixed number of cycles, or once the ring
// has dropped that many (which takes as many cycles as the ring and the
// output hold, however fast the machine runs).
struct FirstPhase {
  bool untilDropped;
  int count;
};

// A capture side in a forked child, its IO thread forbidden any system call:
// the writer thread (started before the filter) drains the ring to `path`,
// a FIFO or a regular file, with the tool's own loop, while the IO thread
// runs the first phase's cycles of `frames` frames of the frameCounter signal,
// waits (spinning) for the test's go-ahead and for the writer to have taken all
// it holds, runs `second` more, then ends the capture once the writer has taken
// everything. Returns the child's PID.
pid_t forkCapture(Shared *shared, const std::string &path, std::int64_t channels, UInt32 frames, FirstPhase first,
                  int second) {
  const pid_t child = fork();
  if (child != 0) return child;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) _exit(90);
  auto context = newContext(channels);
  if (context->ring == nullptr) _exit(91);
  AudioDeviceIOBlock block = makeCaptureBlock(context);
  std::vector<float> data(static_cast<std::size_t>(frames) * 8);
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {8, frames * 8 * 4, data.data()};
  static std::atomic<int> end{kCaptureRunning};
  CaptureRing *ring = context->ring;
  std::thread([=] {
    const CaptureEnd why = drainCaptureRing(*ring, fd, static_cast<std::size_t>(channels) * 2, end);
    _exit(why == kCaptureStopped ? 0 : 92);
  }).detach();
  if (!drivertest::ForbidSystemCalls()) _exit(93);
  shared->ready.store(1);
  std::uint64_t frame = 0;
  const auto cycle = [&] {
    for (UInt32 i = 0; i < frames * 8; ++i) data[i] = frameCounterSample(frame + i / 8, i % 8);
    frame += frames;
    callBlock(block, &list);
    shared->cycles.fetch_add(1);
  };
  while (shared->go.load() < 1) {
  }
  if (first.untilDropped) {
    // Bounded: ring and output hold far less than this many cycles.
    for (int n = 0; n < 100000 && ring->droppedCycles() < static_cast<std::uint64_t>(first.count); ++n) cycle();
  } else {
    for (int n = 0; n < first.count; ++n) cycle();
  }
  shared->dropped.store(ring->droppedCycles());
  shared->done.store(1);
  while (shared->go.load() < 2) {
  }
  while (ring->taken() != ring->added()) {  // the writer has caught up: the reader reads again
  }
  for (int n = 0; n < second; ++n) cycle();
  shared->dropped.store(ring->droppedCycles());
  shared->done.store(2);
  while (ring->taken() != ring->added()) {
  }
  end.store(kCaptureStopped);
  for (;;) (void)shared->go.load();  // the writer ends the process
}

// A forked process and its wait status once it has ended.
struct Child {
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
  bool alive() {
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return !ended;
  }
  // Waits at most `limit` for the end, then kills it.
  void reap(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (alive() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (alive()) {
      kill(pid, SIGKILL);
      ended = waitpid(pid, &status, 0) == pid;
    }
  }
};

// Waits until `value` reaches `wanted`; false once `child` has ended without
// that (or after a minute, far beyond any run's need).
bool waitFor(const std::atomic<int> &value, int wanted, Child &child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (value.load() < wanted) {
    if (!child.alive() || std::chrono::steady_clock::now() > deadline) return value.load() >= wanted;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Standard output a FIFO whose reader is stopped with SIGSTOP, or a regular
// file: the IO thread's cycles go on with no system call (the filter would
// end the process), the ring drops whole cycles once full, and when the reader
// continues the stream resumes, every frame whole and in place. The stream
// holds every cycle the ring did not drop.
TEST(CaptureRealtime, ASlowReaderOrDiskNeverHoldsTheIOThread) {
#if defined(KQ_THREAD_SANITIZER)
  GTEST_SKIP() << "system calls of the thread sanitizer's runtime";
#endif
  if (const std::string refused = drivertest::SystemCallFilterRefusal(); !refused.empty()) GTEST_SKIP() << refused;
  constexpr UInt32 kFrames = 512;
  // With the reader stopped, the IO thread runs until the ring has dropped
  // three cycles: fewer than a counter period (8 cycles), so that every run
  // of dropped cycles shows in the stream as a gap.
  constexpr int kDrops = 3;
  const struct {
    const char *what;
    bool fifo;
    std::int64_t channels;
  } cases[] = {
      {"FIFO, reader stopped, 2 channels", true, 2},
      {"FIFO, reader stopped, 6 channels (frames of 12 bytes)", true, 6},
      {"regular file, 6 channels", false, 6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    char folder[] = "/tmp/kq-capture-rt-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string out = std::string(folder) + "/out", received = std::string(folder) + "/received";
    auto *shared =
        static_cast<Shared *>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    new (shared) Shared;
    Child reader;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
      reader.pid = fork();
      if (reader.pid == 0) {  // takes 1,000 bytes at a time
        const int in = open(out.c_str(), O_RDONLY);
        const int to = open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char chunk[1000];
        for (ssize_t n; (n = read(in, chunk, sizeof chunk)) > 0;)
          if (write(to, chunk, static_cast<std::size_t>(n)) != n) _exit(1);
        _exit(0);
      }
    }
    // To a file: 400 cycles, more than the ring's two seconds.
    const FirstPhase first = c.fifo ? FirstPhase{true, kDrops} : FirstPhase{false, 400};
    const int second = 16;
    Child capture{.pid = forkCapture(shared, out, c.channels, kFrames, first, second)};
    // Once the FIFO is open at both ends, the reader stops; the IO thread
    // starts only once the reader is known to be stopped.
    const bool ready = waitFor(shared->ready, 1, capture);
    bool readerStopped = false;
    if (c.fifo && ready) {
      kill(reader.pid, SIGSTOP);
      int status = 0;
      readerStopped = waitpid(reader.pid, &status, WUNTRACED) == reader.pid && WIFSTOPPED(status);
    }
    shared->go.store(1);
    const bool firstDone = waitFor(shared->done, 1, capture);
    const std::uint64_t droppedWhileStopped = shared->dropped.load();
    if (c.fifo) kill(reader.pid, SIGCONT);
    shared->go.store(2);
    const bool secondDone = waitFor(shared->done, 2, capture);
    capture.reap(std::chrono::seconds(30));
    if (c.fifo) reader.reap(std::chrono::seconds(30));  // the FIFO's end: the capture side is gone
    EXPECT_TRUE(ready);
    if (c.fifo) EXPECT_TRUE(readerStopped);
    EXPECT_TRUE(firstDone) << "the IO thread's cycles did not finish while the reader was stopped";
    EXPECT_TRUE(secondDone);
    ASSERT_TRUE(WIFEXITED(capture.status))
        << "capture side killed by signal " << WTERMSIG(capture.status)
        << (WTERMSIG(capture.status) == SIGSYS ? " (a system call on the IO thread)" : "");
    EXPECT_EQ(WEXITSTATUS(capture.status), 0);
    const auto cycles = static_cast<std::uint64_t>(shared->cycles.load());
    const std::uint64_t dropped = shared->dropped.load();
    std::ifstream file(c.fifo ? received : out, std::ios::binary);
    const std::string stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const CounterCheck check = checkFrameCounter(stream, static_cast<std::size_t>(c.channels), kFrames);
    EXPECT_EQ(check.problem, "");
    // Every cycle the ring took arrived, and the last cycle of all: the stream
    // resumed after the stall.
    EXPECT_EQ(check.frames, (cycles - dropped) * kFrames);
    EXPECT_EQ(check.last, (cycles * kFrames - 1) % 4096);
    if (c.fifo) {
      // The stopped reader filled the ring, which then dropped whole cycles,
      // and only then: the reader keeps up once it reads again.
      EXPECT_EQ(droppedWhileStopped, std::uint64_t{kDrops}) << "the ring never filled while the reader was stopped";
      EXPECT_EQ(dropped, droppedWhileStopped);
      EXPECT_GE(check.gaps, 1u) << "the stalled reader should have cost whole cycles";
      EXPECT_LE(check.gaps, dropped);
    } else {
      EXPECT_EQ(cycles, std::uint64_t{400 + second});
      if (dropped == 0) EXPECT_EQ(check.gaps, 0u);
    }
    munmap(shared, sizeof(Shared));
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
