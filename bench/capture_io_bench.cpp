// How long the capture IO block's work takes on 512-frame cycles (everything
// but handing the bytes on), for every stream layout the IO block has a loop
// for and its general path, on each instruction-set variant this processor
// runs, beside a memcpy of an 8-channel cycle's input bytes and, when it is
// installed, libswresample converting the same 8-channel float input to
// 16-bit. All buffers are 64-byte aligned. A name reads
// CaptureCycle/<device channels>to<stream channels>_<buffers>/<variant>: the
// work as set-up arranges it on a processor that offers no more than that
// variant. Compare figures within one run only.
//
//   build/default/bench/capture_io_bench --benchmark_repetitions=10 \
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include "capture/capture.h"

#include <benchmark/benchmark.h>
#include <standin/processor.h>

#include <cstdlib>
#include <cstring>
#include <string>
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

template <class T>
T *aligned(std::size_t count) {
  void *memory = std::aligned_alloc(64, (count * sizeof(T) + 63) / 64 * 64);
  std::memset(memory, 0, count * sizeof(T));
  return static_cast<T *>(memory);
}

// A signal that crosses the clamp now and then, as loud material does.
void fill(float *samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>((i * 7919) % 2001) / 900.0f - 1.1f;
}

// One cycle's input: one interleaved buffer of n channels (8 unless said), or
// n buffers of one.
struct Input {
  explicit Input(bool interleaved, UInt32 n = kChannels) : samples(aligned<float>(std::size_t{kFrames} * n)) {
    fill(samples, std::size_t{kFrames} * n);
    if (interleaved) {
      list.list.mNumberBuffers = 1;
      list.list.mBuffers[0] = {n, kFrames * n * 4, samples};
    } else {
      list.list.mNumberBuffers = n;
      for (UInt32 b = 0; b < n; ++b) list.list.mBuffers[b] = {1, kFrames * 4, samples + std::size_t{b} * kFrames};
    }
  }
  ~Input() { std::free(samples); }
  float *samples;
  struct {
    AudioBufferList list{};
    AudioBuffer more[kChannels - 1]{};
  } list;
};

void CaptureCycle(benchmark::State &state, CaptureVariant variant, UInt32 deviceChannels, std::int64_t streamChannels,
                  bool interleaved) {
  Input input(interleaved, deviceChannels);
  CaptureContext context;
  context.channels = streamChannels;
  context.samples = aligned<std::int16_t>(static_cast<std::size_t>(streamChannels * kCaptureFrameCap));
  context.variant = variant;
  for (auto _ : state) {
    benchmark::DoNotOptimize(captureCycle(context, &input.list.list));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrames * deviceChannels * 4));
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

BENCHMARK(Memcpy);

// What the stand-in's sysctlbyname would report: this processor's features.
bool processorOffers(const char *name) {
  return StandInProcessorFeature(name) == 1;
}

// One interleaved buffer of n channels, or n single-channel buffers, into C
// stream channels: every layout the IO block has a loop for, and the general
// path (8 to 4 from one buffer).
void registerCycles() {
  const struct {
    const char *name;
    UInt32 deviceChannels;
    std::int64_t streamChannels;
    bool interleaved;
  } layouts[] = {
      {"8to8_interleaved", 8, 8, true},    {"8to2_interleaved", 8, 2, true},    {"8to1_interleaved", 8, 1, true},
      {"6to2_interleaved", 6, 2, true},    {"6to1_interleaved", 6, 1, true},    {"4to2_interleaved", 4, 2, true},
      {"4to1_interleaved", 4, 1, true},    {"2to1_interleaved", 2, 1, true},    {"8to4_interleaved", 8, 4, true},
      {"8to8_eight_buffers", 8, 8, false}, {"8to7_eight_buffers", 8, 7, false}, {"8to6_eight_buffers", 8, 6, false},
      {"8to5_eight_buffers", 8, 5, false}, {"8to4_eight_buffers", 8, 4, false}, {"8to3_eight_buffers", 8, 3, false},
      {"8to2_eight_buffers", 8, 2, false},
  };
  const CaptureVariant widest = captureVariantFor(processorOffers);
  for (const auto &layout : layouts)
    for (CaptureVariant variant : kCaptureVariants)
      if (variant <= widest)
        benchmark::RegisterBenchmark(
            (std::string("CaptureCycle/") + layout.name + "/" + captureVariantName(variant)).c_str(), CaptureCycle,
            variant, layout.deviceChannels, layout.streamChannels, layout.interleaved);
}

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

int main(int argc, char **argv) {
  registerCycles();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
