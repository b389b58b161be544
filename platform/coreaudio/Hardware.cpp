// The hardware-interface entry points. Each looks its object up under the
// model mutex; a property of a device with a backend of its own (a hosted
// plug-in device) is then answered by that backend after the mutex is
// released, so no plug-in code, listener or disk write runs under it. The IO
// calls are in IOProcs.cpp, the listener calls in Listeners.cpp.
#include "Aggregates.h"
#include "CFBridge.h"
#include "Properties.h"
#include "Server.h"
#include "Simulator.h"
#include "SystemFile.h"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Reads the file and loads its plug-ins with no lock held (plug-in code runs
// here), then publishes the system under the mutex unless another thread was first.
void ensureLoaded() {
  {
    std::lock_guard<std::mutex> lock(gModelMutex);
    if (gSystem) return;
  }
  const char *path = std::getenv(kSystemFileVariable);
  if (!path) stop(std::string("simaudio: ") + kSystemFileVariable + " is not set");
  LoadResult r = loadSystemFile(path);
  if (!r.system) stop(diagnosticLine(path, r.problem));
  if (r.system->server) loadPlugIns(*r.system->server, path);
  std::lock_guard<std::mutex> lock(gModelMutex);
  if (gSystem) return;
  attachPlugInDevices(*r.system);
  attachFileDevices(*r.system);
  attachAggregates(*r.system);  // over the members' backends
  gSystem = r.system.release();
}

// ---- routing to backends -------------------------------------------------

// Device properties the server answers itself, whatever the backend.
bool serverAnswers(AudioObjectPropertySelector selector) {
  switch (selector) {
  case kAudioDevicePropertyStreamConfiguration:
  case kAudioDevicePropertyBufferFrameSize:
  case kAudioDevicePropertyBufferFrameSizeRange:
  case kAudioDevicePropertyDeviceIsRunningSomewhere:
    return true;
  default:
    return false;
  }
}

// Where a property call goes: `backend` set, to that backend with the object's
// ID of its own (called after the mutex is released); else the model answers.
struct Route {
  const DeviceBackend *backend = nullptr;
  void *state = nullptr;
  AudioObjectID local = 0;
};

// Under the model mutex. A non-zero status is an injected failure.
OSStatus routeOf(System &s, AudioObjectID id, const AudioObjectPropertyAddress &a, std::optional<Op> op, Route &r) {
  Target t = findObject(s, id);
  if ((t.kind != Kind::Device && t.kind != Kind::Stream) || !t.device || !t.device->backend ||
      !t.device->backend->getData)
    return 0;
  if (t.kind == Kind::Device && serverAnswers(a.mSelector)) return 0;
  if (t.fail && op)
    if (OSStatus st = injectedStatus(*t.fail, *op, a.mSelector, a.mScope)) return st;
  r.backend = t.device->backend;
  r.state = t.device->backendState;
  r.local = t.kind == Kind::Device ? t.device->plugInID : t.stream->plugInID;
  return 0;
}

// A file device's nominal rate, in three steps so that the disk write happens
// outside the model mutex: check under it, rewrite the file, apply under it.
// nullopt: not a file device's rate; the caller goes the usual way.
std::optional<OSStatus> setFileDeviceRate(AudioObjectID id, const AudioObjectPropertyAddress &a, UInt32 size,
                                          const void *data) {
  std::string path;
  Float64 rate = 0;
  bool handled = false;
  OSStatus st = withSystem([&](System &s) -> OSStatus {
    Route r;
    if (OSStatus failed = routeOf(s, id, a, Op::Set, r)) {
      handled = true;
      return failed;
    }
    Device *d = r.backend ? nullptr : findDevice(s, id);
    if (!d || a.mElement != kAudioObjectPropertyElementMain) return 0;
    handled = true;
    if (OSStatus failed = injectedStatus(d->fail, Op::Set, a.mSelector, a.mScope)) return failed;
    if (!d->nominalRate) return kAudioHardwareUnknownPropertyError;
    if (size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(&rate, data, sizeof rate);
    // A rate no device runs at is refused even when the file lists it, as a
    // real device refuses it: the file could not hold a non-finite one.
    if (!runnableRate(rate) || std::find(d->rates.begin(), d->rates.end(), rate) == d->rates.end())
      return kAudioHardwareIllegalOperationError;
    if (*d->nominalRate != rate) path = s.path;
    return 0;
  });
  if (!handled) return std::nullopt;
  if (st != 0 || path.empty()) return st;
  st = writeNominalRate(path, id, rate);
  if (st != 0) return st;
  return withSystem([&](System &s) -> OSStatus {
    if (Device *d = findDevice(s, id)) d->nominalRate = rate;
    return 0;
  });
}

}  // namespace

OSStatus withSystem(const std::function<OSStatus(System &)> &body) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(gModelMutex);
  return body(*gSystem);
}

void unloadSystem() {
  std::lock_guard<std::mutex> lock(gModelMutex);
  delete gSystem;
  gSystem = nullptr;
}

}  // namespace simaudio

