// The zero time stamp read on the IO thread while other threads change the
// rate and start and stop IO, through the loaded bundle. Run under the tsan
// preset to find races.
#include "driver_host.h"

#include <standin/host_clock.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace drivertest {
namespace {

// Timeline n starts at host time kBase + n * kTimelineStep; the clock then
// moves kIntoTimeline ticks on, which is two periods at 48000 Hz and four at
// 96000 Hz (timebase 1/1). kTimelineStep is not a whole number of ticks of any
// boundary at either rate, so a stamp whose anchor belonged to another
// timeline than its seed cannot pass the check below.
constexpr UInt64 kBase = 1'000'000'000'000;
constexpr UInt64 kTimelineStep = UInt64{1} << 40;
constexpr UInt64 kIntoTimeline = 3'000'000'000;

UInt64 Truncated(Float64 value) {
  return static_cast<UInt64>(value);
}

// A stamp belongs to one snapshot: its host time is its timeline's anchor plus
// k periods (truncated) of one of the two rates, where its sample time is
// k * 65536.
bool Consistent(Float64 sample, UInt64 host, UInt64 anchor) {
  if (!(sample >= 0.0) || std::fmod(sample, 65536.0) != 0.0) {
    return false;
  }
  const Float64 k = sample / 65536.0;
  for (Float64 rate : {48000.0, 96000.0}) {
    const Float64 period = 1e9 / rate * 65536.0;
    if (host - anchor == Truncated(k * period)) {
      return true;
    }
  }
  return false;
}

TEST(DriverTimeStampConcurrency, IOThreadNeverSeesATornClockWhileOthersStartStopAndChangeRates) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  StandInHostClockSetTimebase(1, 1);

  // Timeline 1 begins before the IO thread runs; every start from idle is the
  // controller's, so it knows the anchor of each seed.
  StandInHostClockSet(kBase + kTimelineStep);
  ASSERT_EQ(driver->StartIO(driver.ref, kDevice, 7), 0);
  StandInHostClockSet(kBase + kTimelineStep + kIntoTimeline);
  Float64 sample = 0;
  UInt64 host = 0;
  UInt64 firstSeed = 0;
  ASSERT_EQ(driver->GetZeroTimeStamp(driver.ref, kDevice, 7, &sample, &host, &firstSeed), 0);
  // Each later timeline has two seeds, both anchored where it starts: the rate
  // change made while idle, then the start from idle.
  const auto anchorOf = [&](UInt64 seed) { return kBase + (1 + (seed - firstSeed + 1) / 2) * kTimelineStep; };

  std::atomic<bool> controllerRunning{true};  // the controller holds a start
  std::atomic<bool> ioHolds{false};           // the IO thread holds a start
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> stamps{0};
  std::atomic<long> seedsSeen{0};
  const auto check = [&](bool ok) {
    if (!ok) {
      failures++;
    }
  };

  // The IO thread runs the server's cycle: the zero time stamp, then will-do,
  // begin, do and end for both operations. The server moves samples only while
  // the device runs, so the IO thread does so only while it holds a start of
  // its own; the rest of the cycle runs regardless.
  std::thread io([&] {
    constexpr UInt32 kFrames = 128;
    std::vector<float> output(kFrames * 8);
    std::vector<float> input(kFrames * 8);
    AudioServerPlugInIOCycleInfo cycle{};
    UInt64 lastSeed = firstSeed;
    UInt64 time = 0;
    for (UInt64 n = 0; !done || n < 2000; ++n) {
      // Take a start only while the controller holds one, so that no start of
      // ours begins a timeline; announce first, then look (both seq_cst), so
      // the controller cannot go idle unseen.
      bool holding = false;
      if (n % 64 == 0) {
        ioHolds = true;
        if (controllerRunning) {
          check(driver->StartIO(driver.ref, kDevice, 1) == 0);
          holding = true;
        } else {
          ioHolds = false;
        }
      }
      for (int run = 0; run < (holding ? 32 : 1); ++run, ++time) {
        Float64 zeroSample = -1;
        UInt64 zeroHost = 0;
        UInt64 seed = 0;
        check(driver->GetZeroTimeStamp(driver.ref, kDevice, 1, &zeroSample, &zeroHost, &seed) == 0);
        check(seed >= firstSeed && seed >= lastSeed);
        check(Consistent(zeroSample, zeroHost, anchorOf(seed)));
        if (seed != lastSeed) {
          seedsSeen++;
          lastSeed = seed;
        }
        stamps++;
        cycle.mOutputTime.mSampleTime = static_cast<Float64>(time * kFrames);
        cycle.mInputTime.mSampleTime = cycle.mOutputTime.mSampleTime;
        for (UInt32 i = 0; i < output.size(); ++i) {
          output[i] = static_cast<float>((time + i) % 1000);
        }
        for (UInt32 operation : {kAudioServerPlugInIOOperationWriteMix, kAudioServerPlugInIOOperationReadInput}) {
          const bool writing = operation == kAudioServerPlugInIOOperationWriteMix;
          Boolean willDo = false;
          check(driver->WillDoIOOperation(driver.ref, kDevice, 1, operation, &willDo, nullptr) == 0 && willDo);
          check(driver->BeginIOOperation(driver.ref, kDevice, 1, operation, kFrames, &cycle) == 0);
          if (holding) {
            check(driver->DoIOOperation(driver.ref, kDevice, writing ? kOutputStream : kInputStream, 1, operation,
                                        kFrames, &cycle, writing ? output.data() : input.data(), nullptr) == 0);
          }
          check(driver->EndIOOperation(driver.ref, kDevice, 1, operation, kFrames, &cycle) == 0);
        }
        if (holding) {
          check(input == output);
        }
      }
      if (holding) {
        check(driver->StopIO(driver.ref, kDevice, 1) == 0);
        ioHolds = false;
      }
    }
  });

  // The controller: stops to idle, changes the rate as a host does (IO
  // stopped) and starts a new timeline, over and over, with the clock placed
  // at the timeline's anchor and then moved into it.
  std::thread controller([&] {
    for (UInt64 timeline = 2; timeline <= 300; ++timeline) {
      controllerRunning = false;
      while (ioHolds) {
        std::this_thread::yield();
      }
      check(driver->StopIO(driver.ref, kDevice, 7) == 0);
      StandInHostClockSet(kBase + timeline * kTimelineStep);
      check(driver->PerformDeviceConfigurationChange(driver.ref, kDevice, timeline % 2 == 0 ? 96000 : 48000, nullptr) ==
            0);
      check(driver->StartIO(driver.ref, kDevice, 7) == 0);
      StandInHostClockSet(kBase + timeline * kTimelineStep + kIntoTimeline);
      controllerRunning = true;
      // Further starts and stops that only count.
      for (int extra = 0; extra < 20; ++extra) {
        check(driver->StartIO(driver.ref, kDevice, 8) == 0);
        check(driver->StopIO(driver.ref, kDevice, 8) == 0);
        std::this_thread::yield();
      }
    }
    done = true;
  });

  controller.join();
  io.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(stamps.load(), 2000);
  // The IO thread followed the timelines as they changed under it.
  EXPECT_GT(seedsSeen.load(), 0);
  check(driver->StopIO(driver.ref, kDevice, 7) == 0);
  EXPECT_EQ(failures.load(), 0);
  driver.Reset();
}

}  // namespace
}  // namespace drivertest
