// A test host for the RingfoldAudio8 bundle. It loads the built bundle the way
// the audio server does (Info.plist, CFPlugIn type and factory, QueryInterface)
// and offers the driver a host interface of its own whose storage is a
// CFDictionary and which records what the driver asks of it.
#ifndef RINGFOLD_TESTS_DRIVER_HOST_H
#define RINGFOLD_TESTS_DRIVER_HOST_H

#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>

#include "driver_bundle.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace drivertest {

constexpr AudioObjectID kPlugIn = 1;
constexpr AudioObjectID kDevice = 2;
constexpr AudioObjectID kInputStream = 3;
constexpr AudioObjectID kOutputStream = 4;
constexpr const char *kDeviceUIDText = "com.kovrane.ringfold.8ch";

// Every operation of the server's IO cycle, in the order it performs them.
constexpr UInt32 kIOCycleOperations[] = {
    kAudioServerPlugInIOOperationThread,       kAudioServerPlugInIOOperationCycle,
    kAudioServerPlugInIOOperationReadInput,    kAudioServerPlugInIOOperationConvertInput,
    kAudioServerPlugInIOOperationProcessInput, kAudioServerPlugInIOOperationProcessOutput,
    kAudioServerPlugInIOOperationMixOutput,    kAudioServerPlugInIOOperationProcessMix,
    kAudioServerPlugInIOOperationConvertMix,   kAudioServerPlugInIOOperationWriteMix,
};

// ---- The host interface ------------------------------------------------------

struct ConfigurationRequest {
  AudioObjectID device;
  UInt64 action;
  void *info;
  bool operator==(const ConfigurationRequest &) const = default;
};

// One PropertiesChanged call: the object and the addresses it names.
struct PropertyChange {
  AudioObjectID object;
  std::vector<AudioObjectPropertySelector> selectors;
  bool operator==(const PropertyChange &) const = default;
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost &) = delete;
  FakeHost &operator=(const FakeHost &) = delete;

  // What the driver's Initialize receives.
  AudioServerPlugInHostRef Ref() const { return &block_.interface; }

  // Storage, as the server keeps it for the plug-in.
  void Store(CFStringRef key, CFPropertyListRef value);
  CFPropertyListRef Stored(CFStringRef key) const;  // Get rule; null when absent
  std::optional<Float64> StoredRate() const;        // "sampleRate" as a Float64 number
  // Persists the storage to `path` after every write, and loads it from there now
  // if the file exists: the way a server keeps settings from one load to the next.
  void PersistTo(const std::string &path);

  // Chosen answers of the host operations.
  std::atomic<OSStatus> copyStatus{0};
  std::atomic<OSStatus> writeStatus{0};
  std::atomic<OSStatus> requestStatus{0};

  // Records.
  std::vector<ConfigurationRequest> Requests() const;
  // Expects exactly one configuration-change request, for the device with
  // `action` and no change information; or none at all when `action` is empty.
  void ExpectOnlyRequest(std::optional<UInt64> action) const;
  std::vector<std::string> WrittenKeys() const;
  std::vector<PropertyChange> Changes() const;
  int CopyCalls() const;
  // Every call the driver made into the host, of any operation.
  int TotalCalls() const { return totalCalls_.load(); }
  // Calls that arrived while the calling thread held a mutex (plain build only;
  // see LocksHeldByThisThread).
  int CallsUnderALock() const { return callsUnderALock_.load(); }
  void ClearRecords();

 private:
  struct Block {
    AudioServerPlugInHostInterface interface;  // first: the driver gets its address
    FakeHost *owner;
  };
  static FakeHost *Owner(AudioServerPlugInHostRef host);
  // Counts one call into the host; returns its owner.
  static FakeHost *Enter(AudioServerPlugInHostRef host);
  static OSStatus PropertiesChanged(AudioServerPlugInHostRef, AudioObjectID, UInt32,
                                    const AudioObjectPropertyAddress *);
  static OSStatus CopyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef *);
  static OSStatus WriteToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef);
  static OSStatus DeleteFromStorage(AudioServerPlugInHostRef, CFStringRef);
  static OSStatus RequestDeviceConfigurationChange(AudioServerPlugInHostRef, AudioObjectID, UInt64, void *);
  void SaveLocked() const;

  Block block_;
  mutable std::mutex mutex_;
  CFMutableDictionaryRef storage_;
  std::string persistPath_;
  std::vector<ConfigurationRequest> requests_;
  std::vector<std::string> writtenKeys_;
  std::vector<PropertyChange> changes_;
  int copyCalls_ = 0;
  std::atomic<int> totalCalls_{0};
  std::atomic<int> callsUnderALock_{0};
};

// ---- Loading the bundle ------------------------------------------------------

using FactoryFunction = testsupport::PlugInFactory;
using LoadedBundle = testsupport::DriverBundle;

// The built bundle's directory, from the build.
const char *BundlePath();

// Finds the factory the way the server does (testsupport::FindDriverFactory).
// Reports a test failure and returns false if a step fails.
bool LoadBundle(LoadedBundle *out);

// Loads the bundle, calls its factory and asks for the driver interface
// (testsupport::LoadDriver). Reports a test failure and returns null if a step
// fails.
AudioServerPlugInDriverRef OpenDriver();

// The driver loaded and initialised once per process with a host of its own:
// timebase 1/1, the stand-in's clock frozen. Tests that share it restore what
// they change through Reset().
struct SharedDriver {
  AudioServerPlugInDriverRef ref;
  FakeHost *host;
  AudioServerPlugInDriverInterface *operator->() const { return *ref; }
  // Nominal rate 48000 with no request outstanding, both streams active, IO
  // stopped, host records cleared, host answers 0.
  void Reset() const;
};
const SharedDriver &Shared();

// ---- Property helpers ----------------------------------------------------------

AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
std::string FourCC(UInt32 code);
std::string Text(CFStringRef string);

// The bytes a GetPropertyData call left in a buffer of the given size, which
// starts filled with kSentinel so that untouched bytes show.
constexpr unsigned char kSentinel = 0xA5;
struct Answer {
  OSStatus status;
  UInt32 size;                       // as reported; kSentinel-filled when not written
  std::vector<unsigned char> bytes;  // the whole buffer
  template <typename T>
  T As(size_t index = 0) const {
    T value;
    std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof(T));
    return value;
  }
  bool Untouched() const;
};
Answer GetProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, const AudioObjectPropertyAddress &address,
                   UInt32 bufferSize, UInt32 qualifierSize = 0, const void *qualifier = nullptr);
// The nominal rate the device reports.
Float64 NominalRate(AudioServerPlugInDriverRef driver);

// Ends a child process: prints the failures it collected on standard error,
// which the parent shows, and exits with status 1 if there were any.
[[noreturn]] void ExitWithResults(const ::testing::TestPartResultArray &results);

// A fresh process for a new load of the driver (it is a process-wide
// singleton). The body runs in a child that re-executes this test up to here.
#define RUN_IN_FRESH_PROCESS(body)                                                                \
  EXPECT_EXIT(                                                                                    \
      {                                                                                           \
        ::testing::TestPartResultArray childResults;                                              \
        {                                                                                         \
          ::testing::ScopedFakeTestPartResultReporter reporter(                                   \
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &childResults); \
          body;                                                                                   \
        }                                                                                         \
        ::drivertest::ExitWithResults(childResults);                                              \
      },                                                                                          \
      ::testing::ExitedWithCode(0), "")

}  // namespace drivertest

#endif
