// How long the capture IO block's work takes on cycles of 64, 512 and 4,096
// frames (everything but handing the bytes on), for every stream layout the
// IO block has a loop for and its general path, on each instruction-set
// variant this processor runs, beside a memcpy of the cycle's input bytes
// and, when it is installed, libswresample converting the same float input
// to 16-bit (all 8 channels, or the first 2). All buffers are 64-byte
// aligned. A name reads CaptureCycle/<device channels>to<stream
// channels>_<buffers>/<frames>/<variant>: the work as set-up arranges it on a
// processor that offers no more than that variant. Compare figures within one
// run only: at its end the run prints each variant's median time over
// libswresample's and over the baseline's, layout by layout.
//
//   build/default/bench/capture_io_bench --benchmark_repetitions=10 \
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include "capture/capture.h"

#include <benchmark/benchmark.h>
#include <standin/processor.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#if defined(RINGFOLD_BENCH_SWRESAMPLE)
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}
#endif

namespace {

constexpr UInt32 kSizes[] = {64, 512, 4096};  // frames per cycle
constexpr UInt32 kChannels = 8;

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

// One cycle's input of `frames`: one interleaved buffer of n channels, or n
// buffers of one.
struct Input {
  Input(bool interleaved, UInt32 n, UInt32 frames) : samples(aligned<float>(std::size_t{frames} * n)) {
    fill(samples, std::size_t{frames} * n);
    if (interleaved) {
      list.list.mNumberBuffers = 1;
      list.list.mBuffers[0] = {n, frames * n * 4, samples};
    } else {
      list.list.mNumberBuffers = n;
      for (UInt32 b = 0; b < n; ++b) list.list.mBuffers[b] = {1, frames * 4, samples + std::size_t{b} * frames};
    }
  }
  ~Input() { std::free(samples); }
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;
  float *samples;
  struct {
    AudioBufferList list{};
    AudioBuffer more[kChannels - 1]{};
  } list;
};

void CaptureCycle(benchmark::State &state, CaptureVariant variant, UInt32 deviceChannels, std::int64_t streamChannels,
                  bool interleaved, UInt32 frames) {
  Input input(interleaved, deviceChannels, frames);
  CaptureContext context;
  context.channels = streamChannels;
  context.samples = aligned<std::int16_t>(static_cast<std::size_t>(streamChannels * kCaptureFrameCap));
  context.variant = variant;
  for (auto _ : state) {
    benchmark::DoNotOptimize(captureCycle(context, &input.list.list));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * deviceChannels * 4));
  std::free(context.samples);
}

