// The capture command: streams a device's input to standard output as raw
// signed 16-bit little-endian interleaved samples until a signal stops it.
// Set-up runs on the main thread; the IO block runs on the device's real-time
// IO thread, once per IO cycle, and shares only the capture context with it.
#ifndef KQ_AUDIO_CAPTURE_H
#define KQ_AUDIO_CAPTURE_H

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The most frames one IO cycle contributes to the stream.
inline constexpr std::int64_t kCaptureFrameCap = 8192;

// The most memory the ring takes for 2 s of the stream (a wide stream holds less time).
inline constexpr std::size_t kCaptureRingBound = std::size_t{64} << 20;

// When the capture ends: how long the writer goes on writing what the ring
// held, and how much longer it has to complete a frame it had begun.
inline constexpr std::chrono::milliseconds kCaptureDrainTime{500};
inline constexpr std::chrono::milliseconds kCaptureFrameTime{250};

// A lock-free ring of stream bytes between one producer (the IO block) and
// one consumer (the writer thread). The producer adds whole cycles or nothing;
// the consumer takes bytes from the front. Sized once; never grows.
class CaptureRing {
 public:
  // A ring of `capacity` bytes, its memory touched now so that the IO thread
  // takes no page fault on first use; nullptr when the memory isn't there.
  static CaptureRing *create(std::size_t capacity);
  ~CaptureRing();
  CaptureRing(const CaptureRing &) = delete;
  CaptureRing &operator=(const CaptureRing &) = delete;

