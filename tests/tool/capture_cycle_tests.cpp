// The capture IO cycle in process: operand values, sample conversion, channel
// mapping across buffers, the frame cap, and what a cycle does with unusual
// buffers. Every stream is compared byte for byte, as a reader would see it.
#include "capture/capture.h"

#include "server/Simulator.h"

#include <gtest/gtest.h>
#include <standin/processor.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The variants this processor runs, the baseline first.
std::vector<CaptureVariant> runnableVariants() {
  const CaptureVariant widest = captureVariantFor([](const char *name) { return StandInProcessorFeature(name) == 1; });
  std::vector<CaptureVariant> variants;
  for (CaptureVariant v : kCaptureVariants)
    if (v <= widest) variants.push_back(v);
  return variants;
}

// The stream bytes of samples: signed 16-bit, low byte first.
std::string le16(const std::vector<int> &samples) {
  std::string bytes;
  for (int s : samples) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

// One input buffer of a cycle; `present` false hands the cycle a null mData.
struct Buffer {
  UInt32 channels;
  std::vector<float> data;
  bool present = true;
  UInt32 byteSize() const { return static_cast<UInt32>(data.size() * sizeof(float)); }
};

// An AudioBufferList with room for any number of buffers.
struct BufferList {
  explicit BufferList(std::vector<Buffer> &buffers)
      : storage(offsetof(AudioBufferList, mBuffers) + std::max<std::size_t>(buffers.size(), 1) * sizeof(AudioBuffer)) {
    auto *list = get();
    list->mNumberBuffers = static_cast<UInt32>(buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      AudioBuffer &b = list->mBuffers[i];
      b.mNumberChannels = buffers[i].channels;
      b.mDataByteSize = buffers[i].byteSize();
      b.mData = buffers[i].present ? buffers[i].data.data() : nullptr;
    }
  }
  AudioBufferList *get() { return reinterpret_cast<AudioBufferList *>(storage.data()); }
  std::vector<unsigned char> storage;
};

// A context as set-up makes it: a zero-filled sample buffer of C × 8192 slots.
struct Context {
  explicit Context(std::int64_t channels) : slots(static_cast<std::size_t>(channels * kCaptureFrameCap), 0) {
    context.channels = channels;
    context.samples = slots.data();
  }
  // Runs one cycle; returns the bytes it would write. Every instruction-set
  // variant the machine has runs the same cycle from the same slots and must
  // leave the same slots and the same count as the baseline.
  std::string cycle(std::vector<Buffer> buffers) {
    BufferList list(buffers);
    const std::vector<std::int16_t> before = slots;
    context.variant = CaptureVariant::baseline;
    const std::size_t bytes = captureCycle(context, list.get());
    const std::vector<std::int16_t> after = slots;
    for (CaptureVariant v : runnableVariants()) {
      slots = before;
      context.variant = v;
      EXPECT_EQ(captureCycle(context, list.get()), bytes) << captureVariantName(v);
      EXPECT_TRUE(slots == after) << captureVariantName(v);
    }
    slots = after;
    return std::string(reinterpret_cast<const char *>(slots.data()), bytes);
  }
  std::vector<std::int16_t> slots;
  CaptureContext context;
};

// Frame f, device channel c of a test signal: distinct per channel and frame,
// inside [-1, 1] for the frames used here.
float testSample(int f, int c) {
  return static_cast<float>(c + 1) / 16.0f + static_cast<float>(f) / 65536.0f;
}

std::vector<float> interleaved(int frames, int channels, int firstChannel = 0) {
  std::vector<float> data;
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) data.push_back(testSample(f, firstChannel + c));
  return data;
}

