// The Server object (Server.h) and the hardware-interface entry points. Each
// property call finds its object once, under one hold of the model mutex; the
// system object, processes, file devices, aggregates and the selectors the
// server owns for every device are answered there from the model; every other
// property of a device or stream goes to the device's backend, called after
// the mutex is released, so that no plug-in code, listener or disk write runs
// under it.
// The IO calls are in IOProcs.cpp, the listener calls in Listeners.cpp.
#include "devices/Aggregates.h"
#include "client/Client.h"
#include "server/Server.h"
#include "server/Simulator.h"
#include "store/Store.h"
#include "store/SystemFile.h"

#include <CoreAudio/AudioHardware.h>
#include <standin/host_clock.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace simaudio {

Server::Server() : listeners_(makeListeners()), store_(std::make_unique<Store>(*this)) {}

Server::~Server() {
  unload();
}

std::string Server::path() const {
  std::lock_guard<std::mutex> lock(pathMutex_);
  return path_;
}

// Reads the file and loads its plug-ins with no lock held (plug-in code runs
// here), then publishes the system under the mutex unless another thread was first.
std::string Server::load(const std::string &path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (system_) return "";
  }
  LoadResult r = loadSystemFile(path);
  if (!r.system) return r.problem;
  {
    std::lock_guard<std::mutex> lock(pathMutex_);
    path_ = path;  // where the plug-ins' storage goes from their first write on
  }
  loadPlugIns(*this, *r.system->server, path);
  // On the simulated clock only the IO threads move host time: nothing that
  // happens before or between them (loading, starting members) shows in what
  // a run produces.
  if (r.system->server->simulatedClock) StandInHostClockAdvance(0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (system_) return "";
  System &s = *r.system;
  attachPlugInDevices(*this, s);
  for (Device &d : s.devices)
    if (!d.composition) buildDevice(*this, s, d);
  for (Device &d : s.devices)  // over their members, built above
    if (d.composition) buildDevice(*this, s, d);
  system_ = std::move(r.system);
  return "";
}

void Server::unload() {
  settlePlugInChanges();
  std::unique_ptr<System> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(old, system_);
  }
  if (!old) return;
  for (bool aggregates : {true, false})
    for (Device &d : old->devices)
      if (d.io && d.composition.has_value() == aggregates) destroyAllIOProcs(*d.io);
}

bool Server::claim(const std::vector<void *> &states) {
  std::lock_guard<std::mutex> lock(claimMutex_);
  for (void *s : states)
    if (std::find(claimed_.begin(), claimed_.end(), s) != claimed_.end()) return false;
  claimed_.insert(claimed_.end(), states.begin(), states.end());
  return true;
}

void Server::unclaim(const std::vector<void *> &states) {
  std::lock_guard<std::mutex> lock(claimMutex_);
  for (void *s : states)
    if (auto it = std::find(claimed_.begin(), claimed_.end(), s); it != claimed_.end()) claimed_.erase(it);
}

namespace {

[[noreturn]] void stop(const std::string &line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(kSystemFileExitStatus);
}

// Never destroyed: a process may stop (exit 70) or end while another thread
// is inside it, and no static destructor should touch it. Made at first use,
// whichever static initialiser that comes from.
Server &theServer() {
  static Server &server = *new Server;
  return server;
}
std::atomic<bool> gLoaded{false};  // the process's server holds a model: the fast path of every call

}  // namespace

Server &processServer() {
  Server &server = theServer();
  if (gLoaded.load(std::memory_order_acquire)) return server;
  const char *path = std::getenv(kSystemFileVariable);
  if (!path) stop(std::string("simaudio: ") + kSystemFileVariable + " is not set");
  if (std::string problem = server.load(path); !problem.empty()) stop(diagnosticLine(path, problem));
  gLoaded.store(true, std::memory_order_release);
  return server;
}

OSStatus withSystem(const std::function<OSStatus(System &)> &body) {
  return processServer().withModel(body);
}

void unloadSystem() {
  // Changes still queued land in the system that asked for them, before the
  // next call may load another.
  settlePlugInChanges();
  gLoaded.store(false, std::memory_order_release);
  theServer().unload();
}

void buildDevice(Server &server, System &s, Device &d) {
  if (!d.backend && d.composition) {
    if (!d.aggregate) d.aggregate = setUpAggregate(s, d);
    d.backend = &kAggregateBackend;
    d.state = makeAggregateDevice(server, s, d);
  } else if (!d.backend) {
    d.backend = &kFileBackend;
    d.state = makeFileDevice(server, d);
  }
  d.io = makeDeviceIO(server, s, d);
}

