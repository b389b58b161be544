// The IO block: one call per IO cycle on the device's real-time IO thread.
// Everything here works in the sample buffer and the ring that set-up
// allocated; nothing allocates, locks or calls the system.
//
// The conversion is the hot loop of a command that runs for hours. It is
// written as plain loops that the compiler vectorises; the common layouts
// (one buffer holding the whole stream, the first channels of one interleaved
// buffer, one single-channel buffer per stream channel) get loops whose shape
// is fixed at compile time, so that the vectoriser can use shuffles instead of
// one sample at a time. On x86-64 the same loops are also compiled for AVX2 and
// AVX-512 and chosen at run time by what the processor offers; the baseline
// build needs no special flags. Every variant computes the same integers.
#include "capture/capture.h"

#include <Block.h>

#include <algorithm>
#include <bit>

// Samples go to the stream in the machine's byte order, which is the stream's
// little-endian order on every machine this tool is built for.
static_assert(std::endian::native == std::endian::little, "the sample stream is little-endian");

#define KQ_INLINE inline __attribute__((always_inline))

namespace {

// Each step is one vector operation on x86-64 and arm64: multiply, min, max,
// a NaN mask, truncating conversion. The clamp runs in single precision before
// the conversion, so the conversion is always in range; the integer clamp
// changes no value but lets the compiler narrow with a saturating pack.
KQ_INLINE std::int16_t convertOne(float sample) {
    float x = sample * 32767.0f;
    x = x > 32767.0f ? 32767.0f : x;
    x = x < -32768.0f ? -32768.0f : x;
    x = x == x ? x : 0.0f;  // not a number: silence
    std::int32_t value = static_cast<std::int32_t>(x);
    value = value > 32767 ? 32767 : value;
    value = value < -32768 ? -32768 : value;
    return static_cast<std::int16_t>(value);
}

KQ_INLINE void convertRun(std::int16_t *__restrict out, const float *__restrict in, std::size_t count) {
#pragma clang loop vectorize_width(16) interleave_count(1)
    for (std::size_t i = 0; i < count; ++i) out[i] = convertOne(in[i]);
}

// Channels [0, M) of an interleaved buffer of N channels are the whole stream.
template <int N, int M>
KQ_INLINE void firstChannels(std::int16_t *__restrict out, const float *__restrict in, std::int64_t frames) {
    for (std::int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < M; ++c) out[f * M + c] = convertOne(in[f * N + c]);
}

// C single-channel buffers are the whole stream, one stream channel each.
template <int C>
KQ_INLINE void oneChannelBuffers(std::int16_t *__restrict out, const float *const *in, std::int64_t frames) {
    const float *__restrict channel[C];
    for (int k = 0; k < C; ++k) channel[k] = in[k];
    for (std::int64_t f = 0; f < frames; ++f)
        for (int k = 0; k < C; ++k) out[f * C + k] = convertOne(channel[k][f]);
}

// Channels [0, m) of an interleaved buffer of n channels into stream channels
// [column, column + m) of a stream of c channels: any layout.
KQ_INLINE void anyChannels(std::int16_t *out, std::int64_t c, std::int64_t column, const float *in, std::int64_t n,
                           std::int64_t m, std::int64_t frames) {
    for (std::int64_t f = 0; f < frames; ++f) {
        std::int16_t *slot = out + f * c + column;
        const float *sample = in + f * n;
        for (std::int64_t k = 0; k < m; ++k) slot[k] = convertOne(sample[k]);
    }
}

template <int N>
KQ_INLINE bool firstChannelsOf(std::int16_t *out, std::int64_t c, const float *in, std::int64_t frames) {
    switch (c) {
    case 1: firstChannels<N, 1>(out, in, frames); return true;
    case 2: firstChannels<N, 2>(out, in, frames); return true;
    default: return false;
    }
}

// The fast layouts; false when the cycle isn't one of them.
KQ_INLINE bool fastLayout(const CaptureContext &context, const AudioBufferList &input, std::int64_t frames) {
    const std::int64_t c = context.channels;
    const AudioBuffer &first = input.mBuffers[0];
    const auto *data = static_cast<const float *>(first.mData);
    const std::int64_t n = first.mNumberChannels;
    // The first buffer alone supplies every stream channel.
    if (n >= c) {
        if (n == c) {
            convertRun(context.samples, data, static_cast<std::size_t>(frames * c));
            return true;
        }
        switch (n) {
        case 2: return firstChannelsOf<2>(context.samples, c, data, frames);
        case 4: return firstChannelsOf<4>(context.samples, c, data, frames);
        case 6: return firstChannelsOf<6>(context.samples, c, data, frames);
        case 8: return firstChannelsOf<8>(context.samples, c, data, frames);
        default: return false;
        }
    }
    // One full single-channel buffer per stream channel.
    if (c > 8 || input.mNumberBuffers < c) return false;
    const float *channels[8];
    for (std::int64_t k = 0; k < c; ++k) {
        const AudioBuffer &b = input.mBuffers[k];
        if (b.mNumberChannels != 1 || b.mData == nullptr || b.mDataByteSize / 4 < frames) return false;
        channels[k] = static_cast<const float *>(b.mData);
    }
    switch (c) {
    case 2: oneChannelBuffers<2>(context.samples, channels, frames); return true;
    case 3: oneChannelBuffers<3>(context.samples, channels, frames); return true;
    case 4: oneChannelBuffers<4>(context.samples, channels, frames); return true;
    case 5: oneChannelBuffers<5>(context.samples, channels, frames); return true;
    case 6: oneChannelBuffers<6>(context.samples, channels, frames); return true;
    case 7: oneChannelBuffers<7>(context.samples, channels, frames); return true;
    case 8: oneChannelBuffers<8>(context.samples, channels, frames); return true;
    default: return false;
    }
}

KQ_INLINE std::size_t cycle(const CaptureContext &context, const AudioBufferList *input) {
    if (input == nullptr || input->mNumberBuffers == 0) return 0;
    const AudioBuffer &first = input->mBuffers[0];
    // A first buffer of zero channels gives no frame size; the cycle writes nothing.
    if (first.mData == nullptr || first.mNumberChannels == 0) return 0;
    std::int64_t frames = first.mDataByteSize / (std::int64_t{first.mNumberChannels} * 4);
    frames = std::min(frames, context.frameCap);
    if (frames == 0) return 0;

    const std::int64_t streamChannels = context.channels;
    const std::size_t bytes = static_cast<std::size_t>(frames * streamChannels) * sizeof(std::int16_t);
    if (fastLayout(context, *input, frames)) return bytes;

    std::int64_t offset = 0;
    for (UInt32 b = 0; b < input->mNumberBuffers && offset < streamChannels; ++b) {
        const AudioBuffer &buffer = input->mBuffers[b];
        const std::int64_t n = buffer.mNumberChannels;
        if (buffer.mData != nullptr && n > 0) {
            const std::int64_t m = std::min(n, streamChannels - offset);
            // A buffer is read only within its own data; frames it lacks are silence.
            const std::int64_t own = std::min<std::int64_t>(buffer.mDataByteSize / (n * 4), frames);
            anyChannels(context.samples, streamChannels, offset, static_cast<const float *>(buffer.mData), n, m, own);
            for (std::int64_t f = own; f < frames; ++f)
                std::fill_n(context.samples + f * streamChannels + offset, m, std::int16_t{0});
        }
        offset += n;
    }
    return bytes;
}

std::size_t cycleBaseline(const CaptureContext &context, const AudioBufferList *input) {
    return cycle(context, input);
}

void convertBaseline(std::int16_t *out, const float *in, std::size_t count) { convertRun(out, in, count); }

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t cycleAvx2(const CaptureContext &context, const AudioBufferList *input) {
    return cycle(context, input);
}
__attribute__((target("avx2"))) void convertAvx2(std::int16_t *out, const float *in, std::size_t count) {
    convertRun(out, in, count);
}
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"))) std::size_t
cycleAvx512(const CaptureContext &context, const AudioBufferList *input) {
    return cycle(context, input);
}
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"))) void convertAvx512(std::int16_t *out, const float *in,
                                                                                 std::size_t count) {
    convertRun(out, in, count);
}

