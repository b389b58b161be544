/*
 * Provides the fuzz targets' host and driver lifecycle. TheHost builds one Host whose callbacks
 * record what the driver asks of it, or abort on anything unexpected. Driver loads the bundle
 * once, freezes the clock and passes that Host's interface to Initialize. Reset then returns the
 * driver and the host records to a known state before each input. Each callback gets back to its
 * Host by casting the interface pointer, which works because the interface is the Host's first
 * member.
 */
#include "driver_harness.h"
#include "driver_bundle.h"

#include <standin/host_clock.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzzdriver {

// Writes the condition and the formatted message to stderr, then aborts, so callers such as
// DeleteFromStorage need no return value after it.
void Fail(const char *file, int line, const char *condition, const char *format, ...) {
  std::fprintf(stderr, "\n==== invariant broken at %s:%d: %s\n     ", file, line, condition);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Reads the most significant byte first, so 0x61626364 gives 'abcd'; any unprintable byte, such as
// 0x0A, shows as '?'.
std::string FourCC(UInt32 code) {
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text + "'";
}

namespace {

[[noreturn]] void Abandon(const char *what) {
  std::fprintf(stderr, "cannot load the driver bundle at %s: %s\n", RINGFOLD_DRIVER_BUNDLE, what);
  std::abort();
}

Host *gFuzzHost = nullptr;

Host *Owner(AudioServerPlugInHostRef host) {
  // The interface is the first member, so its address is the host's.
  return reinterpret_cast<Host *>(const_cast<AudioServerPlugInHostInterface *>(host));
}

OSStatus PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                           const AudioObjectPropertyAddress *addresses) {
  // Only a single-address change of a stream's IsActive property is counted; any other
  // announcement aborts the run and becomes a crash.
  if ((object != kInputStream && object != kOutputStream) || count != 1 || addresses == nullptr ||
      addresses[0].mSelector != kAudioStreamPropertyIsActive) {
    Fail(__FILE__, __LINE__, "PropertiesChanged", "object %u, %u addresses: only a stream's 'sact' is announced",
         object, count);
  }
  ++Owner(host)->announced;
  return 0;
}

OSStatus CopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef *out) {
  Host *self = Owner(host);
  // A nonzero copyStatus fails the call without touching *out.
  if (self->copyStatus != 0) {
    return self->copyStatus;
  }
  // A missing key gives null with status 0; a found value is retained again, so the caller owns
  // what it receives.
  CFPropertyListRef value = CFDictionaryGetValue(self->storage, key);
  *out = value != nullptr ? CFRetain(value) : nullptr;
  return 0;
}

OSStatus WriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef value) {
  Host *self = Owner(host);
  if (self->writeStatus != 0) {
    return self->writeStatus;
  }
  // An existing key is replaced; the dictionary retains both key and value.
  CFDictionarySetValue(self->storage, key, value);
  return 0;
}

OSStatus DeleteFromStorage(AudioServerPlugInHostRef, CFStringRef) {
  Fail(__FILE__, __LINE__, "no DeleteFromStorage", "the driver never deletes from storage");
}

OSStatus RequestDeviceConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                          void *info) {
  Host *self = Owner(host);
  // Each request is counted and queued even when requestStatus rejects it, so Reset can abort it
  // later.
  self->requestCalls++;
  self->requests.push_back({device, action, info});
  return self->requestStatus;
}

// The server's way to the driver: the bundle's Info.plist names a factory for
// the AudioServerPlugIn type; the factory's result answers QueryInterface.
AudioServerPlugInDriverRef Load() {
  std::string error;
  AudioServerPlugInDriverRef driver = testsupport::LoadDriver(RINGFOLD_DRIVER_BUNDLE, &error);
  if (driver == nullptr) Abandon(error.c_str());
  // The bundle stays loaded for the process, as in the server.
  return driver;
}

}  // namespace

Host &TheHost() {
  if (gFuzzHost == nullptr) {
    // Created on first use and never freed, so it outlives every input; the dictionary's CF type
    // callbacks retain keys and values.
    gFuzzHost = new Host{.interface = {.PropertiesChanged = PropertiesChanged,
                                       .CopyFromStorage = CopyFromStorage,
                                       .WriteToStorage = WriteToStorage,
                                       .DeleteFromStorage = DeleteFromStorage,
                                       .RequestDeviceConfigurationChange = RequestDeviceConfigurationChange},
                         .storage = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks),
                         .requests = {}};
  }
  return *gFuzzHost;
}

AudioServerPlugInDriverRef Driver() {
  // The lambda runs only on the first call. The clock is set to timebase 1/1 at 1,000,000,000
  // before Load and Initialize.
  static AudioServerPlugInDriverRef driver = [] {
    StandInHostClockSetTimebase(1, 1);
    StandInHostClockSet(1'000'000'000);
    AudioServerPlugInDriverRef ref = Load();
    if ((*ref)->Initialize(ref, &TheHost().interface) != 0) Abandon("Initialize failed");
    return ref;
  }();
  return driver;
}

void Reset(UInt64 clock) {
  AudioServerPlugInDriverRef ref = Driver();
  Host &host = TheHost();
  host.copyStatus = 0;
  host.writeStatus = 0;
  host.requestStatus = 0;
  // Calls StopIO until it returns nonzero, undoing every StartIO the last input left running.
  while ((*ref)->StopIO(ref, kDevice, 0) == 0) {
  }
  StandInHostClockSetTimebase(1, 1);
  StandInHostClockSet(clock);
  // Performs the change directly, without a request, so the nominal rate is 48000 whatever the
  // last input chose.
  if ((*ref)->PerformDeviceConfigurationChange(ref, kDevice, 48000, nullptr) != 0) {
    Fail(__FILE__, __LINE__, "reset", "the driver refused the change to 48000");
  }
  // Requests the last input left outstanding are aborted, as the host would,
  // so that every input starts with none.
  for (const ConfigurationRequest &request : host.requests) {
    (void)(*ref)->AbortDeviceConfigurationChange(ref, request.device, request.action, request.info);
  }
  // Cleared only after each request has been aborted above.
  host.requests.clear();
  host.requestCalls = 0;
  host.announced = 0;
  // Both streams active again, whatever the last input set.
  const AudioObjectPropertyAddress active = {kAudioStreamPropertyIsActive, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
  const UInt32 one = 1;
  for (AudioObjectID stream : {kInputStream, kOutputStream}) {
    // Each stream is set active with a 4-byte UInt32 of 1; a refusal aborts.
    if ((*ref)->SetPropertyData(ref, stream, 0, &active, 0, nullptr, sizeof(one), &one) != 0) {
      Fail(__FILE__, __LINE__, "reset", "stream %u refused to become active", stream);
    }
  }
}

}  // namespace fuzzdriver
