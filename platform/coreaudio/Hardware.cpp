// The hardware-interface entry points. Each finds its object under the model
// mutex; the system object, processes and the selectors the server owns for
// every device are answered there from the model; every other property of a
// device or stream goes to the device's backend, called after the mutex is
// released, so that no plug-in code, listener or disk write runs under it.
// The IO calls are in IOProcs.cpp, the listener calls in Listeners.cpp.
#include "Aggregates.h"
#include "Client.h"
#include "Server.h"
#include "Simulator.h"
#include "SystemFile.h"

#include <CoreAudio/AudioHardware.h>
#include <standin/host_clock.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace simaudio {
namespace {

// Neither is ever destroyed: a process may stop (exit 70) or end while
// another thread holds the mutex, and no static destructor should touch it.
std::mutex &gModelMutex = *new std::mutex;  // guards gSystem and everything in it
System *gSystem = nullptr;                  // loaded on first use; null until then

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

// The server's own answers, from the model: the system object, processes and
// the selectors above. Property slots only: nothing runs IO through it.
constexpr DeviceBackend kServer = {
    .kind = "server",
    .hasProperty = modelHasProperty,
    .isSettable = modelIsSettable,
    .getSize = modelGetSize,
    .getData = modelGetData,
    .setData = modelSetData,
    .startIO = nullptr,
    .stopIO = nullptr,
    .zeroTimeStamp = nullptr,
    .hostTicksPerFrame = nullptr,
    .safetyOffset = nullptr,
    .readInput = nullptr,
    .writeOutput = nullptr,
};

// Who answers a property call, called once the mutex is released, with the
// object's ID of its own; `status`: the call fails before that.
struct Call {
  OSStatus status = 0;
  const DeviceBackend *backend = &kServer;
  std::shared_ptr<void> state;
  AudioObjectID local = 0;
};

// A null address fails (once the system is loaded). A failure injected for a
// device's or stream's property fails here; the model checks its own.
Call route(AudioObjectID id, const AudioObjectPropertyAddress *a, std::optional<Op> op) {
  Call c;
  c.local = id;
  c.status = withSystem([&](System &s) -> OSStatus {
    if (!a) return kAudioHardwareIllegalOperationError;
    Target t = findObject(s, id);
    if ((t.kind != Kind::Device && t.kind != Kind::Stream) || !t.device || !t.device->backend) return 0;
    if (t.kind == Kind::Device && std::ranges::find(kServerOwned, a->mSelector) != std::end(kServerOwned)) return 0;
    if (t.fail && op)
      if (OSStatus st = injectedStatus(*t.fail, *op, a->mSelector, a->mScope)) return st;
    c.backend = t.device->backend;
    c.state = t.device->state;
    const AudioObjectID plugInID = t.kind == Kind::Device ? t.device->plugInID : t.stream->plugInID;
    c.local = plugInID ? plugInID : id;
    return 0;
  });
  return c;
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

using simaudio::Op;
using simaudio::route;
using simaudio::System;
using simaudio::withSystem;

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress) {
  if (!simaudio::inProcess()) return simaudio::client::hasProperty(inObjectID, inAddress);
  const auto c = route(inObjectID, inAddress, std::nullopt);
  return c.status == 0 && c.backend->hasProperty(c.state.get(), c.local, inAddress) ? 1 : 0;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                       Boolean *outIsSettable) {
  if (!simaudio::inProcess()) return simaudio::client::isSettable(inObjectID, inAddress, outIsSettable);
  const auto c = route(inObjectID, outIsSettable ? inAddress : nullptr, std::nullopt);
  return c.status ? c.status : c.backend->isSettable(c.state.get(), c.local, inAddress, outIsSettable);
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                        UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 *outDataSize) {
  if (!simaudio::inProcess())
    return simaudio::client::getSize(inObjectID, inAddress, inQualifierDataSize, inQualifierData, outDataSize);
  const auto c = route(inObjectID, outDataSize ? inAddress : nullptr, Op::Size);
  return c.status
             ? c.status
             : c.backend->getSize(c.state.get(), c.local, inAddress, inQualifierDataSize, inQualifierData, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 *ioDataSize,
                                    void *outData) {
  if (!simaudio::inProcess())
    return simaudio::client::getData(inObjectID, inAddress, inQualifierDataSize, inQualifierData, ioDataSize, outData);
  const auto c = route(inObjectID, ioDataSize && outData ? inAddress : nullptr, Op::Get);
  return c.status ? c.status
                  : c.backend->getData(c.state.get(), c.local, inAddress, inQualifierDataSize, inQualifierData,
                                       *ioDataSize, ioDataSize, outData);
}

// The backend announces its own changes (a hosted device's rate: once the server performed it).
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 inDataSize,
                                    const void *inData) {
  if (!simaudio::inProcess())
    return simaudio::client::setData(inObjectID, inAddress, inQualifierDataSize, inQualifierData, inDataSize, inData);
  const auto c = route(inObjectID, inData ? inAddress : nullptr, Op::Set);
  return c.status ? c.status
                  : c.backend->setData(c.state.get(), c.local, inAddress, inQualifierDataSize, inQualifierData,
                                       inDataSize, inData);
}

static void notifyDeviceList() {
  simaudio::notifyPropertyChanged(
      kAudioObjectSystemObject,
      {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
}

// One creation or destruction at a time in this process, so that the three
// steps of each (Aggregates.h) don't interleave. Held across the file's
// rewrite, never with the model mutex or while a client is called.
static std::mutex &aggregateMutex() {
  static auto *m = new std::mutex;
  return *m;
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID *outDeviceID) {
  if (!simaudio::inProcess()) return simaudio::client::createAggregate(inDescription, outDeviceID);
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
  if (!simaudio::inProcess()) return simaudio::client::destroyAggregate(inDeviceID);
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
  // Whoever listens to the device (a program whose IO on it ended with it) hears that it is gone.
  simaudio::notifyPropertyChanged(inDeviceID, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain});
  return 0;
}

}  // extern "C"