using simaudio::Route;
using simaudio::System;
using simaudio::withSystem;

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress) {
  bool exists = false;
  Route r;
  withSystem([&](System &s) {
    if (!inAddress) return 0;
    simaudio::routeOf(s, inObjectID, *inAddress, std::nullopt, r);
    if (!r.backend) exists = simaudio::propertyExists(s, inObjectID, *inAddress);
    return 0;
  });
  if (r.backend) exists = r.backend->hasProperty(r.state, r.local, inAddress);
  return exists ? 1 : 0;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                       Boolean *outIsSettable) {
  Route r;
  OSStatus st = withSystem([&](System &s) -> OSStatus {
    if (!inAddress || !outIsSettable) return kAudioHardwareIllegalOperationError;
    if (OSStatus failed = simaudio::routeOf(s, inObjectID, *inAddress, std::nullopt, r)) return failed;
    if (r.backend) return 0;
    bool settable = false;
    OSStatus st = simaudio::propertySettable(s, inObjectID, *inAddress, settable);
    if (st == 0) *outIsSettable = settable ? 1 : 0;
    return st;
  });
  if (st == 0 && r.backend) return r.backend->isSettable(r.state, r.local, inAddress, outIsSettable);
  return st;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                        UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 *outDataSize) {
  Route r;
  OSStatus st = withSystem([&](System &s) -> OSStatus {
    if (!inAddress || !outDataSize) return kAudioHardwareIllegalOperationError;
    if (OSStatus failed = simaudio::routeOf(s, inObjectID, *inAddress, simaudio::Op::Size, r)) return failed;
    if (r.backend) return 0;
    UInt32 size = 0;
    OSStatus st = simaudio::propertySize(s, inObjectID, *inAddress, size);
    if (st == 0) *outDataSize = size;
    return st;
  });
  if (st == 0 && r.backend)
    return r.backend->getSize(r.state, r.local, inAddress, inQualifierDataSize, inQualifierData, outDataSize);
  return st;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 *ioDataSize,
                                    void *outData) {
  Route r;
  OSStatus st = withSystem([&](System &s) -> OSStatus {
    if (!inAddress || !ioDataSize || !outData) return kAudioHardwareIllegalOperationError;
    if (OSStatus failed = simaudio::routeOf(s, inObjectID, *inAddress, simaudio::Op::Get, r)) return failed;
    if (r.backend) return 0;
    return simaudio::propertyGet(s, inObjectID, *inAddress, *ioDataSize, outData);
  });
  if (st == 0 && r.backend)
    return r.backend->getData(r.state, r.local, inAddress, inQualifierDataSize, inQualifierData, *ioDataSize,
                              ioDataSize, outData);
  return st;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 inDataSize,
                                    const void *inData) {
  if (inAddress && inData && inAddress->mSelector == kAudioDevicePropertyNominalSampleRate) {
    std::optional<OSStatus> handled = simaudio::setFileDeviceRate(inObjectID, *inAddress, inDataSize, inData);
    if (handled) {
      if (*handled == 0) simaudio::notifyPropertyChanged(inObjectID, *inAddress);
      return *handled;
    }
  }
  Route r;
  void *ioState = nullptr;
  OSStatus st = withSystem([&](System &s) -> OSStatus {
    if (!inAddress || !inData) return kAudioHardwareIllegalOperationError;
    if (OSStatus failed = simaudio::routeOf(s, inObjectID, *inAddress, simaudio::Op::Set, r)) return failed;
    if (r.backend) return 0;
    OSStatus st = simaudio::propertySet(s, inObjectID, *inAddress, inDataSize, inData);
    if (st == 0)
      if (simaudio::Device *d = simaudio::findDevice(s, inObjectID)) ioState = d->backendState;
    return st;
  });
  if (st == 0 && r.backend)
    // A hosted device announces its own changes (a rate: once the server performed it).
    return r.backend->setData(r.state, r.local, inAddress, inQualifierDataSize, inQualifierData, inDataSize, inData);
  if (st == 0 && inAddress) {
    if (inAddress->mSelector == kAudioDevicePropertyBufferFrameSize && ioState) {
      UInt32 frames = 0;
      std::memcpy(&frames, inData, sizeof frames);
      simaudio::ioBufferFrameSizeChanged(ioState, frames);
    }
    simaudio::notifyPropertyChanged(inObjectID, *inAddress);
  }
  return st;
}

static void notifyDeviceList() {
  simaudio::notifyPropertyChanged(kAudioObjectSystemObject,
                                  {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                   kAudioObjectPropertyElementMain});
}

// One creation or destruction at a time in this process, so that the three
// steps of each (Aggregates.h) don't interleave. Held across the file's
// rewrite, never with the model mutex or while a client is called.
static std::mutex &aggregateMutex() {
  static auto *m = new std::mutex;
  return *m;
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID *outDeviceID) {
  std::unique_lock<std::mutex> serial(aggregateMutex());
  simaudio::AggregatePlan plan;
  OSStatus status = withSystem([&](System &s) -> OSStatus {
    if (!inDescription || !outDeviceID) return kAudioHardwareIllegalOperationError;
    return simaudio::planAggregate(s, inDescription, plan);
  });
  if (status != 0) return status;
  simaudio::Json record;
  const bool isPrivate = plan.aggregate.isPrivate;  // private aggregates belong to this process: never written
  if (!isPrivate)
    if (OSStatus st = simaudio::writeAggregate(plan, record)) return st;
  AudioObjectID id = kAudioObjectUnknown;
  status = withSystem([&](System &s) { return simaudio::addAggregate(s, plan, isPrivate ? nullptr : &record, id); });
  serial.unlock();
  if (status != 0) return status;
  *outDeviceID = id;
  notifyDeviceList();
  return 0;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
  std::unique_lock<std::mutex> serial(aggregateMutex());
  std::string path;
  void *backendState = nullptr;
  OSStatus status = withSystem([&](System &s) { return simaudio::planDestroy(s, inDeviceID, path, backendState); });
  if (status != 0) return status;
  if (!path.empty())
    if (OSStatus st = simaudio::eraseAggregateFromFile(path, inDeviceID)) return st;
  // Its clients go with it: a running aggregate stops (and its members with it).
  if (backendState) simaudio::destroyAllIOProcs(backendState);
  withSystem([&](System &s) {
    simaudio::removeAggregate(s, inDeviceID);
    return 0;
  });
  serial.unlock();
  notifyDeviceList();
  return 0;
}

}  // extern "C"
