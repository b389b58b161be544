// What the loopback device costs the audio server's IO thread, measured against
// floors that do the least work possible, in the same run and interleaved, so
// that a busy machine slows both sides alike and their ratio stays meaningful.
//
// - BM_IOCycleVsFloor: one IO cycle (a mix write and an input read of 64, 512
//   or 4096 frames of 8 channels) through the built bundle's DoIOOperation,
//   against a floor written here that does the same memory work the plain way:
//   clear the newly exposed ring slots, add the frames into them, copy frames
//   back out, each split at the ring's wrap. Both use buffers of the same
//   alignment and the same advancing sample times, which wrap their rings.
// - BM_ZeroTimeStampVsClock: the bundle's GetZeroTimeStamp against a bare
//   mach_absolute_time() call.
//
// Each benchmark iteration times one batch of each side, alternating which
// goes first. The counter "ratio" is the median over iterations of the
// driver's batch time over the floor's batch time next to it; driver_ns and
// floor_ns are the median times per call. Medians, because on a shared
// machine a batch now and then loses the processor and only takes longer.
//
// The bundle is loaded through its Info.plist and factory, with a host that
// stores nothing.
#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach_time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

OSStatus NoChange(AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress *) {
  return 0;
}
OSStatus NothingStored(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef *out) {
  *out = nullptr;
  return 0;
}
OSStatus StoreNothing(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) {
  return 0;
}
OSStatus DeleteNothing(AudioServerPlugInHostRef, CFStringRef) {
  return 0;
}
OSStatus RefuseChange(AudioServerPlugInHostRef, AudioObjectID, UInt64, void *) {
  return 0;
}

const AudioServerPlugInHostInterface kHost = {
    .PropertiesChanged = NoChange,
    .CopyFromStorage = NothingStored,
    .WriteToStorage = StoreNothing,
    .DeleteFromStorage = DeleteNothing,
    .RequestDeviceConfigurationChange = RefuseChange,
};

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "driver_io_bench: %s\n", what);
  std::exit(1);
}

AudioServerPlugInDriverRef LoadDriver() {
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8 *>(RINGFOLD_DRIVER_BUNDLE), sizeof(RINGFOLD_DRIVER_BUNDLE) - 1, true);
  CFBundleRef bundle = CFBundleCreate(nullptr, url);
  CFRelease(url);
  if (bundle == nullptr) Fail("no bundle at " RINGFOLD_DRIVER_BUNDLE);
  using Factory = void *(*)(CFAllocatorRef, CFUUIDRef);
  auto factory = reinterpret_cast<Factory>(CFBundleGetFunctionPointerForName(bundle, CFSTR("Ringfold_Create")));
  if (factory == nullptr) Fail("no factory");
  auto driver = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID));
  if (driver == nullptr || (*driver)->Initialize(driver, &kHost) != 0) Fail("driver did not initialise");
  return driver;  // the bundle stays loaded for the process
}

AudioServerPlugInDriverRef Driver() {
  static AudioServerPlugInDriverRef driver = LoadDriver();
  return driver;
}

constexpr AudioObjectID kDevice = 2;
constexpr UInt32 kChannels = 8;
constexpr UInt64 kRingFrames = 65536;
constexpr UInt64 kRingMask = kRingFrames - 1;
constexpr size_t kFrameBytes = kChannels * sizeof(Float32);
// The first output time: not a multiple of any buffer size, so that buffers
// straddle the ring's wrap now and then.
constexpr UInt64 kFirstTime = 1000;
// Frames per timed batch: a quarter of the ring, tens of microseconds.
constexpr UInt64 kBatchFrames = 16384;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Batch times of the two sides, one pair per benchmark iteration.
struct Pairs {
  std::vector<double> driver, floor;

  void Report(benchmark::State &state, double callsPerBatch) const {
    std::vector<double> ratios(driver.size());
    for (size_t i = 0; i < driver.size(); ++i) {
      ratios[i] = driver[i] / floor[i];
    }
    state.counters["driver_ns"] = Median(driver) / callsPerBatch;
    state.counters["floor_ns"] = Median(floor) / callsPerBatch;
    state.counters["ratio"] = Median(ratios);
  }
};

// ---- The floor of the IO cycle ------------------------------------------------

void ClearFloor(Float32 *ring, UInt64 time, UInt64 frames) {
  const UInt64 slot = time & kRingMask;
  const UInt64 head = frames < kRingFrames - slot ? frames : kRingFrames - slot;
  std::memset(ring + slot * kChannels, 0, head * kFrameBytes);
  if (frames > head) std::memset(ring, 0, (frames - head) * kFrameBytes);
}

void AddFloor(Float32 *__restrict to, const Float32 *__restrict from, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    to[i] += from[i];
  }
}

