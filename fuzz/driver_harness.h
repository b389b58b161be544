// What both driver fuzz targets share: the built RingfoldAudio8.driver bundle,
// loaded the way the audio server loads it (Info.plist, the factory registered
// for the AudioServerPlugIn type, QueryInterface, Initialize), and a host
// interface that keeps storage in memory and queues configuration requests.
//
// The driver is a process-wide singleton, so every fuzz input starts from
// Reset(): IO stopped, rate 48000, host records cleared, clock frozen.
#ifndef RINGFOLD_FUZZ_DRIVER_HARNESS_H
#define RINGFOLD_FUZZ_DRIVER_HARNESS_H

#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fuzzdriver {

constexpr AudioObjectID kDevice = 2;
constexpr AudioObjectID kInputStream = 3;
constexpr AudioObjectID kOutputStream = 4;
constexpr UInt64 kRingFrames = 65536;
constexpr UInt32 kChannels = 8;
constexpr Float64 kRates[] = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};

struct ConfigurationRequest {
  AudioObjectID device;
  UInt64 action;
  void *info;
};

// The host side. Single-threaded: the fuzz targets call the driver from one thread.
struct Host {
  AudioServerPlugInHostInterface interface;  // first: the driver gets its address
  CFMutableDictionaryRef storage;
  std::vector<ConfigurationRequest> requests;  // made, not yet performed
  int requestCalls = 0;
  int announced = 0;  // PropertiesChanged calls: a stream's 'sact', the only property the driver announces
  OSStatus copyStatus = 0;
  OSStatus writeStatus = 0;
  OSStatus requestStatus = 0;
};

// Loads and initialises the driver once (aborting with a message if a step of
// the loading fails) and returns its reference; later calls return the same.
AudioServerPlugInDriverRef Driver();
Host &TheHost();
inline AudioServerPlugInDriverInterface *Table() {
  return *Driver();
}

// Back to a known state: IO count 0, nominal rate 48000, timebase 1/1 and the
// clock frozen at `clock`, host answers 0, records cleared.
void Reset(UInt64 clock);

// Stops the fuzzer with a message; libFuzzer then saves the input as a crash.
[[noreturn]] void Fail(const char *file, int line, const char *condition, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#define FUZZ_CHECK(condition, ...)                                                     \
  do {                                                                                 \
    if (!(condition)) ::fuzzdriver::Fail(__FILE__, __LINE__, #condition, __VA_ARGS__); \
  } while (0)

// 'abcd' for messages.
std::string FourCC(UInt32 code);

}  // namespace fuzzdriver

#endif