  // Producer: appends all `bytes`, or nothing when they don't fit (the drop is
  // counted). No system call, no lock, no allocation.
  bool push(const void *data, std::size_t bytes) noexcept {
    const std::uint64_t written = written_.load(std::memory_order_relaxed);
    const std::uint64_t read = read_.load(std::memory_order_acquire);
    if (bytes > capacity_ - static_cast<std::size_t>(written - read)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const std::size_t at = static_cast<std::size_t>(written % capacity_);
    const std::size_t first = std::min(bytes, capacity_ - at);
    const auto *from = static_cast<const unsigned char *>(data);
    std::memcpy(storage_ + at, from, first);
    std::memcpy(storage_, from + first, bytes - first);
    written_.store(written + bytes, std::memory_order_release);
    return true;
  }
  // Consumer: the longest run of unread bytes that is contiguous in memory
  // (empty when the ring is empty), and the release of its first `bytes`.
  const unsigned char *front(std::size_t &bytes) const noexcept;
  void pop(std::size_t bytes) noexcept;

  std::size_t capacity() const noexcept { return capacity_; }
  std::uint64_t added() const noexcept { return written_.load(std::memory_order_acquire); }  // bytes ever pushed
  std::uint64_t taken() const noexcept { return read_.load(std::memory_order_acquire); }     // bytes ever popped
  std::uint64_t droppedCycles() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  CaptureRing(unsigned char *storage, std::size_t capacity) : storage_(storage), capacity_(capacity) {}
  unsigned char *storage_;
  std::size_t capacity_;
  // Each counter on a cache line of its own, 128 bytes apart: the line of
  // Apple's cores (and the pair of lines that x86-64 processors fetch together).
  alignas(128) std::atomic<std::uint64_t> written_{0};  // bytes ever added; the producer's
  alignas(128) std::atomic<std::uint64_t> read_{0};     // bytes ever taken; the consumer's
  alignas(128) std::atomic<std::uint64_t> dropped_{0};
};

// The ring's size for a stream of `channels`, whole frames: 2 s at the
// device's rate (taken as at most 1,000,000 Hz; four cycles of the frame cap
// when the rate is not a positive number) or kCaptureRingBound,
// whichever is less, but at least four cycles of `cycleFrames` (the size the
// device granted; 0, or more than the frame cap, counts as the frame cap).
std::size_t captureRingBytes(double rate, std::int64_t channels, std::uint32_t cycleFrames = kCaptureFrameCap);

// The instruction-set variants of the conversion loops, each needing more of
// the processor than the one before. All compute the same samples.
enum class CaptureVariant : std::uint8_t { baseline, avx2, avx512 };
inline constexpr CaptureVariant kCaptureVariants[] = {CaptureVariant::baseline, CaptureVariant::avx2,
                                                      CaptureVariant::avx512};

// What set-up hands to the IO block. Complete before the IO block exists and
// read-only afterwards; the sample buffer is written by the IO block alone,
// the ring shared with the writer thread.
struct CaptureContext {
  std::int64_t frameCap = kCaptureFrameCap;
  std::int64_t channels = 0;                          // stream channels C, at least 1
  std::int16_t *samples = nullptr;                    // C × frameCap slots, frame-major; never freed
  CaptureRing *ring = nullptr;                        // where each cycle's bytes go; never freed
  CaptureVariant variant = CaptureVariant::baseline;  // what this processor runs
};

// Why a capture ends, as the writer thread sees it. 0 while it runs.
enum CaptureEnd : int {
  kCaptureRunning = 0,
  kCaptureStopped,           // SIGTERM, SIGINT, SIGHUP or SIGPIPE
  kCaptureOutputClosed,      // the reader of standard output went away
  kCaptureOutputFailed,      // a write to standard output failed otherwise
  kCaptureDeviceGone,        // the device is no longer alive
  kCaptureServiceRestarted,  // the audio service restarted
  kCaptureRateChanged,       // the device's nominal rate is no longer the header's
  kCaptureFormatChanged,     // the device's input streams or their formats changed
};

// The "error" of the line on standard error that ends a capture with status 1.
inline constexpr std::string_view kCaptureDeviceGoneMessage = "device went away";
inline constexpr std::string_view kCaptureServiceRestartedMessage = "audio service restarted";
inline constexpr std::string_view kCaptureOutputFailedMessage = "cannot write standard output";
inline constexpr std::string_view kCaptureRateChangedMessage = "device rate changed";
inline constexpr std::string_view kCaptureFormatChangedMessage = "device format changed";

// What the header line promised about the device, as set-up read it: its
// nominal rate and its input streams with their formats. A read that failed
// promises nothing.
struct CaptureDeviceState {
  std::optional<Float64> rate;
  std::optional<std::vector<AudioObjectID>> streams;                // the input streams, in the device's order
  std::vector<std::optional<AudioStreamBasicDescription>> formats;  // each one's virtual format
};

// Reads the device's state now. Main thread or a listener's thread.
CaptureDeviceState readCaptureDeviceState(AudioObjectID device);

// Why a capture that promised `promised` has to end with the device as it is
// `now`: kCaptureRateChanged when the nominal rate differs,
// kCaptureFormatChanged when the input streams or a format differ (the rate
// takes precedence: a new rate changes the formats too), else kCaptureRunning.
// What either side could not read counts as unchanged.
CaptureEnd captureDeviceChange(const CaptureDeviceState &promised, const CaptureDeviceState &now);

// Listens to the device's nominal rate, its input stream list and each input
// stream's virtual format; on any of them, compares the device with
// `promised` and calls `end` with the reason when it changed. Checks once
// after the listeners are in place, for a change that came before them.
// `end` is called on the listener's thread (and may be called more than once).
void followCaptureDevice(AudioObjectID device, std::shared_ptr<const CaptureDeviceState> promised,
                         void (*end)(CaptureEnd));

// The writer thread's loop: drains `ring` to `fd` until `end` holds a reason,
// then writes what the ring held at that moment (for at most
// kCaptureDrainTime) and returns the reason; or returns the output's own end
// (closed, failed) at once. No write waits for a reader: to a pipe (or
// anything else but a socket or a regular file) only after poll reported
// room, at most PIPE_BUF bytes, which a pipe takes whole or not at all; to a
// socket non-blocking sends (the descriptor's flags stay as they are). Looks
// at `end` at least every 5 ms, also while the reader takes nothing.
// Standard output holds whole frames of `frameBytes` when it returns: a pipe
// write holds whole frames, or one piece of a frame wider than PIPE_BUF; a
// frame that a write cut short is completed first (for at most another
// kCaptureFrameTime, after which a stalled reader gets a cut frame); a regular
// file that takes no more (a full disk, a file-size limit) is cut back to its
// last whole frame.
CaptureEnd drainCaptureRing(CaptureRing &ring, int fd, std::size_t frameBytes, const std::atomic<int> &end);

// The widest variant a processor runs, given which of Darwin's feature names
// it offers: hw.optional.avx2_0; hw.optional.avx512f, avx512bw, avx512vl and
// avx512dq together. Anything but x86-64 gets the baseline.
CaptureVariant captureVariantFor(bool (*offers)(const char *name));

// captureVariantFor with what sysctlbyname reports: a name that is absent or 0
// is a feature the processor lacks. Set-up only: never on the IO thread.
CaptureVariant captureVariantOfMachine();

// "baseline", "avx2" or "avx512".
const char *captureVariantName(CaptureVariant variant);

// Operands. The channel text: a signed 64-bit decimal ("+"/"-" then digits);
// anything else gives 16; the result is raised to at least 1. The frame text:
// an unsigned 32-bit decimal ("-" only for zero); absent or anything else gives 64.
std::int64_t captureChannelsOperand(std::string_view text);
std::uint32_t captureFramesOperand(std::optional<std::string_view> text);

// One input float to one output sample: the single-precision product with
// 32767, clamped to [-32768, 32767], truncated toward zero; not a number gives 0.
std::int16_t convertSample(float sample);

// convertSample over `count` consecutive samples, with the loop of `variant`
// (which the processor must run).
void convertSamples(CaptureVariant variant, std::int16_t *out, const float *in, std::size_t count);

// One IO cycle: fills the context's sample buffer from the cycle's input, with
// the loops of the context's variant, and returns the bytes to write from its
// start (0: the cycle writes nothing). Allocates nothing, locks nothing and
// makes no system call.
std::size_t captureCycle(const CaptureContext &context, const AudioBufferList *input);

// The IO block around a context it keeps alive: each cycle runs captureCycle
// and adds the bytes to the context's ring, or drops the cycle whole when the
// ring is full. No system call, lock or allocation. Returned as a heap copy
// that the caller releases (Block_release).
AudioDeviceIOBlock makeCaptureBlock(std::shared_ptr<const CaptureContext> context);

// "capture <name|uid> <channels> [frames]", operands read from `args`.
[[noreturn]] void captureCommand();

// Set-up: looks the device up, prepares it, reports the header line on standard
// error, installs the IO block and starts the device, then waits. Never returns:
// the process ends here (status 1 on a set-up failure, 0 on a stop signal
// during set-up) or in the writer thread (0 on a stop signal or a closed
// output, 1 when the device goes away, its rate or input format changes, the
// service restarts or a write fails),
// or, should the writer not get there, kCaptureDrainTime + kCaptureFrameTime
// and a little more after the end began, with the same status.
[[noreturn]] void runCapture(const std::string &device, std::int64_t wantCh, std::uint32_t frames);

#endif