void MixFloor(Float32 *ring, UInt64 time, UInt64 frames, const Float32 *buffer) {
  const UInt64 slot = time & kRingMask;
  const UInt64 head = frames < kRingFrames - slot ? frames : kRingFrames - slot;
  AddFloor(ring + slot * kChannels, buffer, head * kChannels);
  if (frames > head) AddFloor(ring, buffer + head * kChannels, (frames - head) * kChannels);
}

void CopyFloor(const Float32 *ring, UInt64 time, UInt64 frames, Float32 *buffer) {
  const UInt64 slot = time & kRingMask;
  const UInt64 head = frames < kRingFrames - slot ? frames : kRingFrames - slot;
  std::memcpy(buffer, ring + slot * kChannels, head * kFrameBytes);
  if (frames > head) std::memcpy(buffer + head * kChannels, ring, (frames - head) * kFrameBytes);
}

// ---- Benchmarks ---------------------------------------------------------------

void BM_IOCycleVsFloor(benchmark::State &state) {
  AudioServerPlugInDriverRef driver = Driver();
  const UInt32 frames = static_cast<UInt32>(state.range(0));
  const UInt64 batch = kBatchFrames / frames;
  // Both sides use the same buffers; both rings come from calloc of the same
  // size, so they share their alignment too.
  std::vector<Float32> out(frames * kChannels, 0.25f);
  std::vector<Float32> in(frames * kChannels);
  auto *floorRing = static_cast<Float32 *>(std::calloc(kRingFrames * kChannels, sizeof(Float32)));
  if (floorRing == nullptr) Fail("no memory for the floor's ring");

  // Each cycle writes the buffer one buffer ahead of the time it reads, so it
  // reads back what the previous cycle wrote.
  if ((*driver)->StartIO(driver, kDevice, 0) != 0) Fail("StartIO failed");
  UInt64 driverTime = kFirstTime;
  UInt64 floorTime = kFirstTime;
  AudioServerPlugInIOCycleInfo cycle{};
  Pairs pairs;

  const auto runDriver = [&] {
    const Clock::time_point start = Clock::now();
    for (UInt64 n = 0; n < batch; ++n) {
      cycle.mOutputTime.mSampleTime = static_cast<Float64>(driverTime + frames);
      cycle.mInputTime.mSampleTime = static_cast<Float64>(driverTime);
      (*driver)->DoIOOperation(driver, kDevice, 4, 0, kAudioServerPlugInIOOperationWriteMix, frames, &cycle, out.data(),
                               nullptr);
      (*driver)->DoIOOperation(driver, kDevice, 3, 0, kAudioServerPlugInIOOperationReadInput, frames, &cycle, in.data(),
                               nullptr);
      benchmark::DoNotOptimize(in.data());
      driverTime += frames;
    }
    pairs.driver.push_back(Since(start));
  };
  const auto runFloor = [&] {
    const Clock::time_point start = Clock::now();
    for (UInt64 n = 0; n < batch; ++n) {
      ClearFloor(floorRing, floorTime + frames, frames);
      MixFloor(floorRing, floorTime + frames, frames, out.data());
      CopyFloor(floorRing, floorTime, frames, in.data());
      benchmark::DoNotOptimize(in.data());
      floorTime += frames;
    }
    pairs.floor.push_back(Since(start));
  };

  bool driverFirst = true;
  for (auto _ : state) {
    if (driverFirst) {
      runDriver();
      runFloor();
    } else {
      runFloor();
      runDriver();
    }
    driverFirst = !driverFirst;
  }
  (*driver)->StopIO(driver, kDevice, 0);
  std::free(floorRing);
  pairs.Report(state, static_cast<double>(batch));
}
BENCHMARK(BM_IOCycleVsFloor)->Arg(64)->Arg(512)->Arg(4096);

void BM_ZeroTimeStampVsClock(benchmark::State &state) {
  AudioServerPlugInDriverRef driver = Driver();
  constexpr int kBatch = 256;
  Float64 sampleTime = 0;
  UInt64 hostTime = 0;
  UInt64 seed = 0;
  Pairs pairs;

  const auto runDriver = [&] {
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < kBatch; ++n) {
      (*driver)->GetZeroTimeStamp(driver, kDevice, 0, &sampleTime, &hostTime, &seed);
      benchmark::DoNotOptimize(sampleTime);
      benchmark::DoNotOptimize(hostTime);
      benchmark::DoNotOptimize(seed);
    }
    pairs.driver.push_back(Since(start));
  };
  const auto runClock = [&] {
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < kBatch; ++n) {
      hostTime = mach_absolute_time();
      benchmark::DoNotOptimize(hostTime);
    }
    pairs.floor.push_back(Since(start));
  };

  bool driverFirst = true;
  for (auto _ : state) {
    if (driverFirst) {
      runDriver();
      runClock();
    } else {
      runClock();
      runDriver();
    }
    driverFirst = !driverFirst;
  }
  pairs.Report(state, kBatch);
}
BENCHMARK(BM_ZeroTimeStampVsClock);

}  // namespace

BENCHMARK_MAIN();
