// Fuzz target: capture's IO cycle on fuzzed input buffer lists. Each input is a
// capture context (stream channels C, a sample buffer of exactly C × 8192
// slots with arbitrary earlier content) and one to four cycles, each a buffer
// list of fuzzed buffer counts, channels per buffer, byte sizes (whole frames,
// parts of frames, fewer or more frames than the first buffer, past the frame
// cap) and buffers without data, with floats from the edges of the conversion.
//
// Every allocation is exactly as large as the platform would hand over (the
// list itself, each buffer's bytes, the sample buffer), so the address
// sanitizer sees any access outside them. Checked beyond the sanitizers:
//   - the cycle (captureCycle) on every instruction-set variant this
//     processor runs returns the byte count of a plain reference and leaves
//     every slot of the sample buffer as the reference leaves it, including
//     the slots a cycle must not touch;
//   - every variant of the run conversion (convertSamples) equals the
//     reference conversion sample by sample.
//
// The reference follows the rules of the IO cycle:
//   - no list, no buffers, no data in the first buffer or no channels in it:
//     nothing is written and no slot changes;
//   - frames = first buffer's bytes / (its channels × 4), at most 8192; none:
//     nothing is written;
//   - buffers in list order give consecutive device channels; stream channel k
//     of frame f comes from device channel k and goes to slot f × C + k;
//   - a buffer without data leaves its channels' slots as they were;
//   - a later buffer is read only within its own bytes: frames it does not
//     hold whole are written as silence;
//   - a sample s converts as x = s × 32767 in single precision, clamped to
//     [-32768, 32767], truncated toward zero; not a number gives 0;
//   - the cycle returns frames × C × 2 bytes.
#include "capture/capture.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <standin/processor.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

// The harness's own loops over whole buffers (filling, the reference, the
// comparison) are left out of the coverage feedback: it would only slow the
// run down, and the code under test gives the fuzzer its signal.
#define HARNESS_LOOP __attribute__((no_sanitize("coverage")))

namespace {

constexpr std::int64_t kFrameCap = 8192;
constexpr std::int64_t kMostChannels = 40;  // of the stream

[[noreturn]] void Fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "\n==== invariant broken: %s\n     %s\n", what, detail.c_str());
  std::abort();
}

// ---- The reference --------------------------------------------------------------

HARNESS_LOOP std::int16_t ReferenceSample(float s) {
  const float x = s * 32767.0f;  // single precision
  if (std::isnan(x)) return 0;
  double clamped = x > 32767.0f ? 32767.0 : std::max(static_cast<double>(x), -32768.0);
  return static_cast<std::int16_t>(std::trunc(clamped));
}

// One input buffer as the harness made it.
struct Buffer {
  std::uint32_t channels = 0;
  std::uint32_t bytes = 0;
  float *data = nullptr;  // exactly `bytes` long; null for a buffer without data
};

// One cycle over `slots` (C × 8192); returns the bytes the cycle writes.
HARNESS_LOOP std::size_t ReferenceCycle(std::vector<std::int16_t> &slots, std::int64_t c,
                                        const std::vector<Buffer> *list) {
  if (list == nullptr || list->empty()) return 0;
  const Buffer &first = (*list)[0];
  if (first.data == nullptr || first.channels == 0) return 0;
  const std::int64_t frames = std::min<std::int64_t>(first.bytes / (std::int64_t{first.channels} * 4), kFrameCap);
  if (frames == 0) return 0;
  std::int64_t offset = 0;
  for (const Buffer &buffer : *list) {
    if (offset >= c) break;
    const std::int64_t n = buffer.channels;
    if (buffer.data != nullptr) {
      for (std::int64_t ch = 0; ch < n && offset + ch < c; ++ch) {
        const std::int64_t k = offset + ch;
        for (std::int64_t f = 0; f < frames; ++f) {
          const bool whole = (f + 1) * n * 4 <= std::int64_t{buffer.bytes};
          slots[static_cast<std::size_t>(f * c + k)] =
              whole ? ReferenceSample(buffer.data[f * n + ch]) : std::int16_t{0};
        }
      }
    }
    offset += n;
  }
  return static_cast<std::size_t>(frames * c * 2);
}

// ---- Fuzzed values --------------------------------------------------------------