TEST(CaptureOperands, ChannelTexts) {
  const struct {
    const char *text;
    std::int64_t value;
  } cases[] = {
      {"0", 1},
      {"-3", 1},
      {"+4", 4},
      {"2", 2},
      {"abc", 16},
      {"4x", 16},
      {"+", 16},
      {"-", 16},
      {"", 16},
      {"9223372036854775808", 16},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", 1},
      {"-9223372036854775809", 16},
      {" 4", 16},
      {"4 ", 16},
      {"0x10", 16},
      {"+-4", 16},
      {"00012", 12},
      {"99999999999999999999999", 16},
  };
  for (const auto &c : cases) EXPECT_EQ(captureChannelsOperand(c.text), c.value) << '"' << c.text << '"';
}

TEST(CaptureOperands, FrameTexts) {
  const struct {
    std::optional<std::string_view> text;
    std::uint32_t value;
  } cases[] = {
      {std::nullopt, 64}, {"abc", 64}, {"-1", 64},  {"4294967296", 64}, {"-0", 0},
      {"0", 0},           {"+0", 0},   {"-000", 0}, {"+128", 128},      {"4294967295", 4294967295u},
      {"", 64},           {"+", 64},   {"-", 64},   {"12k", 64},        {"18446744073709551616", 64},
      {"512", 512},
  };
  for (const auto &c : cases) EXPECT_EQ(captureFramesOperand(c.text), c.value) << (c.text ? *c.text : "(absent)");
}

TEST(CaptureConversion, Table) {
  const struct {
    float in;
    int out;
  } cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {2.0f, 32767},
      {-2.0f, -32768},
      {kInf, 32767},
      {-kInf, -32768},
      {kNaN, 0},
      {-kNaN, 0},
      // -32768 only from a product of -32768 or less: -32768/32767 rounds to a
      // float whose product is exactly -32768; the float above it stays -32767.
      {-32768.0f / 32767.0f, -32768},
      {std::nextafter(-32768.0f / 32767.0f, 0.0f), -32767},
      {1.0f / 32767.0f, 1},
      {std::nextafter(1.0f / 32767.0f, 0.0f), 0},
      {-1.0f / 32767.0f, -1},
      {std::numeric_limits<float>::max(), 32767},
      {std::numeric_limits<float>::lowest(), -32768},
      {std::numeric_limits<float>::denorm_min(), 0},
      {3.0e9f, 32767},
      {-3.0e9f, -32768},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(convertSample(c.in), c.out) << c.in;
    // Through every vector path too, at every lane of the widest vector and in the tail.
    for (CaptureVariant v : runnableVariants()) {
      for (std::size_t at = 0; at < 37; ++at) {
        std::vector<float> in(37, 0.25f);
        in[at] = c.in;
        std::vector<std::int16_t> out(37, 1);
        convertSamples(v, out.data(), in.data(), in.size());
        EXPECT_EQ(out[at], c.out) << c.in << " at " << at << ", variant " << captureVariantName(v);
        EXPECT_EQ(out[at == 0 ? 1 : 0], 8191);
      }
    }
  }
}

