#include "protocol/SharedIO.h"

#include "devices/InputFiles.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

namespace simaudio {

using sharedio::Buffer;
using sharedio::Control;
using sharedio::kCycleMask;
using sharedio::kDataAlign;
using sharedio::kEnded;
using sharedio::kNoData;
using sharedio::Layout;

IOShape IOShape::of(const std::vector<UInt32> &inputChannels, const std::vector<UInt32> &outputChannels,
                    UInt32 maxFrames, UInt32 inputSplit) {
  auto bytes = [&](const std::vector<UInt32> &channels) {
    std::uint64_t n = 0;
    for (UInt32 c : channels) n += std::uint64_t{c} * maxFrames * sizeof(Float32);
    return n;
  };
  auto count = [](std::uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<UInt32>(n); };
  IOShape s;
  s.inputBuffers = count(std::uint64_t{inputChannels.size()} * std::max<UInt32>(inputSplit, 1));
  s.outputBuffers = count(outputChannels.size());
  s.inputBytes = bytes(inputChannels);
  s.outputBytes = bytes(outputChannels);
  return s;
}

namespace {

std::uint64_t alignUp(std::uint64_t n, std::uint64_t to) {
  return (n + to - 1) / to * to;
}

long futex(std::atomic<std::uint32_t> &word, int op, std::uint32_t value, const timespec *timeout = nullptr) {
  // Not FUTEX_PRIVATE_FLAG: the two sides are different processes.
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), op, value, timeout, nullptr, 0);
}

void wake(std::atomic<std::uint32_t> &word) {
  futex(word, FUTEX_WAKE, 1);
}

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The word's value once it is no longer `value`, or `value` after a short
// while: the other side's turn is often over sooner than a futex wait and its
// wake-up would take (a cycle's work is tens of microseconds).
std::uint32_t spinWhile(const std::atomic<std::uint32_t> &word, std::uint32_t value) {
  constexpr int kRounds = 2000;
  std::uint32_t now = value;
  for (int i = 0; i < kRounds && (now = word.load(std::memory_order_acquire)) == value; ++i) cpuRelax();
  return now;
}

Control &controlOf(unsigned char *region) {
  return *std::launder(reinterpret_cast<Control *>(region));
}

}  // namespace

bool sharedio::layoutOf(const IOShape &shape, Layout &layout, std::string &error) {
  // Each direction's data within a device's IO buffer limit, and its
  // descriptors (as many as an AudioBufferList of that many buffers) too.
  constexpr std::uint64_t kMostBuffers = kMaxBufferBytes / sizeof(AudioBuffer);
  if (shape.inputBytes > kMaxBufferBytes || shape.outputBytes > kMaxBufferBytes) {
    error = "IO buffers of " + std::to_string(std::max(shape.inputBytes, shape.outputBytes)) +
            " bytes a cycle, more than " + sizeText(kMaxBufferBytes);
    return false;
  }
  if (shape.inputBuffers > kMostBuffers || shape.outputBuffers > kMostBuffers) {
    error = "IO buffer lists of " + std::to_string(std::max(shape.inputBuffers, shape.outputBuffers)) +
            " buffers, more than " + std::to_string(kMostBuffers);
    return false;
  }
  Layout l;
  l.inputTable = alignUp(sizeof(Control), kDataAlign);
  l.outputTable = l.inputTable + alignUp(std::uint64_t{shape.inputBuffers} * sizeof(Buffer), kDataAlign);
  l.inputArea = l.outputTable + alignUp(std::uint64_t{shape.outputBuffers} * sizeof(Buffer), kDataAlign);
  // Room for each buffer's start on the alignment.
  l.inputAreaBytes = alignUp(shape.inputBytes, kDataAlign) + std::uint64_t{shape.inputBuffers} * kDataAlign;
  l.outputArea = l.inputArea + l.inputAreaBytes;
  l.outputAreaBytes = alignUp(shape.outputBytes, kDataAlign) + std::uint64_t{shape.outputBuffers} * kDataAlign;
  l.size = alignUp(l.outputArea + l.outputAreaBytes, 4096);
  layout = l;
  return true;
}

