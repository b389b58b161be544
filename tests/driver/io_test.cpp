// The IO engine: start/stop counting, zero time stamps, and the loopback ring
// (accumulating writes, the frontier, wrap-around, silence).
#include "driver_host.h"

#include <standin/host_clock.h>

#include <cmath>
#include <iterator>
#include <limits>

namespace drivertest {
namespace {

constexpr UInt32 kChannels = 8;

// Frames whose samples are all distinct: frame i, channel c holds base + 8i + c.
std::vector<float> Pattern(UInt32 frames, float base) {
  std::vector<float> samples(frames * kChannels);
  for (UInt32 i = 0; i < samples.size(); ++i) {
    samples[i] = base + static_cast<float>(i);
  }
  return samples;
}

std::vector<float> Silence(UInt32 frames) {
  return std::vector<float>(frames * kChannels, 0.0f);
}

// Frames [from, from + count) of a buffer.
std::vector<float> Slice(const std::vector<float> &samples, UInt32 from, UInt32 count) {
  return std::vector<float>(samples.begin() + from * kChannels, samples.begin() + (from + count) * kChannels);
}

std::vector<float> Join(std::vector<float> a, const std::vector<float> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class DriverIO : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_.Reset();
    StandInHostClockSet(kAnchor);
    ASSERT_EQ(driver_->StartIO(driver_.ref, kDevice, 0), 0);
  }
  void TearDown() override { driver_.Reset(); }

  OSStatus Write(Float64 outputTime, std::vector<float> samples) {
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mOutputTime.mSampleTime = outputTime;
    cycle.mInputTime.mSampleTime = -12345.0;  // must not be used for writing
    const auto frames = static_cast<UInt32>(samples.size() / kChannels);
    return driver_->DoIOOperation(driver_.ref, kDevice, kOutputStream, 0, kAudioServerPlugInIOOperationWriteMix, frames,
                                  &cycle, samples.data(), nullptr);
  }

  std::vector<float> Read(Float64 inputTime, UInt32 frames) {
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mInputTime.mSampleTime = inputTime;
    cycle.mOutputTime.mSampleTime = 777777.0;  // must not be used for reading
    std::vector<float> samples(frames * kChannels, -1.0f);
    EXPECT_EQ(driver_->DoIOOperation(driver_.ref, kDevice, kInputStream, 0, kAudioServerPlugInIOOperationReadInput,
                                     frames, &cycle, samples.data(), nullptr),
              0);
    return samples;
  }

  struct Stamp {
    Float64 sample;
    UInt64 host;
    UInt64 seed;
  };
  Stamp ZeroTimeStamp() {
    Stamp stamp{-1, 0, 0};
    EXPECT_EQ(driver_->GetZeroTimeStamp(driver_.ref, kDevice, 0, &stamp.sample, &stamp.host, &stamp.seed), 0);
    return stamp;
  }

