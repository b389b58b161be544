// How long the capture IO block's work takes on 512-frame cycles of an 8-channel
// device (everything but its write to standard output), beside a memcpy of the
// cycle's input bytes and, when it is installed, libswresample converting the
// same 8-channel float input to 16-bit. All buffers are 64-byte aligned.
//
//   build/default/bench/capture_io_bench --benchmark_repetitions=10 \
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include "capture/capture.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(RINGFOLD_BENCH_SWRESAMPLE)
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}
#endif

namespace {

constexpr UInt32 kFrames = 512;
constexpr UInt32 kChannels = 8;
constexpr std::size_t kInputBytes = std::size_t{kFrames} * kChannels * sizeof(float);

template <class T> T *aligned(std::size_t count) {
    void *memory = std::aligned_alloc(64, (count * sizeof(T) + 63) / 64 * 64);
    std::memset(memory, 0, count * sizeof(T));
    return static_cast<T *>(memory);
}

// A signal that crosses the clamp now and then, as loud material does.
void fill(float *samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>((i * 7919) % 2001) / 900.0f - 1.1f;
}

// One cycle's input: one interleaved buffer of 8 channels, or 8 buffers of one.
struct Input {
    explicit Input(bool interleaved) : samples(aligned<float>(std::size_t{kFrames} * kChannels)) {
        fill(samples, std::size_t{kFrames} * kChannels);
        if (interleaved) {
            list.list.mNumberBuffers = 1;
            list.list.mBuffers[0] = {kChannels, static_cast<UInt32>(kInputBytes), samples};
        } else {
            list.list.mNumberBuffers = kChannels;
            for (UInt32 b = 0; b < kChannels; ++b)
                list.list.mBuffers[b] = {1, kFrames * 4, samples + std::size_t{b} * kFrames};
        }
    }
    ~Input() { std::free(samples); }
    float *samples;
    struct {
        AudioBufferList list{};
        AudioBuffer more[kChannels - 1]{};
    } list;
};

void CaptureCycle(benchmark::State &state, std::int64_t streamChannels, bool interleaved) {
    Input input(interleaved);
    CaptureContext context;
    context.channels = streamChannels;
    context.samples = aligned<std::int16_t>(static_cast<std::size_t>(streamChannels * kCaptureFrameCap));
    for (auto _ : state) {
        benchmark::DoNotOptimize(captureCycle(context, &input.list.list));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
    std::free(context.samples);
}

void Memcpy(benchmark::State &state) {
    float *from = aligned<float>(std::size_t{kFrames} * kChannels);
    float *to = aligned<float>(std::size_t{kFrames} * kChannels);
    fill(from, std::size_t{kFrames} * kChannels);
    for (auto _ : state) {
        benchmark::DoNotOptimize(from);
        std::memcpy(to, from, kInputBytes);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
    std::free(from);
    std::free(to);
}

BENCHMARK_CAPTURE(CaptureCycle, 8to8_interleaved, 8, true);
BENCHMARK_CAPTURE(CaptureCycle, 8to8_eight_buffers, 8, false);
BENCHMARK_CAPTURE(CaptureCycle, 8to2_interleaved, 2, true);
BENCHMARK_CAPTURE(CaptureCycle, 8to2_eight_buffers, 2, false);
BENCHMARK(Memcpy);

#if defined(RINGFOLD_BENCH_SWRESAMPLE)
// libswresample's float to signed 16-bit conversion of the same 8 channels,
// packed (one interleaved buffer) or planar (eight buffers), same rate.
void Swresample(benchmark::State &state, bool interleaved) {
    AVChannelLayout layout;
    av_channel_layout_default(&layout, kChannels);
    SwrContext *swr = nullptr;
    const AVSampleFormat in = interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
    if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, 48000, &layout, in, 48000, 0, nullptr) < 0 ||
        swr_init(swr) < 0) {
        state.SkipWithError("libswresample refused the conversion");
        return;
    }
    Input input(interleaved);
    std::int16_t *out = aligned<std::int16_t>(std::size_t{kFrames} * kChannels);
    const std::uint8_t *planes[kChannels];
    for (UInt32 c = 0; c < kChannels; ++c)
        planes[c] = reinterpret_cast<const std::uint8_t *>(input.samples + (interleaved ? 0 : std::size_t{c} * kFrames));
    std::uint8_t *outPlanes[1] = {reinterpret_cast<std::uint8_t *>(out)};
    for (auto _ : state) {
        benchmark::DoNotOptimize(swr_convert(swr, outPlanes, kFrames, planes, kFrames));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
    std::free(out);
    swr_free(&swr);
    av_channel_layout_uninit(&layout);
}
BENCHMARK_CAPTURE(Swresample, 8to8_interleaved, true);
BENCHMARK_CAPTURE(Swresample, 8to8_eight_buffers, false);
#endif

}  // namespace

BENCHMARK_MAIN();
