// The hardware-interface entry points. Each finds its object under the model
// mutex; the system object, processes and the selectors the server owns for
// every device are answered there from the model; every other property of a
// device or stream goes to the device's backend, called after the mutex is
// released, so that no plug-in code, listener or disk write runs under it.
// The IO calls are in IOProcs.cpp, the listener calls in Listeners.cpp.
#include "Aggregates.h"
#include "CFBridge.h"
#include "Properties.h"
#include "Server.h"
#include "Simulator.h"
#include "SystemFile.h"

#include <CoreAudio/AudioHardware.h>
#include <standin/host_clock.h>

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
  loadPlugIns(*r.system->server, path);
  // On the simulated clock only the IO threads move host time: nothing that
  // happens before or between them (loading, starting members) shows in what
  // a run produces.
  if (r.system->server->simulatedClock) StandInHostClockAdvance(0);
  std::lock_guard<std::mutex> lock(gModelMutex);
  if (gSystem) return;
  System &s = *r.system;
  attachPlugInDevices(s);
  for (Device &d : s.devices)
    if (!d.composition) buildDevice(s, d);
  for (Device &d : s.devices)  // over their members, built above
    if (d.composition) buildDevice(s, d);
  gSystem = r.system.release();
}

// ---- from an object to what answers -------------------------------------

// Device properties the server answers itself, whatever the backend: the
// stream layout and buffer size it runs the device with, and whether it runs.
constexpr AudioObjectPropertySelector kServerOwned[] = {
    kAudioDevicePropertyStreamConfiguration, kAudioDevicePropertyBufferFrameSize,
    kAudioDevicePropertyBufferFrameSizeRange, kAudioDevicePropertyDeviceIsRunningSomewhere};

// Where a property call goes once the mutex is released: the backend, with
// the object's ID of the backend's own. No backend: the model answered.
struct Call {
  const DeviceBackend *backend = nullptr;
  std::shared_ptr<void> state;
  AudioObjectID local = 0;
};

// Under the model mutex. A non-zero status is an injected failure.
OSStatus route(System &s, AudioObjectID id, const AudioObjectPropertyAddress &a, std::optional<Op> op, Call &c) {
  Target t = findObject(s, id);
  if ((t.kind != Kind::Device && t.kind != Kind::Stream) || !t.device || !t.device->backend) return 0;
  if (t.kind == Kind::Device && std::ranges::find(kServerOwned, a.mSelector) != std::end(kServerOwned)) return 0;
  if (t.fail && op)
    if (OSStatus st = injectedStatus(*t.fail, *op, a.mSelector, a.mScope)) return st;
  c.backend = t.device->backend;
  c.state = t.device->state;
  const AudioObjectID plugInID = t.kind == Kind::Device ? t.device->plugInID : t.stream->plugInID;
  c.local = plugInID ? plugInID : id;
  return 0;
}

}  // namespace

OSStatus withSystem(const std::function<OSStatus(System &)> &body) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(gModelMutex);
  return body(*gSystem);
}

void buildDevice(System &s, Device &d) {
  if (!d.backend && d.composition) {
    if (!d.aggregate) d.aggregate = setUpAggregate(s, d);
    d.backend = &kAggregateBackend;
    d.state = makeAggregateDevice(s, d);
  } else if (!d.backend) {
    d.backend = &kFileBackend;
    d.state = makeFileDevice(d);
  }
  d.io = makeDeviceIO(s, d);
}

// Stops the devices' IO (aggregates first, then what they drove) before the
// records go, with no lock held.
void unloadSystem() {
  System *old = nullptr;
  {
    std::lock_guard<std::mutex> lock(gModelMutex);
    std::swap(old, gSystem);
  }
  if (!old) return;
  for (bool aggregates : {true, false})
    for (Device &d : old->devices)
      if (d.io && d.composition.has_value() == aggregates) destroyAllIOProcs(*d.io);
  delete old;
}

}  // namespace simaudio