// Floats where the conversion has edges: the clamps, the asymmetric -32768,
// the last value that truncates to 0 or 1, signed zeros, NaNs, infinities.
HARNESS_LOOP float EdgeFloat(std::uint32_t pick) {
  const float kEdges[] = {
      0.0f,
      -0.0f,
      1.0f,
      -1.0f,
      0.5f,
      -0.5f,
      2.0f,
      -2.0f,
      -32768.0f / 32767.0f,
      std::nextafter(-32768.0f / 32767.0f, 0.0f),
      std::nextafter(1.0f, 2.0f),
      1.0f / 32767.0f,
      std::nextafter(1.0f / 32767.0f, 0.0f),
      -1.0f / 32767.0f,
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::quiet_NaN(),
      -std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::max(),
      std::numeric_limits<float>::lowest(),
      std::numeric_limits<float>::denorm_min(),
      -std::numeric_limits<float>::min(),
      3.0e9f,
      -3.0e9f,
  };
  return kEdges[pick % std::size(kEdges)];
}

// A small generator, seeded from the input, for buffers too long to take
// every sample from the input.
struct Generator {
  std::uint64_t state;
  HARNESS_LOOP std::uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 32);
  }
  HARNESS_LOOP float sample(int mode) {
    const std::uint32_t r = next();
    switch (mode) {
      case 0:
        return EdgeFloat(r);
      case 1: {  // any bit pattern
        float f;
        std::memcpy(&f, &r, sizeof f);
        return f;
      }
      case 2:
        return (static_cast<float>(r) / 4294967296.0f) * 2.25f - 1.125f;  // around the full scale
      default:
        return (r & 7) == 0 ? EdgeFloat(r >> 3) : (static_cast<float>(r >> 8) / 16777216.0f) * 2.0f - 1.0f;
    }
  }
};

// Channels of one buffer: mostly small, sometimes zero or huge.
std::uint32_t FuzzedChannels(FuzzedDataProvider &in) {
  static const std::uint32_t kOdd[] = {0, 9, 16, 64, 0x3FFFFFFFu, 0x40000000u, 0xFFFFFFFFu};
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.PickValueInArray(kOdd);
  return in.ConsumeIntegralInRange<std::uint32_t>(1, 8);
}

// A frame count: mostly short, sometimes around the vector widths, sometimes at the cap.
std::int64_t FuzzedFrames(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return in.ConsumeIntegralInRange<std::int64_t>(0, 600);
    case 1:
      return in.ConsumeIntegralInRange<std::int64_t>(kFrameCap - 3, kFrameCap + 1900);
    default:
      return in.ConsumeIntegralInRange<std::int64_t>(0, 40);
  }
}

// The most bytes one buffer takes, whatever its channels say.
constexpr std::int64_t kMostBytes = std::int64_t{10100} * 9 * 4;

void FreeBuffers(std::vector<Buffer> &buffers) {
  for (Buffer &b : buffers) std::free(b.data);
  buffers.clear();
}

HARNESS_LOOP void FillFloats(float *data, std::size_t count, Generator &gen, int mode) {
  for (std::size_t k = 0; k < count; ++k) data[k] = gen.sample(mode);
}

HARNESS_LOOP void FillSlots(std::vector<std::int16_t> &slots, Generator &gen, bool noisy, std::int16_t fill) {
  for (std::int16_t &slot : slots) slot = noisy ? static_cast<std::int16_t>(gen.next()) : fill;
}

