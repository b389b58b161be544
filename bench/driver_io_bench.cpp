// How long one IO cycle of the loopback device takes: a mix write and an input
// read of one buffer, as the audio server's IO thread performs them, plus the
// zero time stamp it asks for once per cycle. Loads the built bundle through its
// Info.plist and factory, with a host that stores nothing.
#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

OSStatus NoChange(AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress *) { return 0; }
OSStatus NothingStored(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef *out) {
  *out = nullptr;
  return 0;
}
OSStatus StoreNothing(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) { return 0; }
OSStatus DeleteNothing(AudioServerPlugInHostRef, CFStringRef) { return 0; }
OSStatus RefuseChange(AudioServerPlugInHostRef, AudioObjectID, UInt64, void *) { return 0; }

const AudioServerPlugInHostInterface kHost = {NoChange, NothingStored, StoreNothing, DeleteNothing, RefuseChange};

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

void BM_IOCycle(benchmark::State &state) {
  AudioServerPlugInDriverRef driver = Driver();
  const UInt32 frames = static_cast<UInt32>(state.range(0));
  std::vector<Float32> out(frames * kChannels, 0.25f);
  std::vector<Float32> in(frames * kChannels);
  AudioServerPlugInIOCycleInfo cycle{};
  (*driver)->StartIO(driver, kDevice, 0);
  Float64 time = 0;
  for (auto _ : state) {
    cycle.mOutputTime.mSampleTime = time + frames;
    cycle.mInputTime.mSampleTime = time;
    (*driver)->DoIOOperation(driver, kDevice, 4, 0, kAudioServerPlugInIOOperationWriteMix, frames, &cycle,
                             out.data(), nullptr);
    (*driver)->DoIOOperation(driver, kDevice, 3, 0, kAudioServerPlugInIOOperationReadInput, frames, &cycle,
                             in.data(), nullptr);
    benchmark::DoNotOptimize(in.data());
    time += frames;
  }
  (*driver)->StopIO(driver, kDevice, 0);
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetBytesProcessed(state.iterations() * frames * kChannels * sizeof(Float32) * 2);
}
BENCHMARK(BM_IOCycle)->Arg(64)->Arg(512)->Arg(4096);

void BM_ZeroTimeStamp(benchmark::State &state) {
  AudioServerPlugInDriverRef driver = Driver();
  Float64 sampleTime = 0;
  UInt64 hostTime = 0;
  UInt64 seed = 0;
  for (auto _ : state) {
    (*driver)->GetZeroTimeStamp(driver, kDevice, 0, &sampleTime, &hostTime, &seed);
    benchmark::DoNotOptimize(sampleTime);
  }
}
BENCHMARK(BM_ZeroTimeStamp);

}  // namespace

BENCHMARK_MAIN();
