// The hardware-interface entry points. Each takes the model mutex for the
// whole call; none calls back into user code while holding it.
#include "CFBridge.h"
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

// The ID of a new device at or above `from` (0 standing for "none left"), when it and
// one ID per stream of `record` stay within 4294967295; 0 when they would wrap onto
// 0, 1 or IDs in use.
AudioObjectID newDeviceID(AudioObjectID from, uint64_t alsoAbove, const Json &record) {
  uint64_t id = std::max<uint64_t>(from == 0 ? 0x100000000ull : from, alsoAbove + 1);
  uint64_t streams = record["input"].size() + record["output"].size();
  return id + streams > 0xFFFFFFFFull ? 0 : static_cast<AudioObjectID>(id);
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
    record["id"] = newDeviceID(s.nextObjectID, 1, record);
    if (record["id"] == 0) return kAudioHardwareIllegalOperationError;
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
    record = aggregateRecord(s, 0, *composition);
    record["id"] = newDeviceID(s.nextObjectID, highestID(root), record);
    if (record["id"] == 0) return kAudioHardwareIllegalOperationError;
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

// IOProcs come with the simulator's IO thread; until then every IO call is
// refused, after the system is loaded like any other call.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID, AudioDeviceIOProc, void *, AudioDeviceIOProcID *) {
  return withSystem([](System &) -> OSStatus { return kAudioHardwareUnsupportedOperationError; });
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID *, AudioObjectID, dispatch_queue_t,
                                            AudioDeviceIOBlock) {
  return withSystem([](System &) -> OSStatus { return kAudioHardwareUnsupportedOperationError; });
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID, AudioDeviceIOProcID) {
  return withSystem([](System &) -> OSStatus { return kAudioHardwareUnsupportedOperationError; });
}

OSStatus AudioDeviceStart(AudioObjectID, AudioDeviceIOProcID) {
  return withSystem([](System &) -> OSStatus { return kAudioHardwareUnsupportedOperationError; });
}

OSStatus AudioDeviceStop(AudioObjectID, AudioDeviceIOProcID) {
  return withSystem([](System &) -> OSStatus { return kAudioHardwareUnsupportedOperationError; });
}

}  // extern "C"