// ---- server ----

std::unique_ptr<IOChannelServer> IOChannelServer::create(const IOShape &shape, pid_t client, std::string &error,
                                                         std::chrono::milliseconds livenessPeriod) {
  std::unique_ptr<IOChannelServer> c(new IOChannelServer);
  c->shape_ = shape;
  c->period_ = livenessPeriod;
  if (!sharedio::layoutOf(shape, c->layout_, error)) return nullptr;
  auto failed = [&](const char *what) {
    error = std::string(what) + ": " + std::strerror(errno);
    return nullptr;
  };
  c->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, client, 0));
  if (c->pidfd_ < 0) return failed("pidfd_open");
  c->memfd_ = memfd_create("simaudio-io", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (c->memfd_ < 0) return failed("memfd_create");
  if (ftruncate(c->memfd_, static_cast<off_t>(c->layout_.size)) != 0) return failed("ftruncate");
  // The client maps the region too: it must not be able to shrink it under
  // the server's mapping (a read past the end would be SIGBUS).
  if (fcntl(c->memfd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return failed("F_ADD_SEALS");
  void *at = mmap(nullptr, c->layout_.size, PROT_READ | PROT_WRITE, MAP_SHARED, c->memfd_, 0);
  if (at == MAP_FAILED) return failed("mmap");
  c->region_ = static_cast<unsigned char *>(at);
  auto *control = new (c->region_) Control{};
  control->magic = sharedio::kMagic;
  control->inputBuffers = shape.inputBuffers;
  control->outputBuffers = shape.outputBuffers;
  control->inputBytes = shape.inputBytes;
  control->outputBytes = shape.outputBytes;
  c->output_.resize(shape.outputBuffers);
  return c;
}

IOChannelServer::~IOChannelServer() {
  end();
  if (region_) munmap(region_, layout_.size);
  if (memfd_ >= 0) close(memfd_);
  if (pidfd_ >= 0) close(pidfd_);
}

void IOChannelServer::finish() {
  if (!region_) return;
  ended_ = true;
  Control &control = controlOf(region_);
  if (control.toClient.fetch_or(kEnded) & kEnded) return;
  wake(control.toClient);
}

void IOChannelServer::end() {
  if (!region_) return;
  endedHere_ = true;
  finish();
  // A cycle that waits for the client's answer ends now.
  Control &control = controlOf(region_);
  control.toServer.fetch_or(kEnded);
  wake(control.toServer);
}

bool IOChannelServer::clientAlive() {
  checks_.fetch_add(1, std::memory_order_relaxed);
  pollfd p{pidfd_, POLLIN, 0};
  // Readable once the process has ended (a zombie included).
  return poll(&p, 1, 0) <= 0;
}

bool IOChannelServer::runCycle(UInt32 frames, const AudioTimeStamp &now, const AudioBufferList *input,
                               const AudioTimeStamp &inputTime, AudioBufferList *output,
                               const AudioTimeStamp &outputTime) {
  if (ended_) return false;
  Control &control = controlOf(region_);
  const UInt32 inCount = input ? input->mNumberBuffers : 0;
  const UInt32 outCount = output ? output->mNumberBuffers : 0;
  if (inCount > shape_.inputBuffers || outCount > shape_.outputBuffers) {
    finish();
    return false;
  }

  // Input: the layout as given, the data packed into the area.
  auto *inTable = reinterpret_cast<Buffer *>(region_ + layout_.inputTable);
  std::uint64_t at = 0;
  for (UInt32 i = 0; i < inCount; ++i) {
    const AudioBuffer &b = input->mBuffers[i];
    Buffer d{b.mNumberChannels, b.mDataByteSize, kNoData};
    if (b.mData) {
      if (b.mDataByteSize > layout_.inputAreaBytes - at) {
        finish();
        return false;
      }
      std::memcpy(region_ + layout_.inputArea + at, b.mData, b.mDataByteSize);
      d.offset = at;
      at = alignUp(at + b.mDataByteSize, kDataAlign);
      if (at > layout_.inputAreaBytes) at = layout_.inputAreaBytes;
    }
    inTable[i] = d;
  }
  // Output: where each buffer goes, kept here too: what comes back is read
  // from these places whatever the client leaves in its table.
  auto *outTable = reinterpret_cast<Buffer *>(region_ + layout_.outputTable);
  at = 0;
  for (UInt32 i = 0; i < outCount; ++i) {
    const AudioBuffer &b = output->mBuffers[i];
    Buffer d{b.mNumberChannels, b.mDataByteSize, kNoData};
    if (b.mData) {
      if (b.mDataByteSize > layout_.outputAreaBytes - at) {
        finish();
        return false;
      }
      d.offset = at;
      at = alignUp(at + b.mDataByteSize, kDataAlign);
      if (at > layout_.outputAreaBytes) at = layout_.outputAreaBytes;
    }
    output_[i] = d;
    outTable[i] = d;
  }
  control.frames = frames;
  control.inputCount = inCount;
  control.outputCount = outCount;
  control.now = now;
  control.inputTime = inputTime;
  control.outputTime = outputTime;

  cycle_ = (cycle_ + 1) & kCycleMask;
  control.toClient.store(cycle_, std::memory_order_release);
  wake(control.toClient);

  const timespec period{static_cast<time_t>(period_.count() / 1000),
                        static_cast<long>(period_.count() % 1000) * 1000000};
  for (;;) {
    const std::uint32_t answer = control.toServer.load(std::memory_order_acquire);
    // This cycle's answer, even when the client ended the channel right after it.
    if ((answer & kCycleMask) == cycle_) {
      stopRequested_ = (answer & sharedio::kStop) != 0;
      for (UInt32 i = 0; i < outCount; ++i)
        if (output_[i].offset != kNoData)
          std::memcpy(output->mBuffers[i].mData, region_ + layout_.outputArea + output_[i].offset, output_[i].bytes);
      return true;
    }
    if (answer & kEnded) break;
    if (spinWhile(control.toServer, answer) != answer) continue;
    if (futex(control.toServer, FUTEX_WAIT, answer, &period) != 0 && errno == ETIMEDOUT && !clientAlive()) break;
  }
  finish();
  return false;
}

// ---- client ----

std::unique_ptr<IOChannelClient> IOChannelClient::attach(int fd, const IOShape &shape, IOChannelBody body,
                                                         void *context, std::string &error) {
  std::unique_ptr<IOChannelClient> c(new IOChannelClient);
  c->shape_ = shape;
  c->body_ = body;
  c->context_ = context;
  if (!body) {
    error = "no IOProc";
    return nullptr;
  }
  if (!sharedio::layoutOf(shape, c->layout_, error)) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = std::string("fstat: ") + std::strerror(errno);
    return nullptr;
  }
  if (static_cast<std::uint64_t>(st.st_size) < c->layout_.size) {
    error = "the IO region is smaller than its shape needs";
    return nullptr;
  }
  void *at = mmap(nullptr, c->layout_.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) {
    error = std::string("mmap: ") + std::strerror(errno);
    return nullptr;
  }
  c->region_ = static_cast<unsigned char *>(at);
  const Control &control = controlOf(c->region_);
  if (control.magic != sharedio::kMagic || control.inputBuffers != shape.inputBuffers ||
      control.outputBuffers != shape.outputBuffers || control.inputBytes != shape.inputBytes ||
      control.outputBytes != shape.outputBytes) {
    error = "the IO region was made for another shape";
    return nullptr;  // the destructor unmaps it
  }
  auto listBytes = [](UInt32 buffers) {
    return offsetof(AudioBufferList, mBuffers) + std::max<std::size_t>(buffers, 1) * sizeof(AudioBuffer);
  };
  c->input_.assign(listBytes(shape.inputBuffers), 0);
  c->output_.assign(listBytes(shape.outputBuffers), 0);
  c->exit_ = std::make_shared<Exit>();
  std::thread thread([client = c.get(), exit = c->exit_] {
    client->run();
    std::lock_guard<std::mutex> lock(exit->mutex);
    exit->done = true;
    exit->cv.notify_all();
  });
  c->threadID_ = thread.get_id();
  thread.detach();
  return c;
}

IOChannelClient::~IOChannelClient() {
  end();
  if (region_) munmap(region_, layout_.size);
}

void IOChannelClient::endSoon() {
  if (!exit_ || ended_) return;
  // The thread leaves its loop after the cycle under way, if any (its output
  // reaches the server), and then tells the server. The word changes so that
  // the thread's wait ends.
  quit_.store(true, std::memory_order_release);
  Control &control = controlOf(region_);
  control.toClient.fetch_or(kEnded);
  wake(control.toClient);
}

void IOChannelClient::end() {
  if (!exit_ || ended_) return;
  endSoon();
  std::unique_lock<std::mutex> lock(exit_->mutex);
  exit_->cv.wait(lock, [&] { return exit_->done; });
  ended_ = true;
}

// The server's table into `list`, each buffer checked against the area.
// False when it doesn't fit (the cycle is then answered without a call).
bool IOChannelClient::describe(const Buffer *table, std::uint32_t count, std::uint32_t most, unsigned char *area,
                               std::uint64_t areaBytes, AudioBufferList *list) {
  if (count > most) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Buffer d = table[i];
    AudioBuffer &b = list->mBuffers[i];
    b.mNumberChannels = d.channels;
    b.mDataByteSize = d.bytes;
    if (d.offset == kNoData) {
      b.mData = nullptr;
      continue;
    }
    if (d.offset > areaBytes || d.bytes > areaBytes - d.offset) return false;
    b.mData = area + d.offset;
  }
  list->mNumberBuffers = count;
  return true;
}

