// The hardware-interface entry points. Each looks its object up under the
// model mutex; a property of a device with a backend of its own (a hosted
// plug-in device) is then answered by that backend after the mutex is
// released, so no plug-in code, listener or disk write runs under it (aggregate
// creation and destruction still rewrite the file under it). The IO calls are
// in IOProcs.cpp, the listener calls in Listeners.cpp.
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
  gSystem = r.system.release();
}

// ---- aggregates ----------------------------------------------------------

const Json *member(const Json &obj, const char *key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string textMember(const Json &obj, const char *key) {
  const Json *v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool flagMember(const Json &obj, const char *key) {
  const Json *v = member(obj, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  return v->is_number() && v->get<double>() != 0;
}

Device *deviceWithUID(System &s, const std::string &uid) {
  for (Device &d : s.devices)
    if (d.uid && *d.uid == uid) return &d;
  return nullptr;
}

std::vector<UInt32> channelsOf(System &s, const std::vector<AudioObjectID> &streams) {
  std::vector<UInt32> out;
  for (AudioObjectID id : streams)
    if (const Stream *st = findStream(s, id)) out.push_back(st->channels);
  return out;
}

// What an aggregate looks like from its composition: side by side, the
// members' streams one after another; stacked, the main member's streams
// (every member carries the same channels). Rates are those all present
// members share. Members that aren't present contribute nothing.
Json aggregateRecord(System &s, AudioObjectID id, const Json &composition) {
  std::vector<Device *> members;
  if (const Json *subs = member(composition, kAudioAggregateDeviceSubDeviceListKey); subs && subs->is_array())
    for (const Json &sub : *subs)
      if (sub.is_object())
        if (Device *d = deviceWithUID(s, textMember(sub, kAudioSubDeviceUIDKey))) members.push_back(d);
  Device *main = deviceWithUID(s, textMember(composition, kAudioAggregateDeviceMainSubDeviceKey));
  if (!main && !members.empty()) main = members.front();
  Device *clock = deviceWithUID(s, textMember(composition, kAudioAggregateDeviceClockDeviceKey));
  if (!clock) clock = main;

  Json input = Json::array(), output = Json::array();
  if (flagMember(composition, kAudioAggregateDeviceIsStackedKey)) {
    if (main) {
      for (UInt32 c : channelsOf(s, main->inputStreams)) input.push_back(c);
      for (UInt32 c : channelsOf(s, main->outputStreams)) output.push_back(c);
    }
  } else {
    for (Device *d : members) {
      for (UInt32 c : channelsOf(s, d->inputStreams)) input.push_back(c);
      for (UInt32 c : channelsOf(s, d->outputStreams)) output.push_back(c);
    }
  }
  std::vector<Float64> rates;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i == 0) {
      rates = members[0]->rates;
      continue;
    }
    std::vector<Float64> shared;
    for (Float64 r : rates)
      if (std::find(members[i]->rates.begin(), members[i]->rates.end(), r) != members[i]->rates.end())
        shared.push_back(r);
    rates = shared;
  }
  Float64 rate = clock && clock->nominalRate ? *clock->nominalRate : 48000.0;
  if (std::find(rates.begin(), rates.end(), rate) == rates.end()) {
    if (!rates.empty()) rate = rates.front();
    else rates.push_back(rate);
  }

  Json record = Json::object();
  record["id"] = id;
  record["uid"] = textMember(composition, kAudioAggregateDeviceUIDKey);
  if (const Json *name = member(composition, kAudioAggregateDeviceNameKey); name && name->is_string())
    record["name"] = *name;
  record["transport"] = "grup";
  record["input"] = input;
  record["output"] = output;
  record["nominalRate"] = rate;
  record["rates"] = rates;
  record["composition"] = composition;
  return record;
}

// The highest object ID a file's JSON uses, streams with IDs of their own included.
AudioObjectID highestID(const Json &root) {
  AudioObjectID highest = 1;
  auto consider = [&](const Json &obj) {
    if (!obj.is_object()) return;
    if (const Json *id = member(obj, "id"); id && id->is_number_unsigned())
      highest = std::max<AudioObjectID>(highest, id->get<AudioObjectID>());
  };
  for (const char *list : {"devices", "processes"}) {
    const Json *items = member(root, list);
    if (!items || !items->is_array()) continue;
    for (const Json &item : *items) {
      consider(item);
      if (!item.is_object()) continue;
      for (const char *dir : {"input", "output"})
        if (const Json *streams = member(item, dir); streams && streams->is_array())
          for (const Json &st : *streams) consider(st);
    }
  }
  return highest;
}

// Adds the device a record describes to the loaded system, with new stream IDs.
void addToSystem(System &s, const Json &record) {
  Device d;
  d.id = record["id"].get<AudioObjectID>();
  d.uid = record["uid"].get<std::string>();
  if (record.contains("name")) d.name = record["name"].get<std::string>();
  d.transport = kAudioDeviceTransportTypeAggregate;
  d.nominalRate = record["nominalRate"].get<Float64>();
  d.rates = record["rates"].get<std::vector<Float64>>();
  d.composition = record["composition"];
  s.nextObjectID = std::max(s.nextObjectID, d.id + 1);
  for (bool isInput : {true, false}) {
    UInt32 channel = 1;
    for (const Json &c : record[isInput ? "input" : "output"]) {
      Stream st;
      st.id = s.nextObjectID++;
      st.device = d.id;
      st.isInput = isInput;
      st.channels = c.get<UInt32>();
      st.startingChannel = channel;
      channel += st.channels;
      (isInput ? d.inputStreams : d.outputStreams).push_back(st.id);
      s.streams.push_back(st);
    }
  }
  s.devices.push_back(std::move(d));
}

OSStatus createAggregate(System &s, CFDictionaryRef description, AudioObjectID &out) {
  if (OSStatus st = injectedOperation(s.fail, "createAggregate")) return st;
  std::string why;
  std::optional<Json> composition = propertyListJson(description, why);
  if (!composition || !composition->is_object()) return kAudioHardwareIllegalOperationError;
  std::string uid = textMember(*composition, kAudioAggregateDeviceUIDKey);
  if (uid.empty() || deviceWithUID(s, uid)) return kAudioHardwareIllegalOperationError;

  if (flagMember(*composition, kAudioAggregateDeviceIsPrivateKey)) {
    // Private aggregates belong to this process: never written to the file.
    Json record = aggregateRecord(s, s.nextObjectID, *composition);
    addToSystem(s, record);
    out = record["id"].get<AudioObjectID>();
    return 0;
  }
  Json record;
  OSStatus st = rewriteSystemFile(s.path, [&](Json &root) -> OSStatus {
    Json *devices = root.contains("devices") ? &root["devices"] : nullptr;
    if (!devices || !devices->is_array()) return kAudioHardwareUnspecifiedError;
    for (const Json &d : *devices)
      if (d.is_object() && textMember(d, "uid") == uid) return kAudioHardwareIllegalOperationError;
    AudioObjectID id = std::max(s.nextObjectID, highestID(root) + 1);
    record = aggregateRecord(s, id, *composition);
    devices->push_back(record);
    return 0;
  });
  if (st) return st;
  addToSystem(s, record);
  out = record["id"].get<AudioObjectID>();
  return 0;
}

OSStatus destroyAggregate(System &s, AudioObjectID id) {
  Device *d = findDevice(s, id);
  if (!d) return kAudioHardwareBadObjectError;
  if (OSStatus st = injectedOperation(d->fail, "destroyAggregate")) return st;
  if (!d->composition) return kAudioHardwareIllegalOperationError;
  if (!flagMember(*d->composition, kAudioAggregateDeviceIsPrivateKey)) {
    OSStatus st = rewriteSystemFile(s.path, [&](Json &root) -> OSStatus {
      if (!root.contains("devices") || !root["devices"].is_array()) return 0;
      Json &devices = root["devices"];
      for (auto it = devices.begin(); it != devices.end(); ++it) {
        const Json *did = it->is_object() ? member(*it, "id") : nullptr;
        if (did && did->is_number_unsigned() && did->get<unsigned long long>() == id) {
          devices.erase(it);
          break;
        }
      }
      return 0;  // already gone from the file: another process removed it
    });
    if (st) return st;
  }
  std::erase_if(s.streams, [&](const Stream &st) { return st.device == id; });
  std::erase_if(s.devices, [&](const Device &dev) { return dev.id == id; });
  return 0;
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
    if (std::find(d->rates.begin(), d->rates.end(), rate) == d->rates.end()) return kAudioHardwareIllegalOperationError;
    if (*d->nominalRate != rate) path = s.path;
    return 0;
  });
  if (!handled) return std::nullopt;
  if (st != 0 || path.empty()) return st;
  st = rewriteSystemFile(path, [&](Json &root) -> OSStatus {
    auto devices = root.find("devices");
    if (devices == root.end() || !devices->is_array()) return kAudioHardwareBadDeviceError;
    for (Json &d : *devices) {
      auto did = d.find("id");
      if (d.is_object() && did != d.end() && did->is_number_unsigned() && did->get<unsigned long long>() == id) {
        d["nominalRate"] = rate;
        return 0;
      }
    }
    return kAudioHardwareBadDeviceError;  // gone from the file since this process loaded it
  });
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

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID *outDeviceID) {
  OSStatus status = withSystem([&](System &s) -> OSStatus {
    if (!inDescription || !outDeviceID) return kAudioHardwareIllegalOperationError;
    AudioObjectID id = kAudioObjectUnknown;
    OSStatus st = simaudio::createAggregate(s, inDescription, id);
    if (st == 0) *outDeviceID = id;
    return st;
  });
  if (status == 0) notifyDeviceList();
  return status;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
  OSStatus status = withSystem([&](System &s) { return simaudio::destroyAggregate(s, inDeviceID); });
  if (status == 0) notifyDeviceList();
  return status;
}

}  // extern "C"