// Fuzzed buffers for one cycle, every one allocated to exactly its byte size.
std::vector<Buffer> FuzzedBuffers(FuzzedDataProvider &in, Generator &gen) {
  std::vector<Buffer> buffers;
  const std::size_t count = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegralInRange<std::size_t>(0, 20)
                                                                       : in.ConsumeIntegralInRange<std::size_t>(0, 9);
  std::int64_t firstFrames = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Buffer b;
    b.channels = (i > 0 && in.ConsumeBool()) ? buffers[0].channels : FuzzedChannels(in);
    std::int64_t frames = 0;
    switch (i == 0 ? 1 : in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        frames = firstFrames;
        break;  // as the first
      case 1:
        frames = FuzzedFrames(in);
        break;  // anything
      case 2:
        frames = firstFrames > 0 ? in.ConsumeIntegralInRange<std::int64_t>(0, firstFrames - 1) : 0;
        break;  // fewer
      default:
        frames = firstFrames + in.ConsumeIntegralInRange<std::int64_t>(1, 40);
        break;  // more
    }
    if (i == 0) firstFrames = frames;
    std::int64_t bytes = frames * std::int64_t{b.channels} * 4;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        bytes += in.ConsumeIntegralInRange<int>(1, 15);
        break;  // part of a frame more
      case 1:
        bytes -= in.ConsumeIntegralInRange<int>(1, 15);
        break;  // part of a frame less
      case 2:
        bytes = in.ConsumeIntegralInRange<std::int64_t>(0, 64);
        break;  // any small size
      default:
        break;  // whole frames
    }
    bytes = std::clamp<std::int64_t>(bytes, 0, kMostBytes);
    b.bytes = static_cast<std::uint32_t>(bytes);
    const bool present = in.ConsumeIntegralInRange<int>(0, 5) != 0;
    if (present) {
      // A buffer of no bytes still has data: one byte, too short for any sample.
      b.data = static_cast<float *>(std::malloc(std::max<std::size_t>(static_cast<std::size_t>(bytes), 1)));
      const int mode = in.ConsumeIntegralInRange<int>(0, 3);
      const std::size_t whole = static_cast<std::size_t>(bytes) / 4;
      FillFloats(b.data, whole, gen, mode);
      // Some samples straight from the input.
      const std::size_t direct = std::min<std::size_t>(whole, in.ConsumeIntegralInRange<std::size_t>(0, 8));
      for (std::size_t k = 0; k < direct; ++k) {
        const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
        std::memcpy(&b.data[in.ConsumeIntegralInRange<std::size_t>(0, whole - 1)], &bits, sizeof bits);
      }
      // The bytes of a part of a float at the end are there too.
      for (std::size_t k = whole * 4; k < static_cast<std::size_t>(bytes); ++k)
        reinterpret_cast<unsigned char *>(b.data)[k] = static_cast<unsigned char>(gen.next());
    }
    buffers.push_back(b);
  }
  return buffers;
}

// The list as the platform hands it: exactly the header and its buffers.
AudioBufferList *MakeList(const std::vector<Buffer> &buffers) {
  const std::size_t size = offsetof(AudioBufferList, mBuffers) + buffers.size() * sizeof(AudioBuffer);
  auto *list = static_cast<AudioBufferList *>(std::malloc(size));
  list->mNumberBuffers = static_cast<UInt32>(buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    AudioBuffer *b = reinterpret_cast<AudioBuffer *>(reinterpret_cast<unsigned char *>(list) +
                                                     offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer));
    b->mNumberChannels = buffers[i].channels;
    b->mDataByteSize = buffers[i].bytes;
    b->mData = buffers[i].data;
  }
  return list;
}

std::string Describe(std::int64_t c, const std::vector<Buffer> *buffers) {
  std::string text = "C " + std::to_string(c) + "; ";
  if (buffers == nullptr) return text + "no list";
  text += std::to_string(buffers->size()) + " buffers:";
  for (const Buffer &b : *buffers) {
    text += " [" + std::to_string(b.channels) + " ch, " + std::to_string(b.bytes) + " bytes" +
            (b.data ? "]" : ", no data]");
  }
  return text;
}

// The variants this processor runs.
const std::vector<CaptureVariant> &Variants() {
  static const std::vector<CaptureVariant> variants = [] {
    const CaptureVariant widest =
        captureVariantFor([](const char *name) { return StandInProcessorFeature(name) == 1; });
    std::vector<CaptureVariant> all;
    for (CaptureVariant v : kCaptureVariants)
      if (v <= widest) all.push_back(v);
    return all;
  }();
  return variants;
}

