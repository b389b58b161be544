// Property reads, rate changes, clock queries and IO cycles on several threads
// at once, as the server makes them. Run under the tsan preset to find races.
#include "driver_host.h"

#include <standin/host_clock.h>

#include <atomic>
#include <thread>

namespace drivertest {
namespace {

bool IsOneOf(Float64 rate) {
  return rate == 48000.0 || rate == 96000.0;
}

TEST(DriverConcurrency, PropertyReadsRateChangesAndIOCyclesRunTogether) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  StandInHostClockUseReal();

  std::atomic<bool> ioRunning{false};
  std::atomic<bool> ioDone{false};
  std::atomic<int> failures{0};
  const auto check = [&](bool ok) {
    if (!ok) {
      failures++;
    }
  };

  // The IO thread: writes a cycle's frames and reads them straight back.
  std::thread io([&] {
    check(driver->StartIO(driver.ref, kDevice, 0) == 0);
    ioRunning = true;
    constexpr UInt32 kFrames = 256;
    std::vector<float> output(kFrames * 8);
    std::vector<float> input(kFrames * 8);
    AudioServerPlugInIOCycleInfo cycle{};
    for (UInt32 n = 0; n < 3000; ++n) {
      for (UInt32 i = 0; i < output.size(); ++i) {
        output[i] = static_cast<float>((n + i) % 1000);
      }
      cycle.mOutputTime.mSampleTime = static_cast<Float64>(n) * kFrames;
      cycle.mInputTime.mSampleTime = cycle.mOutputTime.mSampleTime;
      check(driver->DoIOOperation(driver.ref, kDevice, kOutputStream, 0, kAudioServerPlugInIOOperationWriteMix, kFrames,
                                  &cycle, output.data(), nullptr) == 0);
      check(driver->DoIOOperation(driver.ref, kDevice, kInputStream, 0, kAudioServerPlugInIOOperationReadInput, kFrames,
                                  &cycle, input.data(), nullptr) == 0);
      check(input == output);
    }
    check(driver->StopIO(driver.ref, kDevice, 0) == 0);
    ioDone = true;
  });
  while (!ioRunning) {
    std::this_thread::yield();
  }

  const auto untilIODone = [&](auto body) {
    return std::thread([&, body] {
      for (int round = 0; !ioDone || round < 200; ++round) {
        body(round);
      }
    });
  };

  std::vector<std::thread> others;
  // Two property readers.
  for (int reader = 0; reader < 2; ++reader) {
    others.push_back(untilIODone([&](int) {
      check(IsOneOf(NominalRate(driver.ref)));
      const Answer running = GetProperty(driver.ref, kDevice, Address(kAudioDevicePropertyDeviceIsRunning), 4);
      check(running.status == 0 && running.As<UInt32>() <= 1);
      const Answer format = GetProperty(driver.ref, kInputStream, Address(kAudioStreamPropertyVirtualFormat), 40);
      check(format.status == 0 && IsOneOf(format.As<AudioStreamBasicDescription>().mSampleRate));
      const Answer formats =
          GetProperty(driver.ref, kOutputStream, Address(kAudioStreamPropertyAvailablePhysicalFormats), 336);
      check(formats.status == 0 && formats.size == 336);
      const Answer streams = GetProperty(driver.ref, kDevice, Address(kAudioDevicePropertyStreams), 8);
      check(streams.size == 8 && streams.As<AudioObjectID>(0) == kInputStream);
      const Answer uid = GetProperty(driver.ref, kDevice, Address(kAudioDevicePropertyDeviceUID), 8);
      check(uid.status == 0 && Text(uid.As<CFStringRef>()) == kDeviceUIDText);
      CFRelease(uid.As<CFStringRef>());
      const Answer icon = GetProperty(driver.ref, kDevice, Address(kAudioDevicePropertyIcon), 8);
      check(icon.status == 0);
      if (icon.status == 0) {
        CFRelease(icon.As<CFURLRef>());
      }
    }));
  }
  // Rate changes: requested through a set, then performed as the host would.
  others.push_back(untilIODone([&](int round) {
    const Float64 rate = round % 2 == 0 ? 96000.0 : 48000.0;
    const AudioObjectPropertyAddress nsrt = Address(kAudioDevicePropertyNominalSampleRate);
    check(driver->SetPropertyData(driver.ref, kDevice, 0, &nsrt, 0, nullptr, 8, &rate) == 0);
    check(driver->PerformDeviceConfigurationChange(driver.ref, kDevice, static_cast<UInt64>(rate), nullptr) == 0);
  }));
  // More clients starting and stopping while the IO thread holds the device
  // running, and asking for time stamps.
  others.push_back(untilIODone([&](int) {
    check(driver->StartIO(driver.ref, kDevice, 7) == 0);
    Float64 sample = 0;
    UInt64 host = 0;
    UInt64 seed = 0;
    check(driver->GetZeroTimeStamp(driver.ref, kDevice, 7, &sample, &host, &seed) == 0);
    check(sample >= 0.0 && static_cast<UInt64>(sample) % 65536 == 0);
    check(driver->StopIO(driver.ref, kDevice, 7) == 0);
  }));
  // Format sets on a thread of their own: their rate comparison reads the rate
  // while the thread above changes it.
  others.push_back(untilIODone([&](int round) {
    AudioStreamBasicDescription format{};
    format.mSampleRate = round % 2 == 0 ? 48000.0 : 96000.0;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    format.mChannelsPerFrame = 8;
    format.mBitsPerChannel = 32;
    const AudioObjectPropertyAddress sfmt = Address(kAudioStreamPropertyVirtualFormat);
    check(driver->SetPropertyData(driver.ref, kOutputStream, 0, &sfmt, 0, nullptr, sizeof(format), &format) == 0);
  }));
  // Interface counting on two threads, one through lookups. Each holds at most
  // one count at a time, so every answer lies within one of the other's.
  const ULONG countBefore = driver->AddRef(driver.ref) - 1;
  driver->Release(driver.ref);
  const auto within = [&](ULONG count, ULONG low) { return count >= low && count <= low + 1; };
  others.push_back(untilIODone([&](int) {
    const ULONG up = driver->AddRef(driver.ref);
    const ULONG down = driver->Release(driver.ref);
    check(within(up, countBefore + 1) && within(down, countBefore));
  }));
  others.push_back(untilIODone([&](int) {
    void *found = nullptr;
    check(driver->QueryInterface(driver.ref, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &found) ==
              S_OK &&
          found == driver.ref);
    check(within(driver->Release(driver.ref), countBefore));
  }));

  io.join();
  for (std::thread &thread : others) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // Every count taken was given back.
  EXPECT_EQ(driver->AddRef(driver.ref), countBefore + 1);
  driver->Release(driver.ref);
  driver.Reset();
}

}  // namespace
}  // namespace drivertest