// Reads flags the runtime filled in before main: no system call, no lock.
bool hasAvx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
}
bool hasAvx2() { return __builtin_cpu_supports("avx2"); }
#endif

struct Variant {
    std::size_t (*cycle)(const CaptureContext &, const AudioBufferList *);
    void (*convert)(std::int16_t *, const float *, std::size_t);
    bool (*available)();
};

bool always() { return true; }

// Best first.
const Variant kVariants[] = {
#if defined(__x86_64__)
    {cycleAvx512, convertAvx512, hasAvx512},
    {cycleAvx2, convertAvx2, hasAvx2},
#endif
    {cycleBaseline, convertBaseline, always},
};

const Variant &best() {
    for (const Variant &v : kVariants)
        if (v.available()) return v;
    return kVariants[std::size(kVariants) - 1];
}

}  // namespace

std::int16_t convertSample(float sample) { return convertOne(sample); }

void convertSamples(std::int16_t *out, const float *in, std::size_t count) { best().convert(out, in, count); }

std::size_t captureCycle(const CaptureContext &context, const AudioBufferList *input) {
    return best().cycle(context, input);
}

std::size_t captureCycleVariants() {
    std::size_t count = 0;
    for (const Variant &v : kVariants) count += v.available() ? 1 : 0;
    return count;
}

std::size_t captureCycleVariant(std::size_t variant, const CaptureContext &context, const AudioBufferList *input) {
    for (const Variant &v : kVariants)
        if (v.available() && variant-- == 0) return v.cycle(context, input);
    return 0;
}

void convertSamplesVariant(std::size_t variant, std::int16_t *out, const float *in, std::size_t count) {
    for (const Variant &v : kVariants)
        if (v.available() && variant-- == 0) return v.convert(out, in, count);
}

AudioDeviceIOBlock makeCaptureBlock(std::shared_ptr<const CaptureContext> context) {
    // The block holds its own reference to the context: the platform's copy of
    // the block keeps it alive for as long as the IOProc exists.
    AudioDeviceIOBlock block = ^(const AudioTimeStamp *, const AudioBufferList *inInputData, const AudioTimeStamp *,
                                  AudioBufferList *, const AudioTimeStamp *) {
      const std::size_t bytes = captureCycle(*context, inInputData);
      if (bytes == 0) return;
      // The writer thread takes it from here; a full ring drops the cycle whole.
      context->ring->push(context->samples, bytes);
    };
    return Block_copy(block);
}