// The vector path against the rule computed another way, over a spread of
// every exponent and sign (one float in 251 of all 2^32 bit patterns).
TEST(CaptureConversion, VectorPathFollowsTheRuleForEveryKindOfFloat) {
  std::vector<float> in;
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 251) {
    float f;
    const auto b = static_cast<std::uint32_t>(bits);
    std::memcpy(&f, &b, sizeof f);
    in.push_back(f);
  }
  for (CaptureVariant v : runnableVariants()) {
    SCOPED_TRACE(captureVariantName(v));
    std::vector<std::int16_t> out(in.size());
    convertSamples(v, out.data(), in.data(), in.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const float product = in[i] * 32767.0f;  // single precision, as the stream's rule says
      double expected = 0;
      if (!std::isnan(product)) expected = std::trunc(std::fmax(-32768.0, std::fmin(32767.0, double{product})));
      if (out[i] != static_cast<int>(expected) && wrong++ < 10)
        ADD_FAILURE() << in[i] << " gave " << out[i] << ", not " << expected;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(CaptureCycle, ChannelMapping) {
  const int F = 5;
  const struct {
    const char *layout;
    std::int64_t streamChannels;
    std::vector<Buffer> buffers;
    std::vector<int> expected;  // per frame, per stream channel: the device channel read
  } cases[] = {
      {"one buffer of 8, C = 2", 2, {{8, interleaved(F, 8)}}, {0, 1}},
      {"one buffer of 8, C = 8", 8, {{8, interleaved(F, 8)}}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"eight buffers of 1, C = 3",
       3,
       {{1, interleaved(F, 1, 0)},
        {1, interleaved(F, 1, 1)},
        {1, interleaved(F, 1, 2)},
        {1, interleaved(F, 1, 3)},
        {1, interleaved(F, 1, 4)},
        {1, interleaved(F, 1, 5)},
        {1, interleaved(F, 1, 6)},
        {1, interleaved(F, 1, 7)}},
       {0, 1, 2}},
      {"eight buffers of 1, C = 8",
       8,
       {{1, interleaved(F, 1, 0)},
        {1, interleaved(F, 1, 1)},
        {1, interleaved(F, 1, 2)},
        {1, interleaved(F, 1, 3)},
        {1, interleaved(F, 1, 4)},
        {1, interleaved(F, 1, 5)},
        {1, interleaved(F, 1, 6)},
        {1, interleaved(F, 1, 7)}},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"two buffers of 2, C = 3", 3, {{2, interleaved(F, 2, 0)}, {2, interleaved(F, 2, 2)}}, {0, 1, 2}},
      {"buffers of 2, 2 and 4, C = 8",
       8,
       {{2, interleaved(F, 2, 0)}, {2, interleaved(F, 2, 2)}, {4, interleaved(F, 4, 4)}},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"buffers of 2, 2 and 4, C = 5",
       5,
       {{2, interleaved(F, 2, 0)}, {2, interleaved(F, 2, 2)}, {4, interleaved(F, 4, 4)}},
       {0, 1, 2, 3, 4}},
      {"one buffer of 2, C = 2", 2, {{2, interleaved(F, 2)}}, {0, 1}},
      {"one buffer of 1, C = 1", 1, {{1, interleaved(F, 1)}}, {0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.layout);
    Context context(c.streamChannels);
    std::vector<int> samples;
    for (int f = 0; f < F; ++f)
      for (int channel : c.expected) samples.push_back(convertSample(testSample(f, channel)));
    EXPECT_EQ(context.cycle(c.buffers), le16(samples));
  }
}

// A buffer without data leaves its channels' slots as they were: the previous
// cycle's values, or silence before any cycle wrote them.
TEST(CaptureCycle, BufferWithoutDataKeepsItsSlots) {
  Context context(3);
  Buffer second{2, {0.5f, 0.5f, 0.5f, 0.5f}, false};
  EXPECT_EQ(context.cycle({{2, {1.0f, -1.0f, 1.0f, -1.0f}}, second}), le16({32767, -32767, 0, 32767, -32767, 0}));
  second.present = true;
  EXPECT_EQ(context.cycle({{2, {0.0f, 0.0f, 0.0f, 0.0f}}, second}), le16({0, 0, 16383, 0, 0, 16383}));
  second.present = false;
  EXPECT_EQ(context.cycle({{2, {1.0f, 1.0f, 1.0f, 1.0f}}, second}), le16({32767, 32767, 16383, 32767, 32767, 16383}));
}

// A stream channel beyond what the buffers supply is never written: silence
// from the zero-filled buffer, never leftover memory.
TEST(CaptureCycle, StreamChannelsNoBufferSuppliesAreSilence) {
  Context context(4);
  EXPECT_EQ(context.cycle({{2, {0.5f, -0.5f, 1.0f, -1.0f}}}), le16({16383, -16383, 0, 0, 32767, -32767, 0, 0}));
}

TEST(CaptureCycle, FrameCap) {
  const struct {
    int frames;
    std::int64_t written;
  } cases[] = {{10000, 8192}, {8192, 8192}, {8193, 8192}, {8191, 8191}, {1, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.frames);
    for (std::int64_t channels : {1, 2}) {
      Context context(channels);
      std::vector<float> data(static_cast<std::size_t>(c.frames) * 2);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = (i % 2 ? -0.5f : 0.5f);
      const std::string out = context.cycle({{2, data}});
      ASSERT_EQ(static_cast<std::int64_t>(out.size()), c.written * channels * 2);
      std::vector<int> expected;
      for (std::int64_t f = 0; f < c.written; ++f) {
        expected.push_back(16383);
        if (channels == 2) expected.push_back(-16383);
      }
      EXPECT_EQ(out, le16(expected));
    }
  }
}

TEST(CaptureCycle, CyclesThatWriteNothing) {
  Context context(2);
  std::vector<Buffer> none;
  EXPECT_EQ(context.cycle(none), "");
  EXPECT_EQ(captureCycle(context.context, nullptr), 0u);
  EXPECT_EQ(context.cycle({{2, {0.5f, 0.5f}, false}, {2, {0.5f, 0.5f}}}), "");  // first buffer without data
  EXPECT_EQ(context.cycle({{2, {0.5f}}}), "");                                  // less than one frame
  EXPECT_EQ(context.cycle({{2, {}}}), "");
  // Zero channels in the first buffer give no frame size, whatever its data.
  EXPECT_EQ(context.cycle({{0, {0.5f, 0.5f, 0.5f, 0.5f}}, {2, {0.5f, 0.5f}}}), "");
  // No slot was touched by any of them.
  for (std::int16_t s : context.slots) ASSERT_EQ(s, 0);
}

// The first buffer sets the frame count; a later buffer is read only within its
// own bytes, and the frames it lacks are silence.
TEST(CaptureCycle, ShortLaterBufferReadsOnlyItsOwnData) {
  Context context(4);
  // Fill every slot first, so that silence can't be mistaken for untouched slots.
  EXPECT_EQ(context.cycle({{4, std::vector<float>(16, 1.0f)}}).size(), 32u);
  const std::string out = context.cycle({
      {2, {0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f}},  // 4 frames
      {2, {0.25f, -0.25f, 0.25f, -0.25f, 0.25f}},                 // 2 whole frames and part of a third
  });
  EXPECT_EQ(out, le16({16383, -16383, 8191, -8191, 16383, -16383, 8191, -8191,  //
                       16383, -16383, 0, 0, 16383, -16383, 0, 0}));
  // A later buffer of zero channels contributes nothing and moves no channel.
  EXPECT_EQ(Context(2).cycle({{1, {0.5f, 0.5f}}, {0, {1.0f, 1.0f}}, {1, {-0.5f, -0.5f}}}),
            le16({16383, -16383, 16383, -16383}));
}

// Every stream channel of a multi-buffer device, cycle after cycle, with the
// per-buffer fast paths and the general path side by side.
TEST(CaptureCycle, UnevenLayoutsOverManyFrames) {
  const int F = 600;  // not a multiple of any vector width
  for (std::int64_t channels : {1, 2, 3, 5, 7, 8}) {
    SCOPED_TRACE(channels);
    std::vector<Buffer> buffers = {{3, interleaved(F, 3, 0)}, {1, interleaved(F, 1, 3)}, {4, interleaved(F, 4, 4)}};
    for (auto &b : buffers)
      for (std::size_t i = 0; i < b.data.size(); i += 7) b.data[i] = -b.data[i] * 40.0f;  // some clamped
    std::vector<int> expected;
    for (int f = 0; f < F; ++f)
      for (std::int64_t k = 0; k < channels; ++k) {
        const Buffer &b = k < 3 ? buffers[0] : k < 4 ? buffers[1] : buffers[2];
        const std::int64_t first = k < 3 ? 0 : k < 4 ? 3 : 4;
        expected.push_back(convertSample(b.data[static_cast<std::size_t>(f * b.channels + (k - first))]));
      }
    Context context(channels);
    EXPECT_EQ(context.cycle(buffers), le16(expected));
  }
}

// The layouts with loops of their own (the whole stream in one buffer, the
// first channels of one buffer, one single-channel buffer per stream channel)
// at lengths around every vector width, against the rule sample by sample.
TEST(CaptureCycle, FastLayoutsAtEveryLength) {
  std::vector<int> lengths;
  for (int f = 1; f <= 40; ++f) lengths.push_back(f);
  for (int f : {63, 64, 65, 127, 511, 512, 513, 8191}) lengths.push_back(f);
  for (int frames : lengths) {
    SCOPED_TRACE(frames);
    // One buffer of n channels, C of them streamed.
    for (int n : {1, 2, 4, 6, 8, 3}) {
      for (int c : {1, 2, n}) {
        if (c > n) continue;
        std::vector<float> data = interleaved(frames, n);
        for (std::size_t i = 0; i < data.size(); i += 5) data[i] = -data[i] * 20.0f;
        std::vector<int> expected;
        for (int f = 0; f < frames; ++f)
          for (int k = 0; k < c; ++k) expected.push_back(convertSample(data[static_cast<std::size_t>(f * n + k)]));
        Context context(c);
        ASSERT_EQ(context.cycle({{static_cast<UInt32>(n), data}}), le16(expected)) << n << " -> " << c;
      }
    }
    // c single-channel buffers, and one more than the stream takes.
    for (int c = 1; c <= 9; ++c) {
      std::vector<Buffer> buffers;
      for (int k = 0; k <= c; ++k) {
        buffers.push_back({1, interleaved(frames, 1, k)});
        buffers.back().data[0] = k % 2 ? kNaN : 3.0f;
      }
      std::vector<int> expected;
      for (int f = 0; f < frames; ++f)
        for (int k = 0; k < c; ++k)
          expected.push_back(convertSample(buffers[static_cast<std::size_t>(k)].data[static_cast<std::size_t>(f)]));
      Context context(c);
      ASSERT_EQ(context.cycle(buffers), le16(expected)) << c << " single-channel buffers";
    }
  }
}

}  // namespace

// Every layout with a loop of its own, and the general path, fed the edges of
// the conversion (not a number, infinities, clamped values, -1.0 and the
// first value that reaches -32768) in every channel, at every lane of the
// widest vector: each variant gives the rule's samples. Once with every edge,
// and once with only the edges whose product the 32-bit conversion holds (no
// not-a-number, infinity or sample beyond ±65,538), which the quick loops
// convert alone, without a second, exact pass.
TEST(CaptureCycle, EdgeValuesInEveryLayout) {
  const float edges[] = {kNaN,
                         -kNaN,
                         kInf,
                         -kInf,
                         1.0f,
                         -1.0f,
                         2.0f,
                         -2.0f,
                         0.5f,
                         -0.0f,
                         3.0e9f,
                         -3.0e9f,
                         65538.0f,
                         -32768.0f / 32767.0f,
                         std::nextafter(-32768.0f / 32767.0f, 0.0f),
                         1.0f / 32767.0f,
                         -0.25f};
  const float inRange[] = {1.0f,
                           -1.0f,
                           2.0f,
                           -2.0f,
                           0.5f,
                           -0.0f,
                           65536.0f,
                           -65536.0f,
                           1.5f,
                           -32768.0f / 32767.0f,
                           std::nextafter(-32768.0f / 32767.0f, 0.0f),
                           1.0f / 32767.0f,
                           -0.25f,
                           std::numeric_limits<float>::denorm_min(),
                           1.0001f,
                           -1.0001f,
                           0.999f};
  static_assert(std::size(edges) == std::size(inRange));
  constexpr int kEdges = std::size(edges);  // 17: prime, so every edge meets every lane
  for (const float *values : {edges, inRange}) {
    const struct {
      int deviceChannels;
      std::int64_t streamChannels;
      bool interleaved;
    } layouts[] = {
        {8, 8, true},  {8, 2, true},  {8, 1, true},  {6, 2, true},  {6, 1, true},  {4, 2, true},
        {4, 1, true},  {2, 1, true},  {8, 4, true},  {3, 2, true},  {8, 8, false}, {8, 7, false},
        {8, 6, false}, {8, 5, false}, {8, 4, false}, {8, 3, false}, {8, 2, false}, {9, 9, false},
    };
    for (int frames : {16 * kEdges, 16 * kEdges + 5}) {
      for (const auto &l : layouts) {
        SCOPED_TRACE(std::to_string(l.deviceChannels) + " -> " + std::to_string(l.streamChannels) +
                     (l.interleaved ? " interleaved, " : " buffers, ") + std::to_string(frames) + " frames");
        auto sample = [&](int f, int ch) { return values[(f + ch * 5) % kEdges]; };
        std::vector<Buffer> buffers;
        if (l.interleaved) {
          buffers.push_back({static_cast<UInt32>(l.deviceChannels), {}});
          for (int f = 0; f < frames; ++f)
            for (int ch = 0; ch < l.deviceChannels; ++ch) buffers[0].data.push_back(sample(f, ch));
        } else {
          for (int ch = 0; ch < l.deviceChannels; ++ch) {
            buffers.push_back({1, {}});
            for (int f = 0; f < frames; ++f) buffers.back().data.push_back(sample(f, ch));
          }
        }
        std::vector<int> expected;
        for (int f = 0; f < frames; ++f)
          for (int k = 0; k < l.streamChannels; ++k) expected.push_back(convertSample(sample(f, k)));
        Context context(l.streamChannels);
        EXPECT_EQ(context.cycle(buffers), le16(expected)) << (values == edges ? "every edge" : "in range");
      }
    }
  }
}

// Set-up's variant follows what sysctlbyname reports of the processor: the
// system file's "sysctl" member where it names a feature, this machine's own
// features elsewhere. A name that is absent or 0 is a feature it lacks.
class CaptureVariantChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "capture-variant-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    simaudio::unloadSystem();
    ::unsetenv("SIMAUDIO_SYSTEM_FILE");
    std::filesystem::remove_all(dir);
  }
  CaptureVariant chosenWith(const std::string &sysctl) {
    const std::filesystem::path file = dir / "system.json";
    std::ofstream(file) << (sysctl.empty() ? R"({"devices": []})" : R"({"devices": [], "sysctl": {)" + sysctl + "}}");
    ::setenv("SIMAUDIO_SYSTEM_FILE", file.c_str(), 1);
    simaudio::unloadSystem();
    return captureVariantOfMachine();
  }
  std::filesystem::path dir;
};

