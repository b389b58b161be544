// The IO cycle channel between the server's IO thread and an IOProc that runs
// in another process: one shared-memory region per IOProc (a memfd the server
// makes and hands to the client) holding a control block and room for the
// largest cycle of the device's buffer lists, and two futex words on which
// each side wakes the other.
//
// A cycle: the server copies the input list into the region (its layout too:
// buffer count, channels, byte sizes, buffers without data), describes the
// output list, posts the cycle and waits; the client's thread builds the lists
// over the region, zeroes the output, calls the IOProc and answers; the server
// copies the output back into its own list.
//
// Trust runs one way. The server reads nothing from the region but the
// client's answer word and the output bytes at places it chose itself, so a
// client that garbles the region or its answer can spoil its own output and
// no more; the region's size is sealed, so the client can't shrink it under
// the server's mapping either. The server never waits for good on a client
// that died: while it waits it looks every `livenessPeriod` whether the
// client's process still exists (through a pidfd). A client that is alive but
// stopped is waited for, as a slow IOProc in the server's own process would be:
// the simulated clock runs in lockstep with its clients.
//
// Linux only (memfd, futex, pidfd): the stand-in's server runs there.
#ifndef RINGFOLD_SIMAUDIO_SHAREDIO_H
#define RINGFOLD_SIMAUDIO_SHAREDIO_H

#include <CoreAudio/AudioHardware.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simaudio {

// What a cycle's buffer lists can hold, as a device's IO thread builds them:
// at most `inputBuffers` input buffers with `inputBytes` of data between them,
// and likewise for output.
struct IOShape {
  UInt32 inputBuffers = 0, outputBuffers = 0;
  std::uint64_t inputBytes = 0, outputBytes = 0;

  // A device's: its streams' channels at its largest buffer frame size, each
  // input stream handed over as `inputSplit` buffers.
  static IOShape of(const std::vector<UInt32> &inputChannels, const std::vector<UInt32> &outputChannels,
                    UInt32 maxFrames, UInt32 inputSplit);
  bool operator==(const IOShape &) const = default;
};

// An IOProc in a client process: what the client's channel thread calls each cycle.
using IOChannelBody = void (*)(void *context, const AudioTimeStamp *now, const AudioBufferList *input,
                               const AudioTimeStamp *inputTime, AudioBufferList *output,
                               const AudioTimeStamp *outputTime);

namespace sharedio {

// The region: Control, then the input and output descriptor tables, then the
// input and output data areas. Both sides compute the same Layout from the shape.
constexpr std::uint32_t kMagic = 0x53494f31;   // "SIO1"
constexpr std::uint32_t kEnded = 0x80000000u;  // in either word: that side ended the channel
constexpr std::uint32_t kStop = 0x40000000u;   // in the client's answer: its IOProc stopped itself
constexpr std::uint32_t kCycleMask = 0x3fffffffu;
constexpr std::uint64_t kNoData = ~std::uint64_t{0};
constexpr std::uint64_t kDataAlign = 64;

struct Buffer {
  std::uint32_t channels;
  std::uint32_t bytes;
  std::uint64_t offset;  // into the direction's data area; kNoData: a buffer without data
};

struct Control {
  std::uint32_t magic;
  std::uint32_t inputBuffers, outputBuffers;
  std::uint64_t inputBytes, outputBytes;
  // The server's word: the number of the cycle posted (kCycleMask bits), kEnded once it ended.
  alignas(64) std::atomic<std::uint32_t> toClient;
  // The client's word: the number of the cycle its IOProc finished (with
  // kStop when the IOProc stopped itself in it), kEnded once it ended.
  alignas(64) std::atomic<std::uint32_t> toServer;
  // The posted cycle.
  alignas(64) std::uint32_t frames;
  std::uint32_t inputCount, outputCount;
  AudioTimeStamp now, inputTime, outputTime;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

struct Layout {
  std::uint64_t inputTable = 0, outputTable = 0;  // offsets of the descriptor tables
  std::uint64_t inputArea = 0, outputArea = 0;    // offsets of the data areas
  std::uint64_t inputAreaBytes = 0, outputAreaBytes = 0;
  std::uint64_t size = 0;  // of the whole region
};
// False when the shape is beyond what a device's IO may allocate (the limits
// of the IO buffers, docs/system-file.md).
bool layoutOf(const IOShape &shape, Layout &layout, std::string &error);

}  // namespace sharedio

// The server's end: one per client IOProc. Used by one thread at a time (the
// device's IO thread runs the cycles).
class IOChannelServer {
 public:
  // A region for `shape` and a watch on `client`'s process. Null with the
  // reason when the shape is too large, the process doesn't exist or the
  // system refuses a resource.
  static std::unique_ptr<IOChannelServer> create(const IOShape &shape, pid_t client, std::string &error,
                                                 std::chrono::milliseconds livenessPeriod = kLivenessPeriod);
  ~IOChannelServer();  // ends the channel: the client's thread leaves its loop
  IOChannelServer(const IOChannelServer &) = delete;
  IOChannelServer &operator=(const IOChannelServer &) = delete;