// The channel's thread. Its loop allocates nothing, takes no lock and makes no
// system call but the futex wait and wake.
void IOChannelClient::run() {
  Control &control = controlOf(region_);
  auto *input = reinterpret_cast<AudioBufferList *>(input_.data());
  auto *output = reinterpret_cast<AudioBufferList *>(output_.data());
  const auto *inTable = reinterpret_cast<const Buffer *>(region_ + layout_.inputTable);
  const auto *outTable = reinterpret_cast<const Buffer *>(region_ + layout_.outputTable);
  std::uint32_t seen = 0;
  for (;;) {
    const std::uint32_t posted = control.toClient.load(std::memory_order_acquire);
    if ((posted & kEnded) || quit_.load(std::memory_order_acquire)) break;
    if (posted == seen) {
      if (spinWhile(control.toClient, posted) == posted) futex(control.toClient, FUTEX_WAIT, posted);
      continue;
    }
    seen = posted;
    const AudioTimeStamp now = control.now, inputTime = control.inputTime, outputTime = control.outputTime;
    if (describe(inTable, control.inputCount, shape_.inputBuffers, region_ + layout_.inputArea, layout_.inputAreaBytes,
                 input) &&
        describe(outTable, control.outputCount, shape_.outputBuffers, region_ + layout_.outputArea,
                 layout_.outputAreaBytes, output)) {
      for (UInt32 i = 0; i < output->mNumberBuffers; ++i)
        if (output->mBuffers[i].mData) std::memset(output->mBuffers[i].mData, 0, output->mBuffers[i].mDataByteSize);
      (void)armed_.load(std::memory_order_acquire);
      body_(context_, &now, input, &inputTime, output, &outputTime);
    }
    const std::uint32_t done = stopRequested_ ? seen | sharedio::kStop : seen;
    stopRequested_ = false;
    // Answer unless either side ended meanwhile (the end bit stays).
    std::uint32_t answer = control.toServer.load(std::memory_order_relaxed);
    while (!(answer & kEnded) && !control.toServer.compare_exchange_weak(answer, done, std::memory_order_release,
                                                                         std::memory_order_relaxed)) {
    }
    wake(control.toServer);
  }
  // A cycle posted since is not answered: the channel is over.
  control.toServer.fetch_or(kEnded);
  wake(control.toServer);
  finished_ = true;
}

}  // namespace simaudio
