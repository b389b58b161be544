// Drift compensation's resampler (platform/coreaudio/devices/ClockLink.h, libsoxr's
// high-quality recipe) against libsamplerate's sinc converters when its
// development files are installed (libsamplerate0-dev): a 1 kHz sine at
// 48 kHz, 8 channels, resampled by 1.00005 (a clock 50 ppm fast) in cycles
// of 512 frames. Time is per cycle; the counters give the frames a second
// and the largest difference from the ideal resampled sine, in dB against its
// amplitude (measured past the start, delay fitted).
#include "devices/ClockLink.h"

#include <benchmark/benchmark.h>

#ifdef RINGFOLD_BENCH_SAMPLERATE
#include <samplerate.h>
#endif

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace {

constexpr int kChannels = 8;
constexpr unsigned kFrames = 512;
constexpr double kRatio = 1.00005, kRate = 48000, kTone = 1000, kLevel = 0.5;

double ideal(double frame) {
  return kLevel * std::sin(2 * std::numbers::pi * kTone * frame / kRate);
}

void fill(std::vector<float> &in, long long first) {
  for (unsigned f = 0; f < kFrames; ++f) {
    const auto v = static_cast<float>(ideal(static_cast<double>(first + f)));
    for (int c = 0; c < kChannels; ++c) in[f * kChannels + c] = v;
  }
}

// Pushes `cycles` cycles through `cycle` (which returns the frames it made
// into `out`) and gives the largest difference, in dB, from the ideal sine
// after the first 40,000 frames, at the delay (0 ... 2048 frames) that fits best.
double largestDifferenceDB(const std::function<size_t(const float *, float *)> &cycle, int cycles) {
  std::vector<float> in(kFrames * kChannels), out((kFrames * 2 + 8192) * kChannels), channel;
  for (int k = 0; k < cycles; ++k) {
    fill(in, static_cast<long long>(k) * kFrames);
    const size_t made = cycle(in.data(), out.data());
    for (size_t f = 0; f < made; ++f) channel.push_back(out[f * kChannels]);
  }
  auto worst = [&](double delay, size_t step) {
    double e = 0;
    for (size_t j = 40000; j + 1000 < channel.size(); j += step)
      e = std::max(e, std::fabs(channel[j] - ideal(static_cast<double>(j) / kRatio - delay)));
    return e;
  };
  double best = 1e9, at = 0;
  for (double d = 0; d <= 2048; d += 1) {
    if (double e = worst(d, 97); e < best) best = e, at = d;
  }
  for (double step = 1.0 / 64; step > 1e-7; step /= 64) {
    const double around = at;
    for (double d = around - 64 * step; d <= around + 64 * step; d += step) {
      if (double e = worst(d, 97); e < best) best = e, at = d;
    }
  }
  return 20 * std::log10(std::max(worst(at, 1), 1e-12) / kLevel);
}

void SoxrHighQuality(benchmark::State &state) {
  simaudio::Resampler r;
  r.setUp(kRatio, kChannels, kFrames, kFrames + 16);
  std::vector<float> in(kFrames * kChannels), out((kFrames + 16) * kChannels);
  fill(in, 0);
  long long pulled = 0;
  for (auto _ : state) {
    r.push(in.data(), kFrames);
    // As many frames as the receiving clock has moved over the cycle.
    const auto count = static_cast<unsigned>(std::floor((pulled + kFrames) * kRatio) - std::floor(pulled * kRatio));
    r.pull(out.data(), count);
    pulled += kFrames;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
  simaudio::Resampler q;
  q.setUp(kRatio, kChannels, kFrames, kFrames * 2);
  long long total = 0;
  state.counters["dB"] = largestDifferenceDB(
      [&](const float *i, float *o) {
        q.push(i, kFrames);
        const auto count = static_cast<unsigned>(std::floor((total + kFrames) * kRatio) - std::floor(total * kRatio));
        total += kFrames;
        q.pull(o, count);
        return static_cast<size_t>(count);
      },
      400);
  state.counters["short"] = static_cast<double>(q.shortFrames());
}
BENCHMARK(SoxrHighQuality);

#ifdef RINGFOLD_BENCH_SAMPLERATE
void Samplerate(benchmark::State &state) {
  const int type = static_cast<int>(state.range(0));
  state.SetLabel(src_get_name(type));
  int error = 0;
  SRC_STATE *s = src_new(type, kChannels, &error);
  std::vector<float> in(kFrames * kChannels), out((kFrames * 2 + 64) * kChannels);
  fill(in, 0);
  auto cycle = [&](SRC_STATE *src, const float *i, float *o) {
    SRC_DATA d{};
    d.data_in = i;
    d.input_frames = kFrames;
    d.data_out = o;
    d.output_frames = kFrames * 2 + 64;
    d.src_ratio = kRatio;
    src_process(src, &d);
    return static_cast<size_t>(d.output_frames_gen);
  };
  for (auto _ : state) benchmark::DoNotOptimize(cycle(s, in.data(), out.data()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
  src_delete(s);
  SRC_STATE *q = src_new(type, kChannels, &error);
  state.counters["dB"] = largestDifferenceDB([&](const float *i, float *o) { return cycle(q, i, o); }, 400);
  src_delete(q);
}
BENCHMARK(Samplerate)->Arg(SRC_SINC_FASTEST)->Arg(SRC_SINC_MEDIUM_QUALITY)->Arg(SRC_SINC_BEST_QUALITY);
#endif

}  // namespace

BENCHMARK_MAIN();