  // The region's memfd, which the client maps (sent with SCM_RIGHTS, or
  // inherited). The channel keeps it.
  int fd() const { return memfd_; }
  const IOShape &shape() const { return shape_; }

  // One cycle of the client's IOProc: `input` in, `output` (its buffers
  // zeroed or not: the client's zeroes are what comes back) out. False, with
  // `output` untouched, when the client is gone (its process ended, or it
  // ended the channel) or the lists don't fit the shape; the channel is over
  // then, and every later call answers false at once. Allocates nothing;
  // system calls: the futex wake and wait, and a liveness check each period
  // of waiting.
  bool runCycle(UInt32 frames, const AudioTimeStamp &now, const AudioBufferList *input, const AudioTimeStamp &inputTime,
                AudioBufferList *output, const AudioTimeStamp &outputTime);

  // The IOProc stopped itself in the last cycle (IOChannelClient::stopFromCycle):
  // true once, after that cycle.
  bool takeStopRequest() {
    const bool stop = stopRequested_;
    stopRequested_ = false;
    return stop;
  }

  // Ends the channel now, from any thread: the client's thread leaves its
  // loop, and a cycle waiting for the client's answer answers false at once.
  void end();
  bool ended() const { return ended_.load(); }  // any thread
  // Ended because the client went (its process ended, or it ended the channel).
  bool clientWent() const { return ended_.load() && !endedHere_.load(); }
  // Liveness checks made so far (while waiting for a slow client).
  std::uint64_t livenessChecks() const { return checks_.load(std::memory_order_relaxed); }

  static constexpr std::chrono::milliseconds kLivenessPeriod{100};

 private:
  IOChannelServer() = default;
  bool clientAlive();
  void finish();  // the channel is over: tells the client

  IOShape shape_;
  sharedio::Layout layout_;
  int memfd_ = -1, pidfd_ = -1;
  unsigned char *region_ = nullptr;
  std::chrono::milliseconds period_{kLivenessPeriod};
  std::uint32_t cycle_ = 0;
  bool stopRequested_ = false;
  std::atomic<bool> ended_{false}, endedHere_{false};
  std::atomic<std::uint64_t> checks_{0};
  // Where this cycle's output buffers are in the region, as the server chose.
  std::vector<sharedio::Buffer> output_;
};

// The client's end: maps the region and runs the IOProc on a thread of its own.
class IOChannelClient {
 public:
  // Maps `fd` (the caller keeps it and may close it once this returns) for
  // `shape`, which must be the server's, and starts the channel's thread,
  // which calls `body(context, ...)` once per cycle. Null with the reason
  // when the region doesn't match the shape or a resource is refused.
  static std::unique_ptr<IOChannelClient> attach(int fd, const IOShape &shape, IOChannelBody body, void *context,
                                                 std::string &error);
  ~IOChannelClient();  // end() and unmap
  IOChannelClient(const IOChannelClient &) = delete;
  IOChannelClient &operator=(const IOChannelClient &) = delete;

  // Ends the channel: waits until the thread has left its loop (a cycle
  // under way finishes first and is answered), which then tells the server.
  // Not from the channel's thread.
  void end();
  // As end(), without waiting: for a server that is gone, from any thread.
  void endSoon();
  // The thread left its loop: the server ended the channel, or end() did.
  bool finished() const { return finished_.load(); }
  // Before the program starts the IOProc (any thread): what the program did
  // until now is what the IOProc sees from its next cycle on. (The server's
  // cycles come after the start, but through another process, which makes no
  // order between this program's threads that the language knows of.)
  void arm() { armed_.fetch_add(1, std::memory_order_release); }
  // From inside the IOProc (the channel's thread only): this cycle's answer
  // tells the server that the IOProc stopped itself, which the server's IO
  // thread carries out after the cycle, as for an IOProc of its own.
  void stopFromCycle() { stopRequested_ = true; }
  std::thread::id threadID() const { return threadID_; }

 private:
  IOChannelClient() = default;
  void run();
  bool describe(const sharedio::Buffer *table, std::uint32_t count, std::uint32_t most, unsigned char *area,
                std::uint64_t areaBytes, AudioBufferList *list);

  IOShape shape_;
  sharedio::Layout layout_;
  unsigned char *region_ = nullptr;
  IOChannelBody body_ = nullptr;
  void *context_ = nullptr;
  std::vector<unsigned char> input_, output_;  // the AudioBufferLists handed to the body
  // The thread is detached, so that a program may end while the channel's
  // thread has finished unjoined (its server ended the channel); end() waits
  // for `exit_` instead of joining. The thread holds its own reference.
  struct Exit {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Exit> exit_;
  std::thread::id threadID_;
  std::atomic<bool> ended_{false};  // end() has waited for the thread
  bool stopRequested_ = false;      // the channel's thread only
  std::atomic<std::uint32_t> armed_{0};
  std::atomic<bool> quit_{false};  // end(): the thread leaves after the cycle under way
  std::atomic<bool> finished_{false};
};

}  // namespace simaudio

#endif
