// The capture command: streams a device's input to standard output as raw
// signed 16-bit little-endian interleaved samples until a signal stops it.
// Set-up runs on the main thread; the IO block runs on the device's real-time
// IO thread, once per IO cycle, and shares only the capture context with it.
#ifndef KQ_AUDIO_CAPTURE_H
#define KQ_AUDIO_CAPTURE_H

#include <CoreAudio/AudioHardware.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The most frames one IO cycle contributes to the stream.
inline constexpr std::int64_t kCaptureFrameCap = 8192;

// The instruction-set variants of the conversion loops, each needing more of
// the processor than the one before. All compute the same samples.
enum class CaptureVariant : std::uint8_t { baseline, avx2, avx512 };
inline constexpr CaptureVariant kCaptureVariants[] = {CaptureVariant::baseline, CaptureVariant::avx2,
                                                      CaptureVariant::avx512};

// What set-up hands to the IO block. Complete before the IO block exists and
// read-only afterwards; the sample buffer is written by the IO block alone.
struct CaptureContext {
    std::int64_t frameCap = kCaptureFrameCap;
    std::int64_t channels = 0;         // stream channels C, at least 1
    std::int16_t *samples = nullptr;   // C × frameCap slots, frame-major; never freed
    CaptureVariant variant = CaptureVariant::baseline;  // what this processor runs
};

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
// and hands the bytes to standard output with one write, whose result is not
// examined. Returned as a heap copy that the caller releases (Block_release).
AudioDeviceIOBlock makeCaptureBlock(std::shared_ptr<const CaptureContext> context);

// "capture <name|uid> <channels> [frames]", operands read from `args`.
[[noreturn]] void captureCommand();

// Set-up: looks the device up, prepares it, reports the header line on standard
// error, installs the IO block and starts the device, then waits. Never returns:
// the process ends here (status 1 on a set-up failure) or in the stop handler.
[[noreturn]] void runCapture(const std::string &device, std::int64_t wantCh, std::uint32_t frames);

#endif