// A memcpy of an 8-channel cycle's input bytes.
void Memcpy(benchmark::State &state, UInt32 frames) {
  const std::size_t bytes = std::size_t{frames} * kChannels * sizeof(float);
  float *from = aligned<float>(std::size_t{frames} * kChannels);
  float *to = aligned<float>(std::size_t{frames} * kChannels);
  fill(from, std::size_t{frames} * kChannels);
  for (auto _ : state) {
    benchmark::DoNotOptimize(from);
    std::memcpy(to, from, bytes);
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::free(from);
  std::free(to);
}

// What the stand-in's sysctlbyname would report: this processor's features.
bool processorOffers(const char *name) {
  return StandInProcessorFeature(name) == 1;
}

// One interleaved buffer of n channels, or n single-channel buffers, into C
// stream channels: every layout the IO block has a loop for, and the general
// path (8 to 4 from one buffer).
struct Layout {
  const char *name;
  UInt32 deviceChannels;
  std::int64_t streamChannels;
  bool interleaved;
};
constexpr Layout kLayouts[] = {
    {"8to8_interleaved", 8, 8, true},    {"8to2_interleaved", 8, 2, true},    {"8to1_interleaved", 8, 1, true},
    {"6to2_interleaved", 6, 2, true},    {"6to1_interleaved", 6, 1, true},    {"4to2_interleaved", 4, 2, true},
    {"4to1_interleaved", 4, 1, true},    {"2to1_interleaved", 2, 1, true},    {"8to4_interleaved", 8, 4, true},
    {"8to8_eight_buffers", 8, 8, false}, {"8to7_eight_buffers", 8, 7, false}, {"8to6_eight_buffers", 8, 6, false},
    {"8to5_eight_buffers", 8, 5, false}, {"8to4_eight_buffers", 8, 4, false}, {"8to3_eight_buffers", 8, 3, false},
    {"8to2_eight_buffers", 8, 2, false},
};

void registerCycles() {
  const CaptureVariant widest = captureVariantFor(processorOffers);
  for (UInt32 frames : kSizes) {
    benchmark::RegisterBenchmark(("Memcpy/" + std::to_string(frames)).c_str(), Memcpy, frames);
    for (const Layout &layout : kLayouts)
      for (CaptureVariant variant : kCaptureVariants)
        if (variant <= widest)
          benchmark::RegisterBenchmark((std::string("CaptureCycle/") + layout.name + "/" + std::to_string(frames) +
                                        "/" + captureVariantName(variant))
                                           .c_str(),
                                       CaptureCycle, variant, layout.deviceChannels, layout.streamChannels,
                                       layout.interleaved, frames);
  }
}

#if defined(RINGFOLD_BENCH_SWRESAMPLE)
// libswresample's float to signed 16-bit conversion of the same cycle, same
// rate: all 8 channels, packed (one interleaved buffer) or planar (eight
// buffers), or the first 2 of them: planar, the first two buffers; packed,
// two of the 8 interleaved channels picked by a channel map.
void Swresample(benchmark::State &state, std::int64_t streamChannels, bool interleaved, UInt32 frames) {
  AVChannelLayout in, out;
  av_channel_layout_default(&out, static_cast<int>(streamChannels));
  const bool picked = interleaved && streamChannels != kChannels;
  av_channel_layout_default(&in, picked ? kChannels : static_cast<int>(streamChannels));
  SwrContext *swr = nullptr;
  const AVSampleFormat format = interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
  const int map[kChannels] = {0, 1, 2, 3, 4, 5, 6, 7};
  bool refused = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, 48000, &in, format, 48000, 0, nullptr) < 0;
  if (!refused && picked)
    refused = av_opt_set_int(swr, "used_channel_count", streamChannels, 0) < 0 || swr_set_channel_mapping(swr, map) < 0;
  if (refused || swr_init(swr) < 0) {
    state.SkipWithError("libswresample refused the conversion");
    swr_free(&swr);
    return;
  }
  Input input(interleaved, kChannels, frames);
  std::int16_t *samples = aligned<std::int16_t>(std::size_t{frames} * kChannels);
  const std::uint8_t *planes[kChannels];
  for (UInt32 c = 0; c < kChannels; ++c)
    planes[c] = reinterpret_cast<const std::uint8_t *>(input.samples + (interleaved ? 0 : std::size_t{c} * frames));
  std::uint8_t *outPlanes[1] = {reinterpret_cast<std::uint8_t *>(samples)};
  // The same job: each sample within two steps of the capture rule's (it
  // scales by 32768 and rounds where the rule scales by 32767 and truncates).
  swr_convert(swr, outPlanes, static_cast<int>(frames), planes, static_cast<int>(frames));
  for (UInt32 f = 0; f < frames; ++f)
    for (std::int64_t k = 0; k < streamChannels; ++k) {
      const float x = interleaved ? input.samples[f * kChannels + k] : input.samples[k * frames + f];
      if (std::abs(samples[f * streamChannels + k] - convertSample(x)) > 2) {
        state.SkipWithError("libswresample converted other samples");
        swr_free(&swr);
        return;
      }
    }
  for (auto _ : state) {
    benchmark::DoNotOptimize(swr_convert(swr, outPlanes, static_cast<int>(frames), planes, static_cast<int>(frames)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * kChannels * 4));
  std::free(samples);
  swr_free(&swr);
  av_channel_layout_uninit(&in);
  av_channel_layout_uninit(&out);
}

void registerSwresample() {
  for (UInt32 frames : kSizes)
    for (const Layout &layout : kLayouts)
      if (layout.deviceChannels == kChannels && (layout.streamChannels == 8 || layout.streamChannels == 2))
        benchmark::RegisterBenchmark(("Swresample/" + std::string(layout.name) + "/" + std::to_string(frames)).c_str(),
                                     Swresample, layout.streamChannels, layout.interleaved, frames);
}
#endif

// The console's report, and at the end each variant's median time over
// libswresample's for the same layout and size, and over the baseline's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[run.run_name.str()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-48s %12s %12s\n", "median time over", "swresample", "baseline");
    for (const auto &[name, time] : medians_) {
      if (name.rfind("CaptureCycle/", 0) != 0) continue;
      const std::string rest = name.substr(13);                   // layout/frames/variant
      const std::string cycle = rest.substr(0, rest.rfind('/'));  // layout/frames
      std::printf("%-48s %12s %12s\n", name.c_str(), ratio(time, "Swresample/" + cycle).c_str(),
                  ratio(time, "CaptureCycle/" + cycle + "/baseline").c_str());
    }
  }

 private:
  std::string ratio(double time, const std::string &other) const {
    const auto found = medians_.find(other);
    if (found == medians_.end() || found->second <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", time / found->second);
    return text;
  }
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char **argv) {
  registerCycles();
#if defined(RINGFOLD_BENCH_SWRESAMPLE)
  av_log_set_level(AV_LOG_ERROR);  // not its note that the channel map leaves the layout aside
  registerSwresample();
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