namespace {

// ---- from an object to what answers -------------------------------------

// Device properties the server answers itself, whatever the backend: the
// stream layout and buffer size it runs the device with, and whether it runs.
constexpr AudioObjectPropertySelector kServerOwned[] = {
    kAudioDevicePropertyStreamConfiguration, kAudioDevicePropertyBufferFrameSize,
    kAudioDevicePropertyBufferFrameSizeRange, kAudioDevicePropertyDeviceIsRunningSomewhere};

// Who answered a property call: the model, under the mutex, or the backend
// to call once the mutex is released, with the object's ID of its own.
struct Call {
  OSStatus status = 0;  // the call fails (or the model's answer)
  bool answered = false;
  const DeviceBackend *backend = nullptr;
  std::shared_ptr<void> state;
  AudioObjectID local = 0;
};

// Finds the object once, under one hold of the model mutex: the system
// object, processes, devices whose backend leaves their properties to the
// model (null property slots) and the selectors the server owns are answered
// there by `model`; any other device or stream property goes to the backend.
// A null address fails. A failure injected for a backend's property fails
// here; the model checks its own.
template <class Model>
Call route(AudioObjectID id, const AudioObjectPropertyAddress *a, std::optional<Op> op, Model &&model) {
  Call c;
  c.local = id;
  c.status = processServer().withModel([&](System &s) -> OSStatus {
    if (!a) return kAudioHardwareIllegalOperationError;
    Target t = findObject(s, id);
    const bool toBackend =
        (t.kind == Kind::Device || t.kind == Kind::Stream) && t.device && t.device->backend &&
        t.device->backend->getData &&
        !(t.kind == Kind::Device && std::ranges::find(kServerOwned, a->mSelector) != std::end(kServerOwned));
    if (!toBackend) {
      c.answered = true;
      return model(s, t);
    }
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
}  // namespace simaudio

using simaudio::Op;
using simaudio::route;
using simaudio::System;
using simaudio::Target;

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress) {
  if (!simaudio::inProcess()) return simaudio::client::hasProperty(inObjectID, inAddress);
  Boolean has = 0;
  const auto c = route(inObjectID, inAddress, std::nullopt, [&](System &s, const Target &t) {
    has = simaudio::modelHas(s, t, *inAddress);
    return 0;
  });
  if (c.status != 0) return 0;
  return c.answered ? has : c.backend->hasProperty(c.state.get(), c.local, inAddress) ? 1 : 0;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                       Boolean *outIsSettable) {
  if (!simaudio::inProcess()) return simaudio::client::isSettable(inObjectID, inAddress, outIsSettable);
  const auto c = route(inObjectID, outIsSettable ? inAddress : nullptr, std::nullopt, [&](System &s, const Target &t) {
    return simaudio::modelIsSettable(s, t, *inAddress, outIsSettable);
  });
  return c.status || c.answered ? c.status : c.backend->isSettable(c.state.get(), c.local, inAddress, outIsSettable);
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                        UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 *outDataSize) {
  if (!simaudio::inProcess())
    return simaudio::client::getSize(inObjectID, inAddress, inQualifierDataSize, inQualifierData, outDataSize);
  const auto c = route(inObjectID, outDataSize ? inAddress : nullptr, Op::Size, [&](System &s, const Target &t) {
    return simaudio::modelGetSize(s, t, *inAddress, outDataSize);
  });
  return c.status || c.answered
             ? c.status
             : c.backend->getSize(c.state.get(), c.local, inAddress, inQualifierDataSize, inQualifierData, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 *ioDataSize,
                                    void *outData) {
  if (!simaudio::inProcess())
    return simaudio::client::getData(inObjectID, inAddress, inQualifierDataSize, inQualifierData, ioDataSize, outData);
  const auto c =
      route(inObjectID, ioDataSize && outData ? inAddress : nullptr, Op::Get, [&](System &s, const Target &t) {
        return simaudio::modelGetData(s, t, *inAddress, *ioDataSize, ioDataSize, outData);
      });
  return c.status || c.answered ? c.status
                                : c.backend->getData(c.state.get(), c.local, inAddress, inQualifierDataSize,
                                                     inQualifierData, *ioDataSize, ioDataSize, outData);
}

// The backend announces its own changes (a hosted device's rate: once the server performed it).
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                    UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 inDataSize,
                                    const void *inData) {
  if (!simaudio::inProcess())
    return simaudio::client::setData(inObjectID, inAddress, inQualifierDataSize, inQualifierData, inDataSize, inData);
  simaudio::AfterSet after;
  const auto c = route(inObjectID, inData ? inAddress : nullptr, Op::Set, [&](System &s, const Target &t) {
    return simaudio::modelSetData(s, t, *inAddress, inDataSize, inData, after);
  });
  if (c.status != 0) return c.status;
  if (c.answered)
    return simaudio::finishModelSet(simaudio::processServer(), inObjectID, *inAddress, inDataSize, inData, after);
  return c.backend->setData(c.state.get(), c.local, inAddress, inQualifierDataSize, inQualifierData, inDataSize,
                            inData);
}

static void notifyDeviceList() {
  simaudio::processServer().notify(
      kAudioObjectSystemObject,
      {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID *outDeviceID) {
  if (!simaudio::inProcess()) return simaudio::client::createAggregate(inDescription, outDeviceID);
  if (!inDescription || !outDeviceID) {
    // Refused as a check refuses, once the system is loaded.
    simaudio::processServer();
    return kAudioHardwareIllegalOperationError;
  }
  simaudio::AggregateAddEdit edit;
  edit.description = inDescription;
  if (OSStatus status = simaudio::processServer().store().commit(edit)) return status;
  *outDeviceID = edit.created;
  notifyDeviceList();
  return 0;
}

// Its clients go with it: a running aggregate stops (and its members with
// it) once it is gone from the file and the model.
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
  if (!simaudio::inProcess()) return simaudio::client::destroyAggregate(inDeviceID);
  simaudio::AggregateRemoveEdit edit;
  edit.device = inDeviceID;
  if (OSStatus status = simaudio::processServer().store().commit(edit)) return status;
  if (edit.io) simaudio::destroyAllIOProcs(*edit.io);
  notifyDeviceList();
  // Whoever listens to the device (a program whose IO on it ended with it) hears that it is gone.
  simaudio::processServer().notify(inDeviceID, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain});
  return 0;
}

}  // extern "C"