  static constexpr UInt64 kAnchor = 50'000'000'000;
  const SharedDriver &driver_ = Shared();
};

// ---- Start and stop ------------------------------------------------------------------

TEST_F(DriverIO, StartsCountAndOnlyTheFirstBeginsATimeline) {
  const Stamp first = ZeroTimeStamp();
  EXPECT_EQ(first.sample, 0.0);
  EXPECT_EQ(first.host, kAnchor);
  ASSERT_EQ(Write(0, Pattern(64, 1)), 0);

  // A second start later on neither moves the anchor nor clears the ring.
  StandInHostClockSet(kAnchor + 3'000'000'000);
  ASSERT_EQ(driver_->StartIO(driver_.ref, kDevice, 1), 0);
  Stamp stamp = ZeroTimeStamp();
  EXPECT_EQ(stamp.seed, first.seed);
  EXPECT_EQ(stamp.host, kAnchor + 2'730'666'666);
  EXPECT_EQ(Read(0, 64), Pattern(64, 1));

  // Stopping back to idle keeps timeline, ring and frontier.
  ASSERT_EQ(driver_->StopIO(driver_.ref, kDevice, 1), 0);
  ASSERT_EQ(driver_->StopIO(driver_.ref, kDevice, 0), 0);
  EXPECT_EQ(driver_->StopIO(driver_.ref, kDevice, 0), kAudioHardwareIllegalOperationError);
  stamp = ZeroTimeStamp();
  EXPECT_EQ(stamp.seed, first.seed);
  EXPECT_EQ(stamp.host, kAnchor + 2'730'666'666);
  EXPECT_EQ(Read(0, 64), Pattern(64, 1));

  // The next start from idle: new anchor, new seed, frontier 0, ring cleared.
  StandInHostClockSet(kAnchor + 7'000'000'000);
  ASSERT_EQ(driver_->StartIO(driver_.ref, kDevice, 0), 0);
  stamp = ZeroTimeStamp();
  EXPECT_EQ(stamp.seed, first.seed + 1);
  EXPECT_EQ(stamp.host, kAnchor + 7'000'000'000);
  EXPECT_EQ(stamp.sample, 0.0);
  EXPECT_EQ(Read(0, 64), Silence(64));
  // Frontier 0: writing frame 0 again does not accumulate onto the old data.
  ASSERT_EQ(Write(0, Pattern(64, 5)), 0);
  EXPECT_EQ(Read(0, 64), Pattern(64, 5));
}

TEST_F(DriverIO, EntriesRefuseOtherObjects) {
  AudioServerPlugInIOCycleInfo cycle{};
  std::vector<float> buffer(8 * 16, 3.0f);
  Float64 sample = 0;
  UInt64 host = 0;
  UInt64 seed = 0;
  Boolean willDo = false;
  Boolean inPlace = false;
  for (AudioObjectID object : {0u, 1u, 3u, 4u, 99u}) {
    SCOPED_TRACE(object);
    EXPECT_EQ(driver_->StartIO(driver_.ref, object, 0), kAudioHardwareBadObjectError);
    EXPECT_EQ(driver_->StopIO(driver_.ref, object, 0), kAudioHardwareBadObjectError);
    EXPECT_EQ(driver_->GetZeroTimeStamp(driver_.ref, object, 0, &sample, &host, &seed), kAudioHardwareBadObjectError);
    EXPECT_EQ(
        driver_->WillDoIOOperation(driver_.ref, object, 0, kAudioServerPlugInIOOperationReadInput, &willDo, &inPlace),
        kAudioHardwareBadObjectError);
    EXPECT_EQ(driver_->DoIOOperation(driver_.ref, object, kInputStream, 0, kAudioServerPlugInIOOperationReadInput, 16,
                                     &cycle, buffer.data(), nullptr),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(driver_->BeginIOOperation(driver_.ref, object, 0, kAudioServerPlugInIOOperationReadInput, 16, &cycle), 0);
    EXPECT_EQ(driver_->EndIOOperation(driver_.ref, object, 0, kAudioServerPlugInIOOperationReadInput, 16, &cycle), 0);
  }
  EXPECT_EQ(buffer, std::vector<float>(8 * 16, 3.0f));
  // Still running once: the refused stops did not count.
  const Answer running = GetProperty(driver_.ref, kDevice, Address(kAudioDevicePropertyDeviceIsRunning), 4);
  EXPECT_EQ(running.As<UInt32>(), 1u);
}

// ---- Zero time stamps ------------------------------------------------------------------

TEST_F(DriverIO, ZeroTimeStampIsTheLatestPeriodBoundary) {
  // Timebase 1/1 at 48000 Hz: a period is 1,365,333,333.33 ticks.
  const UInt64 seed = ZeroTimeStamp().seed;
  const struct {
    UInt64 elapsed;
    Float64 sample;
    UInt64 hostOffset;
  } cases[] = {
      {0, 0.0, 0},
      {1, 0.0, 0},
      {1'365'333'333, 0.0, 0},
      {1'365'333'334, 65536.0, 1'365'333'333},
      {2'000'000'000, 65536.0, 1'365'333'333},
      {2'730'666'666, 65536.0, 1'365'333'333},
      {2'730'666'667, 131072.0, 2'730'666'666},
      {3'000'000'000, 131072.0, 2'730'666'666},
      {5'461'333'334, 262144.0, 5'461'333'333},
      {6'826'666'667, 327680.0, 6'826'666'666},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.elapsed);
    StandInHostClockSet(kAnchor + row.elapsed);
    const Stamp once = ZeroTimeStamp();
    const Stamp again = ZeroTimeStamp();
    EXPECT_EQ(once.sample, row.sample);
    EXPECT_EQ(once.host, kAnchor + row.hostOffset);
    EXPECT_EQ(once.seed, seed);
    EXPECT_EQ(again.sample, once.sample);
    EXPECT_EQ(again.host, once.host);
  }
  // Null out-pointers are refused rather than written through.
  Float64 sample = 0;
  UInt64 host = 0;
  EXPECT_EQ(driver_->GetZeroTimeStamp(driver_.ref, kDevice, 0, &sample, &host, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(driver_->GetZeroTimeStamp(driver_.ref, kDevice, 0, nullptr, &host, &host),
            kAudioHardwareIllegalOperationError);
}

TEST_F(DriverIO, ZeroTimeStampSurvivesAClockFarBeyondTheAnchor) {
  // A tiny factor (a huge timebase numerator) with a clock near 2^64 would
  // count more periods than 64 bits hold.
  StandInHostClockSetTimebase(4'294'967'295u, 1);
  ASSERT_EQ(driver_->PerformDeviceConfigurationChange(driver_.ref, kDevice, 192000, nullptr), 0);
  StandInHostClockSet(~UInt64{0});
  const Stamp stamp = ZeroTimeStamp();
  EXPECT_TRUE(std::isfinite(stamp.sample));
  EXPECT_GT(stamp.sample, 0.0);
  EXPECT_EQ(std::fmod(stamp.sample, 65536.0), 0.0);
}

// ---- The ring -------------------------------------------------------------------------

TEST_F(DriverIO, WrittenFramesReadBackUpToTheFrontier) {
  const auto written = Pattern(512, 1);
  ASSERT_EQ(Write(1024.0, written), 0);
  EXPECT_EQ(Read(1024.0, 512), written);
  EXPECT_EQ(Read(1536.0, 512), Silence(512)) << "at the frontier nothing is written yet";
  EXPECT_EQ(Read(1100.0, 512), Join(Slice(written, 76, 436), Silence(76)));
  EXPECT_EQ(Read(0.0, 512), Silence(512)) << "cleared slots that received nothing";
  EXPECT_EQ(Read(900.0, 200), Join(Silence(124), Slice(written, 0, 76)));
}

TEST_F(DriverIO, ReadPastTheFrontierEndsInSilence) {
  const auto written = Pattern(300, 1);
  ASSERT_EQ(Write(1000.0, written), 0);  // frontier 1300
  EXPECT_EQ(Read(1000.0, 512), Join(written, Silence(212)));
}

TEST_F(DriverIO, FramesWrapFromTheRingsEndToItsStart) {
  const auto written = Pattern(100, 1);
  ASSERT_EQ(Write(65500.0, written), 0);  // slots 65500..65535, then 0..63
  EXPECT_EQ(Read(65500.0, 100), written);
  EXPECT_EQ(Read(65536.0, 64), Slice(written, 36, 64));
  EXPECT_EQ(Read(65530.0, 10), Slice(written, 30, 10));
}

TEST_F(DriverIO, WritesAccumulateBeforeTheFrontierAndStartFromSilenceBeyondIt) {
  const auto a = Pattern(256, 1);
  const auto b = Pattern(256, 5000);
  const auto c = Pattern(256, 90000);
  ASSERT_EQ(Write(2048.0, a), 0);
  ASSERT_EQ(Write(2048.0, b), 0);
  std::vector<float> sum(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    sum[i] = a[i] + b[i];
  }
  EXPECT_EQ(Read(2048.0, 256), sum);
  // Half on top of the earlier frames, half beyond the frontier.
  ASSERT_EQ(Write(2176.0, c), 0);
  std::vector<float> expected = Slice(sum, 0, 128);
  for (UInt32 i = 0; i < 128 * kChannels; ++i) {
    expected.push_back(sum[128 * kChannels + i] + c[i]);
  }
  const auto tail = Slice(c, 128, 128);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(Read(2048.0, 384), expected);
}

TEST_F(DriverIO, OnlyTheRingLengthBeforeTheFrontierIsReadable) {
  // Fill a whole pass and then some: frontier 70000.
  for (UInt32 start = 0; start < 70000; start += 1000) {
    ASSERT_EQ(Write(start, Pattern(1000, static_cast<float>(start) * 8)), 0);
  }
  const UInt64 frontier = 70000;
  // Exactly one ring length back: the frame written for that time.
  EXPECT_EQ(Read(static_cast<Float64>(frontier - 65536), 16), Pattern(16, static_cast<float>(frontier - 65536) * 8));
  // One frame earlier: overwritten, so silence for the whole buffer.
  EXPECT_EQ(Read(static_cast<Float64>(frontier - 65537), 16), Silence(16));
  EXPECT_EQ(Read(0.0, 16), Silence(16));
}

TEST_F(DriverIO, SampleTimesAreTruncatedAndNegativeOnesAreZero) {
  ASSERT_EQ(Write(-100.0, Pattern(16, 1)), 0);  // lands at frame 0
  EXPECT_EQ(Read(0.0, 16), Pattern(16, 1));
  EXPECT_EQ(Read(-0.5, 16), Pattern(16, 1));
  EXPECT_EQ(Read(-1e300, 16), Pattern(16, 1));
  EXPECT_EQ(Read(std::numeric_limits<double>::quiet_NaN(), 16), Pattern(16, 1));
  EXPECT_EQ(Read(-std::numeric_limits<double>::infinity(), 16), Pattern(16, 1));
  ASSERT_EQ(Write(16.9, Pattern(4, 500)), 0);  // frame 16
  EXPECT_EQ(Read(16.2, 4), Pattern(4, 500));
  EXPECT_EQ(Read(15.99, 5), Join(Slice(Pattern(16, 1), 15, 1), Pattern(4, 500)));
}

TEST_F(DriverIO, SampleTimesBeyondSixtyFourBitsAreHeldAtTheEnd) {
  // Converting such times to frame numbers plainly would be undefined; they are
  // held at the largest frame number, and the ring stays consistent.
  for (Float64 time : {1e30, std::numeric_limits<double>::infinity(), 18446744073709551616.0}) {
    SCOPED_TRACE(time);
    ASSERT_EQ(Write(time, Pattern(32, 1)), 0);
    EXPECT_EQ(Read(time, 32), Silence(32)) << "nothing lies beyond the frontier";
    EXPECT_EQ(Read(1e19, 32), Silence(32));
  }
  // A start from idle begins again at frame 0.
  ASSERT_EQ(driver_->StopIO(driver_.ref, kDevice, 0), 0);
  ASSERT_EQ(driver_->StartIO(driver_.ref, kDevice, 0), 0);
  ASSERT_EQ(Write(0.0, Pattern(32, 1)), 0);
  EXPECT_EQ(Read(0.0, 32), Pattern(32, 1));
}

TEST_F(DriverIO, OnlyReadInputAndWriteMixAreDone) {
  ASSERT_EQ(Write(0.0, Pattern(64, 1)), 0);
  // The cycle's operations, and one the server never asks for.
  std::vector<UInt32> operations(std::begin(kIOCycleOperations), std::end(kIOCycleOperations));
  operations.push_back('zzzz');
  for (UInt32 operation : operations) {
    SCOPED_TRACE(FourCC(operation));
    const bool ours =
        operation == kAudioServerPlugInIOOperationReadInput || operation == kAudioServerPlugInIOOperationWriteMix;
    Boolean willDo = !ours;
    Boolean inPlace = false;
    EXPECT_EQ(driver_->WillDoIOOperation(driver_.ref, kDevice, 0, operation, &willDo, &inPlace), 0);
    EXPECT_EQ(willDo != 0, ours);
    EXPECT_TRUE(inPlace);
    // Either answer may be skipped.
    EXPECT_EQ(driver_->WillDoIOOperation(driver_.ref, kDevice, 0, operation, nullptr, &inPlace), 0);
    EXPECT_EQ(driver_->WillDoIOOperation(driver_.ref, kDevice, 0, operation, &willDo, nullptr), 0);
    if (ours) {
      continue;
    }
    AudioServerPlugInIOCycleInfo cycle{};
    std::vector<float> buffer = Pattern(64, 9000);
    EXPECT_EQ(
        driver_->DoIOOperation(driver_.ref, kDevice, kOutputStream, 0, operation, 64, &cycle, buffer.data(), nullptr),
        0);
    EXPECT_EQ(buffer, Pattern(64, 9000)) << "the buffer is untouched";
    EXPECT_EQ(Read(0.0, 64), Pattern(64, 1)) << "the ring is untouched";
  }
}

TEST_F(DriverIO, MissingCycleInformationOrBufferIsRefused) {
  ASSERT_EQ(Write(0.0, Pattern(8, 1)), 0);
  std::vector<float> buffer = Pattern(8, 40);
  for (UInt32 operation : {kAudioServerPlugInIOOperationReadInput, kAudioServerPlugInIOOperationWriteMix}) {
    SCOPED_TRACE(FourCC(operation));
    EXPECT_EQ(
        driver_->DoIOOperation(driver_.ref, kDevice, kInputStream, 0, operation, 8, nullptr, buffer.data(), nullptr),
        kAudioHardwareBadObjectError);
    AudioServerPlugInIOCycleInfo cycle{};
    EXPECT_EQ(
        driver_->DoIOOperation(driver_.ref, kDevice, kInputStream, 0, operation, 8, &cycle, nullptr, buffer.data()),
        kAudioHardwareBadObjectError);
  }
  EXPECT_EQ(buffer, Pattern(8, 40));
  EXPECT_EQ(Read(0.0, 8), Pattern(8, 1));
}

// ---- Stale audio ------------------------------------------------------------------------

TEST_F(DriverIO, AGapAnOutputTimeJumpedOverReadsAsSilence) {
  // One whole pass of the ring: frames 0..65535.
  for (UInt32 start = 0; start < 65536; start += 4096) {
    ASSERT_EQ(Write(start, Pattern(4096, static_cast<float>(start) * 8)), 0);
  }
  // The output jumps 1000 frames ahead of the frontier. The skipped frames'
  // slots hold frames 0..999 of the earlier pass, still within a ring length
  // of the new frontier; they must not play back as frames 65536..66535.
  const auto late = Pattern(100, 1e6f);
  ASSERT_EQ(Write(66536.0, late), 0);  // frontier 66636
  EXPECT_EQ(Read(65536.0, 1000), Silence(1000));
  EXPECT_EQ(Read(66536.0, 100), late);
  // What the earlier pass wrote and is still within reach stays readable.
  EXPECT_EQ(Read(1100.0, 64), Pattern(64, 1100.0f * 8));
  EXPECT_EQ(Read(65000.0, 536), Pattern(536, 65000.0f * 8));
}

TEST_F(DriverIO, AJumpOfMoreThanARingClearsOneRingLength) {
  ASSERT_EQ(Write(0.0, Pattern(4096, 1)), 0);
  ASSERT_EQ(Write(1'000'000.0, Pattern(64, 7)), 0);
  EXPECT_EQ(Read(1'000'000.0 - 65536 + 64, 4096), Silence(4096));
  EXPECT_EQ(Read(1'000'000.0, 64), Pattern(64, 7));
  // Frame 983,040 lies within the new window and shares slot 0 with the first
  // write's frame 0: it reads silence, not that old frame.
  EXPECT_EQ(Read(983040.0, 64), Silence(64));
}

TEST_F(DriverIO, AWriteLongerThanTheRingKeepsItsLastRingLength) {
  const UInt32 frames = 65536 + 1000;
  const auto written = Pattern(frames, 1);
  ASSERT_EQ(Write(0.0, written), 0);  // frontier 66536
  // The last ring length of the write, frame for frame, with nothing of its
  // first 1000 frames mixed into the slots they share.
  EXPECT_EQ(Read(1000.0, 4096), Slice(written, 1000, 4096));
  EXPECT_EQ(Read(65536.0, 1000), Slice(written, 65536, 1000));
  EXPECT_EQ(Read(999.0, 16), Silence(16));
}

TEST_F(DriverIO, AWriteMoreThanARingBehindLeavesNewerFramesAlone) {
  for (UInt32 start = 100000; start < 200000; start += 5000) {
    ASSERT_EQ(Write(start, Pattern(5000, 3)), 0);
  }
  // Frame 130000 shares its slot with frame 195536, which is still readable.
  const auto before = Read(195536.0, 100);
  ASSERT_EQ(Write(130000.0, Pattern(100, 1e5f)), 0);
  EXPECT_EQ(Read(195536.0, 100), before);
  EXPECT_EQ(Read(130000.0, 100), Silence(100));
}

}  // namespace
}  // namespace drivertest
