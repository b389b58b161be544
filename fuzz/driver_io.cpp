// Fuzz target: the driver's IO operations. Each input starts IO from idle and
// decodes into begin / do / end calls with fuzzed operation IDs, frame counts
// (0 to beyond the ring length) and sample times (NaN, infinite, negative,
// huge, jumping back and forth), with buffers as large as the frame count needs,
// as the server guarantees. Stopping and restarting IO is mixed in.
//
// The reference model: a frame read back is the sum of what was mixed into it
// for its sample time while that time lay within the last ring length before the
// write frontier, and silence otherwise. The ring is only ever read and written
// one operation at a time, so each frame's sum is a sequence of 32-bit float
// additions in the order of the writes, starting from zero; the model adds in
// the same order and its sums are bit for bit the driver's.
#include "driver_harness.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace fuzzdriver;

namespace {

constexpr UInt64 kLargest = ~UInt64{0};
constexpr UInt64 kMask = kRingFrames - 1;
constexpr UInt32 kReadInput = kAudioServerPlugInIOOperationReadInput;
constexpr UInt32 kWriteMix = kAudioServerPlugInIOOperationWriteMix;
constexpr UInt32 kOtherOperations[] = {
    kAudioServerPlugInIOOperationThread,        kAudioServerPlugInIOOperationCycle,
    kAudioServerPlugInIOOperationConvertInput,  kAudioServerPlugInIOOperationProcessInput,
    kAudioServerPlugInIOOperationProcessOutput, kAudioServerPlugInIOOperationMixOutput,
    kAudioServerPlugInIOOperationProcessMix,    kAudioServerPlugInIOOperationConvertMix,
};
constexpr UInt32 kSlackFloats = 16;
constexpr UInt32 kCanaryBits = 0x7FA5A5A5;  // a NaN no computation here produces

// A sample time from the server as a frame number: at or below 0 (and NaN) is
// 0, beyond the 64-bit range the largest frame, otherwise truncated.
UInt64 FrameOf(Float64 time) {
  if (!(time > 0.0)) return 0;
  if (time >= 18446744073709551616.0) return kLargest;
  return static_cast<UInt64>(time);
}

// The harness's own per-frame loops carry no coverage instrumentation: their
// comparisons say nothing about the driver and would dominate the run time.
#define HARNESS_LOOP __attribute__((noinline, no_sanitize("coverage")))
// Per-sample tests, inlined into those loops.
#define HARNESS_TEST inline __attribute__((always_inline, no_sanitize("coverage")))

HARNESS_TEST bool SameSample(Float32 a, Float32 b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  UInt32 x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

// Four samples as one vector. The undefined-behaviour sanitizer's checks of
// each float access keep the compiler from vectorising the per-sample loops,
// so the harness's bulk loops go four samples at a time: one (checked)
// 16-byte access instead of four.
static_assert(kChannels % 4 == 0);
using Quad = Float32 __attribute__((vector_size(16)));
using QuadBits = UInt32 __attribute__((vector_size(16)));
using QuadInts = int __attribute__((vector_size(16)));
HARNESS_TEST Quad LoadQuad(const Float32 *at) {
  Quad v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
HARNESS_TEST void StoreQuad(Float32 *at, Quad v) {
  std::memcpy(at, &v, sizeof v);
}

// Sums of `frames` frames plus the buffer's: each sample one addition.
HARNESS_TEST void AddRun(Float32 *to, const Float32 *from, UInt64 frames) {
  for (UInt64 i = 0; i < frames * kChannels; i += 4) StoreQuad(to + i, LoadQuad(to + i) + LoadQuad(from + i));
}

// `count` samples: the first `period` given, then repeated, by copies of
// what is filled already (each a whole number of periods long).
HARNESS_TEST void Repeat(Float32 *samples, size_t period, size_t count) {
  for (size_t filled = period; filled < count;) {
    const size_t n = filled < count - filled ? filled : count - filled;
    std::memcpy(samples + filled, samples, n * sizeof(Float32));
    filled += n;
  }
}

Float32 Canary() {
  Float32 value;
  std::memcpy(&value, &kCanaryBits, 4);
  return value;
}

HARNESS_TEST bool IsCanary(Float32 value) {
  UInt32 bits;
  std::memcpy(&bits, &value, 4);
  return bits == kCanaryBits;
}

// What the driver promises about the ring, frame by frame.
struct Model {
  UInt64 frontier = 0;
  // One entry per ring slot: the frame whose sum it holds now, and that sum.
  // A slot holds a frame only if it was set in the current timeline
  // (generation): a restart is one increment, not a pass over the ring. Sums
  // need no clearing then: every frame a read may see was cleared by the write
  // that first exposed it.
  std::unique_ptr<UInt64[]> frame{new UInt64[kRingFrames]};
  std::unique_ptr<UInt32[]> generation{new UInt32[kRingFrames]()};
  std::unique_ptr<Float32[]> sum{new Float32[kRingFrames * kChannels]()};
  UInt32 current = 0;

  HARNESS_LOOP void Restart() {
    frontier = 0;
    if (++current == 0) {  // after 2^32 restarts: a real pass, once
      for (UInt64 slot = 0; slot < kRingFrames; ++slot) generation[slot] = 0;
      current = 1;
    }
  }

  HARNESS_TEST bool Holds(UInt64 time) const {
    const UInt64 slot = time & kMask;
    return generation[slot] == current && frame[slot] == time;
  }

  UInt64 WindowStart() const { return frontier - (frontier < kRingFrames ? frontier : kRingFrames); }

  HARNESS_LOOP void Write(UInt64 start, UInt32 count, const Float32 *buffer) {
    // A write reaching past the last frame number is moved back to end there.
    if (start > kLargest - count) start = kLargest - count;
    const UInt64 end = start + count;
    if (end > frontier) {
      // Frames newly inside the window start from silence.
      const UInt64 from = frontier > end - (end < kRingFrames ? end : kRingFrames)
                              ? frontier
                              : end - (end < kRingFrames ? end : kRingFrames);
      // As at most two runs of slots, split where the ring wraps.
      for (UInt64 time = from; time < end;) {
        const UInt64 slot = time & kMask;
        const UInt64 run = end - time < kRingFrames - slot ? end - time : kRingFrames - slot;
        UInt64 *frames = &frame[slot];
        UInt32 *generations = &generation[slot];
        for (UInt64 i = 0; i < run; ++i) {
          frames[i] = time + i;
          generations[i] = current;
        }
        std::memset(&sum[slot * kChannels], 0, run * kChannels * sizeof(Float32));
        time += run;
      }
      frontier = end;
    }
    // Frames that fell out of the window are lost.
    const UInt64 first = start > WindowStart() ? start : WindowStart();
    for (UInt64 time = first; time < end; ++time)
      FUZZ_CHECK(Holds(time), "model: frame %llu not in its slot", static_cast<unsigned long long>(time));
    // Each sample's sum gets one addition, as before: a run of slots at a time.
    for (UInt64 time = first; time < end;) {
      const UInt64 slot = time & kMask;
      const UInt64 run = end - time < kRingFrames - slot ? end - time : kRingFrames - slot;
      AddRun(&sum[slot * kChannels], &buffer[(time - start) * kChannels], run);
      time += run;
    }
  }

  // How many frames of a read of `count` frames at `start` come from the
  // ring; the rest must be silence.
  UInt64 Available(UInt64 start, UInt32 count) const {
    if (start < frontier && frontier - start <= kRingFrames) return frontier - start < count ? frontier - start : count;
    return 0;
  }

  // What a read of frame `time` must deliver, channel by channel.
  HARNESS_TEST const Float32 *Expected(UInt64 time) const {
    FUZZ_CHECK(Holds(time), "model: frame %llu missing", static_cast<unsigned long long>(time));
    return &sum[(time & kMask) * kChannels];
  }
};

// Buffers live across inputs: fresh multi-megabyte blocks for every call would
// spend the run in page faults (the address sanitizer quarantines freed memory).
struct IOBuffers {
  std::vector<Float32> main;
  std::vector<Float32> copy;
};

IOBuffers &Buffers() {
  static IOBuffers *buffers = new IOBuffers;
  return *buffers;
}

Model &TheModel() {
  static Model *model = new Model;
  return *model;
}

class Session {
 public:
  explicit Session(FuzzedDataProvider &in) : in_(in), driver_(Driver()), table_(*driver_), model_(TheModel()) {}

  void Run() {
    FUZZ_CHECK(table_->StartIO(driver_, kDevice, 0) == 0, "StartIO from idle refused");
    running_ = 1;
    model_.Restart();
    UInt64 budget = 300'000;  // frames moved per input, to keep executions quick
    for (int step = 0; step < 48 && in_.remaining_bytes() > 0; ++step) {
      switch (in_.ConsumeIntegralInRange<int>(0, 10)) {
        case 0:
        case 1:
        case 2:
        case 3:
          Write(budget);
          break;
        case 4:
        case 5:
        case 6:
          Read(budget);
          break;
        case 7:
          OtherOperation();
          break;
        case 8:
          BeginEnd();
          break;
        case 9:
          Refused();
          break;
        default:
          StartOrStop();
          break;
      }
    }
  }

 private:
  Float64 Time() {
    const Float64 near = static_cast<Float64>(model_.frontier);
    switch (in_.ConsumeIntegralInRange<int>(0, 12)) {
      case 0:
        return std::numeric_limits<Float64>::quiet_NaN();
      case 1:
        return in_.ConsumeBool() ? std::numeric_limits<Float64>::infinity() : -std::numeric_limits<Float64>::infinity();
      case 2:
        return -static_cast<Float64>(in_.ConsumeIntegralInRange<UInt32>(0, 200000));
      case 3:
        return in_.PickValueInArray({18446744073709551616.0, 18446744073709549568.0, 9.3e18, 1e300,
                                     std::numeric_limits<Float64>::denorm_min(), 0.5});
      case 4:
        return in_.ConsumeFloatingPoint<Float64>();
      case 5:
        return static_cast<Float64>(in_.ConsumeIntegral<UInt64>());
      case 6:
        return near + static_cast<Float64>(in_.ConsumeIntegralInRange<int>(0, 3)) * 65536.0 -
               static_cast<Float64>(in_.ConsumeIntegralInRange<int>(-2, 2));
      default:
        return std::fmax(0.0, near + static_cast<Float64>(in_.ConsumeIntegralInRange<int>(-70000, 70000)) +
                                  in_.ConsumeIntegralInRange<int>(0, 3) * 0.25);
    }
  }

  UInt32 Frames() {
    switch (in_.ConsumeIntegralInRange<int>(0, 15)) {
      case 0:
        return 0;
      case 1:
        return in_.PickValueInArray({65535u, 65536u, 65537u, 70000u, 131073u});
      case 2:
        return in_.ConsumeIntegralInRange<UInt32>(0, 140000);
      case 3:
        return in_.ConsumeIntegralInRange<UInt32>(1, 8192);
      default:
        return in_.ConsumeIntegralInRange<UInt32>(1, 1024);
    }
  }

  HARNESS_LOOP void Fill(std::vector<Float32> &buffer) {
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        // Raw fuzz bytes as samples (NaN, infinities, denormals included), repeated.
        std::vector<Float32> pattern(in_.ConsumeIntegralInRange<size_t>(1, 24));
        for (Float32 &value : pattern) value = in_.ConsumeFloatingPoint<Float32>();
        const size_t first = pattern.size() < buffer.size() ? pattern.size() : buffer.size();
        if (first > 0) std::memcpy(buffer.data(), pattern.data(), first * sizeof(Float32));
        Repeat(buffer.data(), first, buffer.size());
        break;
      }
      case 1: {
        const Float32 value = in_.ConsumeFloatingPoint<Float32>();
        if (!buffer.empty()) buffer[0] = value;
        Repeat(buffer.data(), 1, buffer.size());
        break;
      }
      default: {
        // Distinct small values, so a frame in the wrong place shows.
        // Each sample a hash of its index and the seed (no sample waits on
        // the one before, so the loop runs a vector at a time): -2000 to
        // 2000 sixteenths.
        const UInt32 seed = in_.ConsumeIntegral<UInt32>();
        QuadBits index = {0, 1, 2, 3};
        for (size_t i = 0; i < buffer.size(); i += 4, index += 4u) {  // whole frames: a multiple of 4
          QuadBits x = (seed + index) * 0x9E3779B1u;
          x ^= x >> 15u;
          x *= 0x85EBCA77u;
          x ^= x >> 13u;
          const QuadInts value = __builtin_convertvector(((x >> 16u) * 4001u) >> 16u, QuadInts) - 2000;
          StoreQuad(&buffer[i], __builtin_convertvector(value, Quad) * 0.0625f);
        }
        break;
      }
    }
  }

  AudioServerPlugInIOCycleInfo Cycle(Float64 time) {
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mIOCycleCounter = in_.ConsumeIntegral<UInt64>();
    cycle.mNominalIOBufferFrameSize = 512;
    cycle.mInputTime.mSampleTime = time;
    cycle.mOutputTime.mSampleTime = time;
    cycle.mCurrentTime.mSampleTime = in_.ConsumeFloatingPoint<Float64>();
    return cycle;
  }

  void Write(UInt64 &budget) {
    const Float64 time = Time();
    UInt32 frames = Frames();
    if (frames > budget) frames = 0;
    budget -= frames;
    std::vector<Float32> &buffer = Buffers().main;
    buffer.resize(static_cast<size_t>(frames) * kChannels);
    Fill(buffer);
    std::vector<Float32> &sent = Buffers().copy;
    sent = buffer;
    const AudioServerPlugInIOCycleInfo cycle = Cycle(time);
    const OSStatus status = Do(kWriteMix, frames, cycle, buffer.empty() ? spare_ : buffer.data());
    FUZZ_CHECK(status == 0, "WriteMix of %u frames at %g answered %d", frames, time, static_cast<int>(status));
    model_.Write(FrameOf(time), frames, sent.data());
  }

  HARNESS_LOOP void Read(UInt64 &budget) {
    const Float64 time = Time();
    UInt32 frames = Frames();
    if (frames > budget) frames = 0;
    budget -= frames;
    std::vector<Float32> &buffer = Buffers().main;
    buffer.resize(static_cast<size_t>(frames) * kChannels + kSlackFloats);
    buffer[0] = Canary();
    Repeat(buffer.data(), 1, buffer.size());
    const AudioServerPlugInIOCycleInfo cycle = Cycle(time);
    const OSStatus status = Do(kReadInput, frames, cycle, buffer.data());
    FUZZ_CHECK(status == 0, "ReadInput of %u frames at %g answered %d", frames, time, static_cast<int>(status));
    // Compared frame by frame with the model in place: the ring's frames, then silence.
    const UInt64 start = FrameOf(time);
    const UInt64 available = model_.Available(start, frames);
    static constexpr Float32 kSilence[kChannels] = {};
    // Most reads match bit for bit: compared a run of ring slots at a time,
    // and only a run that differs is gone through sample by sample, where
    // NaNs of any payload count as the same and a difference is reported.
    for (UInt64 f = 0; f < available; ++f) model_.Expected(start + f);  // checks the model holds each frame
    const UInt64 slot = start & kMask;
    const UInt64 head = available < kRingFrames - slot ? available : kRingFrames - slot;
    const bool ringSame =
        std::memcmp(&buffer[0], &model_.sum[slot * kChannels], head * kChannels * sizeof(Float32)) == 0 &&
        std::memcmp(&buffer[head * kChannels], &model_.sum[0], (available - head) * kChannels * sizeof(Float32)) == 0;
    // Silence is +0.0 in every bit.
    static constexpr Float32 kZeros[1024] = {};
    bool silent = true;
    for (size_t i = static_cast<size_t>(available) * kChannels, end = static_cast<size_t>(frames) * kChannels;
         silent && i < end; i += 1024)
      silent = std::memcmp(&buffer[i], kZeros, (end - i < 1024 ? end - i : 1024) * sizeof(Float32)) == 0;
    for (size_t f = ringSame && silent ? frames : 0; f < frames; ++f) {
      const Float32 *expected = f < available ? model_.Expected(start + f) : kSilence;
      const Float32 *got = &buffer[f * kChannels];
      for (size_t c = 0; c < kChannels; ++c) {
        FUZZ_CHECK(SameSample(got[c], expected[c]),
                   "ReadInput of %u frames at %.17g (frame %llu), frontier %llu: frame %zu channel %zu "
                   "reads %a, expected %a",
                   frames, time, static_cast<unsigned long long>(start),
                   static_cast<unsigned long long>(model_.frontier), f, c, static_cast<double>(got[c]),
                   static_cast<double>(expected[c]));
      }
    }
    for (size_t i = static_cast<size_t>(frames) * kChannels; i < buffer.size(); ++i) {
      FUZZ_CHECK(IsCanary(buffer[i]), "ReadInput of %u frames wrote beyond the buffer", frames);
    }
  }

  OSStatus Do(UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo &cycle, void *buffer) {
    const UInt32 stream = in_.ConsumeBool() ? 3 : 4;
    void *secondary = in_.ConsumeBool() ? nullptr : secondary_;
    return table_->DoIOOperation(driver_, kDevice, stream, in_.ConsumeIntegral<UInt32>(), operation, frames, &cycle,
                                 buffer, secondary);
  }

  // Operations the driver does not perform: answered, nothing touched.
  void OtherOperation() {
    const UInt32 operation = in_.ConsumeBool() ? in_.PickValueInArray(kOtherOperations) : in_.ConsumeIntegral<UInt32>();
    Boolean willDo = 7;
    Boolean inPlace = 7;
    FUZZ_CHECK(table_->WillDoIOOperation(driver_, kDevice, 0, operation, &willDo, &inPlace) == 0,
               "WillDoIOOperation refused %s", FourCC(operation).c_str());
    const bool performs = operation == kReadInput || operation == kWriteMix;
    FUZZ_CHECK(willDo == (performs ? 1 : 0) && inPlace == 1, "WillDo %s: %d, in place %d", FourCC(operation).c_str(),
               willDo, inPlace);
    if (performs) return;
    const UInt32 frames = in_.ConsumeIntegralInRange<UInt32>(0, 2048);
    std::vector<Float32> buffer(static_cast<size_t>(frames) * kChannels + kSlackFloats, Canary());
    const AudioServerPlugInIOCycleInfo cycle = Cycle(Time());
    FUZZ_CHECK(Do(operation, frames, cycle, buffer.data()) == 0, "DoIOOperation %s refused", FourCC(operation).c_str());
    for (Float32 sample : buffer) {
      FUZZ_CHECK(IsCanary(sample), "DoIOOperation %s touched the buffer", FourCC(operation).c_str());
    }
  }

  void BeginEnd() {
    const UInt32 operation = in_.ConsumeIntegral<UInt32>();
    const UInt32 frames = in_.ConsumeIntegral<UInt32>();
    const AudioServerPlugInIOCycleInfo cycle = Cycle(Time());
    const AudioServerPlugInIOCycleInfo *info = in_.ConsumeBool() ? &cycle : nullptr;
    const AudioObjectID device = in_.ConsumeBool() ? kDevice : in_.ConsumeIntegral<UInt32>();
    FUZZ_CHECK(table_->BeginIOOperation(driver_, device, 0, operation, frames, info) == 0, "BeginIOOperation refused");
    FUZZ_CHECK(table_->EndIOOperation(driver_, device, 0, operation, frames, info) == 0, "EndIOOperation refused");
  }

  // Arguments the driver refuses with '!obj', touching nothing.
  void Refused() {
    const UInt32 operation = in_.ConsumeBool() ? kReadInput : kWriteMix;
    const UInt32 frames = in_.ConsumeIntegralInRange<UInt32>(0, 2048);
    std::vector<Float32> buffer(static_cast<size_t>(frames) * kChannels + kSlackFloats, Canary());
    const AudioServerPlugInIOCycleInfo cycle = Cycle(Time());
    AudioObjectID device = kDevice;
    const AudioServerPlugInIOCycleInfo *info = &cycle;
    void *main = buffer.data();
    switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        device = in_.ConsumeIntegral<UInt32>() | 0x100;
        break;
      case 1:
        info = nullptr;
        break;
      default:
        main = nullptr;
        break;
    }
    const OSStatus status = table_->DoIOOperation(driver_, device, 3, 0, operation, frames, info, main, nullptr);
    FUZZ_CHECK(status == kAudioHardwareBadObjectError, "refused IO answered %d", static_cast<int>(status));
    for (Float32 sample : buffer) FUZZ_CHECK(IsCanary(sample), "refused IO touched the buffer");
  }

  // Stopping keeps the ring; a start from idle begins a new, silent timeline.
  void StartOrStop() {
    if (in_.ConsumeBool()) {
      FUZZ_CHECK(table_->StartIO(driver_, kDevice, 0) == 0, "StartIO refused");
      if (running_++ == 0) model_.Restart();
    } else if (running_ > 0) {
      FUZZ_CHECK(table_->StopIO(driver_, kDevice, 0) == 0, "StopIO refused");
      running_--;
    }
  }

  FuzzedDataProvider &in_;
  AudioServerPlugInDriverRef driver_;
  AudioServerPlugInDriverInterface *table_;
  Model &model_;
  UInt32 running_ = 0;
  Float32 spare_[kChannels] = {};
  Float32 secondary_[kChannels] = {};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Driver();
  TheModel();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reset(1'000'000'000);
  FuzzedDataProvider in(data, size);
  Session session(in);
  session.Run();
  return 0;
}
