// The hardware-interface entry points. Each takes the model mutex for the
// whole call; none calls back into user code while holding it.
#include "Aggregates.h"
#include "Properties.h"
#include "Simulator.h"
#include "SystemFile.h"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace simaudio {
namespace {

// Neither is ever destroyed: a process may stop (exit 70) or end while
// another thread holds the mutex, and no static destructor should touch it.
std::mutex &gModelMutex = *new std::mutex;  // guards gSystem and everything in it
System *gSystem = nullptr;                   // loaded on first use; null until then

[[noreturn]] void stop(const std::string &line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(kSystemFileExitStatus);
}

System &loadedSystem() {
  if (!gSystem) {
    const char *path = std::getenv(kSystemFileVariable);
    if (!path) stop(std::string("simaudio: ") + kSystemFileVariable + " is not set");
    LoadResult r = loadSystemFile(path);
    if (!r.system) stop(diagnosticLine(path, r.problem));
    gSystem = r.system.release();
  }
  return *gSystem;
}

}  // namespace

OSStatus withSystem(const std::function<OSStatus(System &)> &body) {
  std::lock_guard<std::mutex> lock(gModelMutex);
  return body(loadedSystem());
}

void unloadSystem() {
  std::lock_guard<std::mutex> lock(gModelMutex);
  delete gSystem;
  gSystem = nullptr;
}

}  // namespace simaudio

using simaudio::System;
using simaudio::withSystem;

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress) {
  bool exists = false;
  withSystem([&](System &s) {
    exists = inAddress && simaudio::propertyExists(s, inObjectID, *inAddress);
    return 0;
  });
  return exists ? 1 : 0;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                       Boolean *outIsSettable) {
  return withSystem([&](System &s) -> OSStatus {
    if (!inAddress || !outIsSettable) return kAudioHardwareIllegalOperationError;
    bool settable = false;
    OSStatus st = simaudio::propertySettable(s, inObjectID, *inAddress, settable);
    if (st == 0) *outIsSettable = settable ? 1 : 0;
    return st;
  });
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                        UInt32, const void *, UInt32 *outDataSize) {
  return withSystem([&](System &s) -> OSStatus {
    if (!inAddress || !outDataSize) return kAudioHardwareIllegalOperationError;
    UInt32 size = 0;
    OSStatus st = simaudio::propertySize(s, inObjectID, *inAddress, size);
    if (st == 0) *outDataSize = size;
    return st;
  });
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress, UInt32,
                                    const void *, UInt32 *ioDataSize, void *outData) {
  return withSystem([&](System &s) -> OSStatus {
    if (!inAddress || !ioDataSize || !outData) return kAudioHardwareIllegalOperationError;
    return simaudio::propertyGet(s, inObjectID, *inAddress, *ioDataSize, outData);
  });
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress, UInt32,
                                    const void *, UInt32 inDataSize, const void *inData) {
  return withSystem([&](System &s) -> OSStatus {
    if (!inAddress || !inData) return kAudioHardwareIllegalOperationError;
    return simaudio::propertySet(s, inObjectID, *inAddress, inDataSize, inData);
  });
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID *outDeviceID) {
  return withSystem([&](System &s) -> OSStatus {
    if (!inDescription || !outDeviceID) return kAudioHardwareIllegalOperationError;
    AudioObjectID id = kAudioObjectUnknown;
    OSStatus st = simaudio::createAggregate(s, inDescription, id);
    if (st == 0) *outDeviceID = id;
    return st;
  });
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
  return withSystem([&](System &s) { return simaudio::destroyAggregate(s, inDeviceID); });
}

}  // extern "C"
