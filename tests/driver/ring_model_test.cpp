// The loopback ring against a model of it: a plain ring that clears every
// newly exposed slot and then adds each write into it, frame by frame. The
// driver stores into newly exposed slots in one pass and splits its work at
// the ring's wrap; whatever it reads back must match the model bit for bit,
// signed zeros included.
#include "driver_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace drivertest {
namespace {

constexpr UInt64 kRingFrames = 65536;
constexpr UInt32 kChannels = 8;

struct RingModel {
  std::vector<float> ring = std::vector<float>(kRingFrames * kChannels, 0.0f);
  UInt64 frontier = 0;

  float *Slot(UInt64 time) { return &ring[(time % kRingFrames) * kChannels]; }

  void Write(UInt64 start, const std::vector<float> &samples) {
    const UInt64 end = start + samples.size() / kChannels;
    if (end > frontier) {
      const UInt64 from = std::max(frontier, end - std::min(end, kRingFrames));
      for (UInt64 time = from; time < end; ++time) {
        std::fill(Slot(time), Slot(time) + kChannels, 0.0f);
      }
      frontier = end;
    }
    for (UInt64 time = std::max(start, frontier - std::min(frontier, kRingFrames)); time < end; ++time) {
      for (UInt32 c = 0; c < kChannels; ++c) {
        Slot(time)[c] += samples[(time - start) * kChannels + c];
      }
    }
  }

  // A read that starts more than a ring length behind the frontier is silent
  // throughout; otherwise it returns the frames before the frontier.
  std::vector<float> Read(UInt64 start, UInt32 frames) {
    std::vector<float> samples(frames * kChannels, 0.0f);
    if (start < frontier && frontier - start <= kRingFrames) {
      for (UInt64 time = start; time < std::min(frontier, start + frames); ++time) {
        std::copy(Slot(time), Slot(time) + kChannels, &samples[(time - start) * kChannels]);
      }
    }
    return samples;
  }
};

bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class DriverRingModel : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_.Reset();
    ASSERT_EQ(driver_->StartIO(driver_.ref, kDevice, 0), 0);
  }
  void TearDown() override { driver_.Reset(); }

  void Write(UInt64 start, std::vector<float> samples) {
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mOutputTime.mSampleTime = static_cast<Float64>(start);
    ASSERT_EQ(driver_->DoIOOperation(driver_.ref, kDevice, kOutputStream, 0, kAudioServerPlugInIOOperationWriteMix,
                                     static_cast<UInt32>(samples.size() / kChannels), &cycle, samples.data(), nullptr),
              0);
    model_.Write(start, samples);
  }

  // Reads through the driver and from the model; true when they agree.
  bool ReadMatches(UInt64 start, UInt32 frames) {
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mInputTime.mSampleTime = static_cast<Float64>(start);
    std::vector<float> samples(frames * kChannels, 12345.0f);
    EXPECT_EQ(driver_->DoIOOperation(driver_.ref, kDevice, kInputStream, 0, kAudioServerPlugInIOOperationReadInput,
                                     frames, &cycle, samples.data(), nullptr),
              0);
    return SameBits(samples, model_.Read(start, frames));
  }

  const SharedDriver &driver_ = Shared();
  RingModel model_;
};

TEST_F(DriverRingModel, NegativeZeroMixedIntoNewSlotsReadsAsPositiveZero) {
  const std::vector<float> negative(16 * kChannels, -0.0f);
  Write(65530, negative);  // new slots on both sides of the wrap
  Write(65530, negative);  // onto slots already prepared
  EXPECT_TRUE(ReadMatches(65530, 16));
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mInputTime.mSampleTime = 65530.0;
  std::vector<float> samples(16 * kChannels, 1.0f);
  ASSERT_EQ(driver_->DoIOOperation(driver_.ref, kDevice, kInputStream, 0, kAudioServerPlugInIOOperationReadInput, 16,
                                   &cycle, samples.data(), nullptr),
            0);
  for (float sample : samples) {
    EXPECT_FALSE(std::signbit(sample));
  }
}

// Writes that continue, overlap, jump ahead (a little, or by more than a ring),
// fall far behind, wrap, or run longer than the ring; reads across the whole
// readable window and beyond. Fixed seed: the same sequence every run.
TEST_F(DriverRingModel, RandomWritesAndReadsMatchTheModel) {
  std::mt19937_64 random(20261217);
  const auto between = [&](UInt64 low, UInt64 high) {
    return std::uniform_int_distribution<UInt64>(low, high)(random);
  };
  UInt64 time = 0;
  int mismatches = 0;
  for (int step = 0; step < 400 && mismatches < 5; ++step) {
    const UInt64 frontier = model_.frontier;
    UInt64 start = frontier;
    switch (between(0, 9)) {
      case 0:
        start = frontier + between(1, 3000);
        break;  // a short jump
      case 1:
        start = frontier + between(65536, 300000);
        break;  // more than a ring
      case 2:
        start = frontier - std::min(frontier, between(1, 4000));
        break;  // overlap
      case 3:
        start = frontier - std::min(frontier, between(65000, 70000));
        break;  // far behind
      default:
        break;  // contiguous
    }
    UInt32 frames = static_cast<UInt32>(between(1, 700));
    if (step % 97 == 13) {
      frames = 65536 + static_cast<UInt32>(between(1, 3000));
    } else if (step % 11 == 5) {
      frames = 4096;
    }
    std::vector<float> samples(frames * kChannels);
    for (float &sample : samples) {
      const UInt64 pick = between(0, 15);
      sample = pick == 0 ? -0.0f : static_cast<float>(static_cast<int>(pick) - 8) * 0.125f;
    }
    Write(start, samples);
    time = model_.frontier;

    for (int read = 0; read < 3; ++read) {
      const UInt64 from = time - std::min(time, between(0, 70000));
      const UInt32 length = static_cast<UInt32>(between(1, 1200));
      if (!ReadMatches(from, length)) {
        ADD_FAILURE() << "step " << step << ": read of " << length << " frames at " << from << " differs (write of "
                      << frames << " at " << start << ", frontier " << time << ")";
        ++mismatches;
      }
    }
  }
  // The whole readable window, in reads that cross the wrap.
  for (UInt64 from = time - std::min(time, kRingFrames); from < time; from += 4000) {
    EXPECT_TRUE(ReadMatches(from, 4000)) << from;
  }
}

}  // namespace
}  // namespace drivertest