using simaudio::Call;
using simaudio::System;
using simaudio::withSystem;

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress) {
  bool exists = false;
  Call c;
  withSystem([&](System &s) {
    if (!inAddress) return 0;
    simaudio::route(s, inObjectID, *inAddress, std::nullopt, c);
    if (!c.backend) exists = simaudio::propertyExists(s, inObjectID, *inAddress);
    return 0;
  });
  if (c.backend) exists = c.backend->hasProperty(c.state.get(), c.local, inAddress);
  return exists ? 1 : 0;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                       Boolean *outIsSettable) {
  Call c;
  OSStatus st = withSystem([&](System &s) -> OSStatus {
    if (!inAddress || !outIsSettable) return kAudioHardwareIllegalOperationError;
    if (OSStatus failed = simaudio::route(s, inObjectID, *inAddress, std::nullopt, c)) return failed;
    if (c.backend) return 0;
    bool settable = false;
    OSStatus st = simaudio::propertySettable(s, inObjectID, *inAddress, settable);
    if (st == 0) *outIsSettable = settable ? 1 : 0;
    return st;
  });
  if (st == 0 && c.backend) return c.backend->isSettable(c.state.get(), c.local, inAddress, outIsSettable);
  return st;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                        UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 *outDataSize) {
  Call c;
  OSStatus st = withSystem([&](System &s) -> OSStatus {
    if (!inAddress || !outDataSize) return kAudioHardwareIllegalOperationError;
    if (OSStatus failed = simaudio::route(s, inObjectID, *inAddress, simaudio::Op::Size, c)) return failed;
    if (c.backend) return 0;
    UInt32 size = 0;
    OSStatus st = simaudio::propertySize(s, inObjectID, *inAddress, size);
    if (st == 0) *outDataSize = size;
    return st;
  });
  if (st == 0 && c.backend)
    return c.backend->getSize(c.state.get(), c.local, inAddress, inQualifierDataSize, inQualifierData, outDataSize);
  return st;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 *ioDataSize,
                                    void *outData) {
  Call c;
  OSStatus st = withSystem([&](System &s) -> OSStatus {
    if (!inAddress || !ioDataSize || !outData) return kAudioHardwareIllegalOperationError;
    if (OSStatus failed = simaudio::route(s, inObjectID, *inAddress, simaudio::Op::Get, c)) return failed;
    if (c.backend) return 0;
    return simaudio::propertyGet(s, inObjectID, *inAddress, *ioDataSize, outData);
  });
  if (st == 0 && c.backend)
    return c.backend->getData(c.state.get(), c.local, inAddress, inQualifierDataSize, inQualifierData, *ioDataSize,
                              ioDataSize, outData);
  return st;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 inDataSize,
                                    const void *inData) {
  Call c;
  std::shared_ptr<simaudio::DeviceIO> io;  // the device whose buffer size changes
  OSStatus st = withSystem([&](System &s) -> OSStatus {
    if (!inAddress || !inData) return kAudioHardwareIllegalOperationError;
    if (OSStatus failed = simaudio::route(s, inObjectID, *inAddress, simaudio::Op::Set, c)) return failed;
    if (c.backend) return 0;
    OSStatus st = simaudio::propertySet(s, inObjectID, *inAddress, inDataSize, inData);
    if (st == 0 && inAddress->mSelector == kAudioDevicePropertyBufferFrameSize)
      if (simaudio::Device *d = simaudio::findDevice(s, inObjectID)) io = d->io;
    return st;
  });
  if (st == 0 && c.backend)
    // The backend announces its own changes (a hosted device's rate: once the server performed it).
    return c.backend->setData(c.state.get(), c.local, inAddress, inQualifierDataSize, inQualifierData, inDataSize,
                              inData);
  if (st == 0) {
    if (io) {
      UInt32 frames = 0;
      std::memcpy(&frames, inData, sizeof frames);
      simaudio::ioBufferFrameSizeChanged(*io, frames);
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
  const bool isPrivate = plan.setup->aggregate.isPrivate;  // private aggregates belong to this process: never written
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
  simaudio::DestroyPlan plan;
  OSStatus status = withSystem([&](System &s) { return simaudio::planDestroy(s, inDeviceID, plan); });
  if (status != 0) return status;
  simaudio::testPoint("destroy:beforeErase");
  if (!plan.pathToRewrite.empty())
    if (OSStatus st = simaudio::eraseAggregateFromFile(plan.pathToRewrite, inDeviceID, plan.uid)) return st;
  // Its clients go with it: a running aggregate stops (and its members with it).
  if (plan.io) simaudio::destroyAllIOProcs(*plan.io);
  withSystem([&](System &s) {
    simaudio::removeAggregate(s, inDeviceID);
    return 0;
  });
  serial.unlock();
  notifyDeviceList();
  return 0;
}

}  // extern "C"