TEST_F(CaptureVariantChoice, FollowsTheProcessorFeatures) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "only x86-64 has variants beyond the baseline";
#endif
  const std::string avx512 = R"("hw.optional.avx512f": 1, "hw.optional.avx512bw": 1, "hw.optional.avx512vl": 1)";
  const struct {
    std::string sysctl;
    CaptureVariant variant;
  } cases[] = {
      {"", runnableVariants().back()},  // this machine
      {R"("hw.optional.avx2_0": 0, "hw.optional.avx512f": 0)", CaptureVariant::baseline},
      {R"("hw.optional.avx2_0": null, "hw.optional.avx512f": null)", CaptureVariant::baseline},
      {R"("hw.optional.avx2_0": 1, "hw.optional.avx512f": 0)", CaptureVariant::avx2},
      {R"("hw.optional.avx2_0": 1, )" + avx512 + R"(, "hw.optional.avx512dq": 1)", CaptureVariant::avx512},
      {R"("hw.optional.avx2_0": 1, )" + avx512 + R"(, "hw.optional.avx512dq": null)", CaptureVariant::avx2},
      {R"("hw.optional.avx2_0": 1, )" + avx512 + R"(, "hw.optional.avx512dq": 0)", CaptureVariant::avx2},
      {R"("hw.optional.avx2_0": 0, )" + avx512 + R"(, "hw.optional.avx512dq": 2)", CaptureVariant::avx512},
  };
  for (const auto &c : cases) EXPECT_EQ(chosenWith(c.sysctl), c.variant) << c.sysctl;
}