void Compare(const char *variant, std::size_t bytes, std::size_t expectedBytes, const std::int16_t *slots,
             const std::vector<std::int16_t> &expected, std::int64_t c, const std::vector<Buffer> *buffers) {
  if (bytes != expectedBytes) {
    Fail("cycle byte count", std::string("variant ") + variant + " returned " + std::to_string(bytes) + ", reference " +
                                 std::to_string(expectedBytes) + "\n     " + Describe(c, buffers));
  }
  if (std::memcmp(slots, expected.data(), expected.size() * sizeof(std::int16_t)) == 0) return;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (slots[i] != expected[i]) {
      Fail("sample buffer differs from the reference",
           std::string("variant ") + variant + ": slot " + std::to_string(i) + " (frame " +
               std::to_string(static_cast<std::int64_t>(i) / c) + ", stream channel " +
               std::to_string(static_cast<std::int64_t>(i) % c) + ") is " + std::to_string(slots[i]) + ", reference " +
               std::to_string(expected[i]) + "\n     " + Describe(c, buffers));
    }
  }
}

HARNESS_LOOP bool SameAsReference(const std::int16_t *out, const float *in, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (out[i] != ReferenceSample(in[i])) return false;
  return true;
}

// The run conversion of each variant against the reference, on one buffer's floats.
void ConversionCase(const Buffer &buffer) {
  if (buffer.data == nullptr) return;
  const std::size_t count = buffer.bytes / 4;
  auto *out = static_cast<std::int16_t *>(std::malloc(count * sizeof(std::int16_t) + 1));
  for (CaptureVariant v : Variants()) {
    convertSamples(v, out, buffer.data, count);
    if (SameAsReference(out, buffer.data, count)) continue;
    for (std::size_t i = 0; i < count; ++i) {
      if (out[i] != ReferenceSample(buffer.data[i])) {
        char detail[160];
        std::snprintf(detail, sizeof detail, "variant %s: %a gave %d, reference %d", captureVariantName(v),
                      static_cast<double>(buffer.data[i]), out[i], ReferenceSample(buffer.data[i]));
        Fail("run conversion", detail);
      }
    }
  }
  std::free(out);
}

// The sample buffer of C channels: exactly C × 8192 slots, made once per C and
// kept, as large allocations made anew for every input would dominate the run.
std::int16_t *gSampleBuffers[kMostChannels + 1];

std::int16_t *SampleBuffer(std::int64_t c) {
  std::int16_t *&buffer = gSampleBuffers[c];
  if (buffer == nullptr) buffer = new std::int16_t[static_cast<std::size_t>(c * kFrameCap)];
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::int64_t c = in.ConsumeIntegralInRange<int>(0, 7) == 0
                             ? in.ConsumeIntegralInRange<std::int64_t>(1, kMostChannels)
                             : in.ConsumeIntegralInRange<std::int64_t>(1, 9);
  Generator gen{in.ConsumeIntegral<std::uint64_t>()};

  // The sample buffer, exactly C × 8192 slots, with whatever an earlier cycle
  // (or the allocation) left in it.
  const std::size_t slotCount = static_cast<std::size_t>(c * kFrameCap);
  static std::vector<std::int16_t> expected, before;
  expected.resize(slotCount);
  const std::int16_t fill = in.ConsumeIntegral<std::int16_t>();
  const bool noisy = in.ConsumeBool();
  FillSlots(expected, gen, noisy, fill);
  std::int16_t *samples = SampleBuffer(c);
  CaptureContext context;
  context.channels = c;
  context.samples = samples;

  const int cycles = in.ConsumeIntegralInRange<int>(1, 4);
  for (int n = 0; n < cycles; ++n) {
    const bool noList = in.ConsumeIntegralInRange<int>(0, 31) == 0;
    std::vector<Buffer> buffers = noList ? std::vector<Buffer>() : FuzzedBuffers(in, gen);
    AudioBufferList *list = noList ? nullptr : MakeList(buffers);
    const std::vector<Buffer> *described = noList ? nullptr : &buffers;

    before = expected;
    const std::size_t expectedBytes = ReferenceCycle(expected, c, described);

    for (CaptureVariant v : Variants()) {
      std::memcpy(samples, before.data(), slotCount * sizeof(std::int16_t));
      context.variant = v;
      const std::size_t bytes = captureCycle(context, list);
      Compare(captureVariantName(v), bytes, expectedBytes, samples, expected, c, described);
    }

    if (!buffers.empty()) ConversionCase(buffers[in.ConsumeIntegralInRange<std::size_t>(0, buffers.size() - 1)]);
    std::free(list);
    FreeBuffers(buffers);
  }
  return 0;
}
