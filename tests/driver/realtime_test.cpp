// The IO cycle (the zero time stamp, then Begin, Do and End for each
// operation) runs on the server's real-time thread: it must allocate nothing,
// take no lock and call no host operation. The loop asks WillDo too, although
// the host asks it only while IO starts: its answers are as cheap.
#include "driver_host.h"
#include "realtime_probe.h"

#include <thread>
#include <vector>

namespace drivertest {
namespace {

struct IOPathCounts {
  RealtimeCounts probe;
  int hostCalls;
};

// Runs many IO cycles on a thread of their own, as the server's IO thread
// would, counting only what happens inside the cycles.
IOPathCounts RunCycles(const SharedDriver &driver) {
  IOPathCounts counts{};
  std::thread io([&] {
    constexpr UInt32 kFrames = 512;
    std::vector<float> output(kFrames * 8, 0.25f);
    std::vector<float> input(kFrames * 8, 0.0f);
    AudioServerPlugInIOCycleInfo cycle{};
    const int hostCallsBefore = driver.host->TotalCalls();
    OSStatus stampStatus = 0;
    Float64 zeroSample = -1;
    UInt64 zeroHost = 0;
    UInt64 seed = 0;
    BeginRealtimeProbe();
    // 300 cycles of 512 frames wrap the ring twice, and one jump clears a gap.
    for (UInt64 n = 0; n < 300; ++n) {
      const UInt64 time = n * kFrames + (n == 200 ? 30000 : 0);
      cycle.mIOCycleCounter = n;
      cycle.mOutputTime.mSampleTime = static_cast<Float64>(time);
      cycle.mInputTime.mSampleTime = static_cast<Float64>(time) - 1024.0;
      stampStatus |= driver->GetZeroTimeStamp(driver.ref, kDevice, 0, &zeroSample, &zeroHost, &seed);
      for (UInt32 operation : kIOCycleOperations) {
        Boolean willDo = false;
        Boolean inPlace = false;
        driver->WillDoIOOperation(driver.ref, kDevice, 0, operation, &willDo, &inPlace);
        if (!willDo) {
          continue;
        }
        const bool writing = operation == kAudioServerPlugInIOOperationWriteMix;
        void *buffer = writing ? output.data() : input.data();
        driver->BeginIOOperation(driver.ref, kDevice, 0, operation, kFrames, &cycle);
        driver->DoIOOperation(driver.ref, kDevice, writing ? kOutputStream : kInputStream, 0, operation, kFrames,
                              &cycle, buffer, nullptr);
        driver->EndIOOperation(driver.ref, kDevice, 0, operation, kFrames, &cycle);
      }
    }
    counts.probe = EndRealtimeProbe();
    counts.hostCalls = driver.host->TotalCalls() - hostCallsBefore;
    // The cycles did real work: the last cycle read back what was mixed 1024
    // frames earlier, and the time stamps were answered.
    EXPECT_EQ(input[0], 0.25f);
    EXPECT_EQ(stampStatus, 0);
    EXPECT_EQ(zeroSample, 0.0);
    EXPECT_NE(seed, 0u);
  });
  io.join();
  return counts;
}

class DriverRealtime : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_.Reset();
    ASSERT_EQ(driver_->StartIO(driver_.ref, kDevice, 0), 0);
  }
  void TearDown() override { driver_.Reset(); }
  const SharedDriver &driver_ = Shared();
};

// The probe itself sees what it is meant to see, so a zero below means something.
TEST_F(DriverRealtime, ProbeCountsTheDriversAllocationsLocksAndHostCalls) {
  const int hostCallsBefore = driver_.host->TotalCalls();
  BeginRealtimeProbe();
  // A rate change locks the driver's mutex and allocates the number it persists.
  ASSERT_EQ(driver_->PerformDeviceConfigurationChange(driver_.ref, kDevice, 96000, nullptr), 0);
  const RealtimeCounts counts = EndRealtimeProbe();
  EXPECT_GT(counts.allocations, 0);
  if (ProbeCountsLocks()) {
    EXPECT_GT(counts.locks, 0);
  }
  EXPECT_EQ(driver_.host->TotalCalls() - hostCallsBefore, 1);
}

TEST_F(DriverRealtime, IOPathAllocatesNothingAndCallsNoHost) {
  const IOPathCounts counts = RunCycles(driver_);
  EXPECT_EQ(counts.probe.allocations, 0);
  EXPECT_EQ(counts.hostCalls, 0);
}

TEST_F(DriverRealtime, IOPathTakesNoLock) {
  if (!ProbeCountsLocks()) {
    GTEST_SKIP() << "the sanitizer runtime owns pthread_mutex_lock, so this build cannot count locks";
  }
  const IOPathCounts counts = RunCycles(driver_);
  EXPECT_EQ(counts.probe.locks, 0);
}

}  // namespace
}  // namespace drivertest
