#include "Aggregates.h"

#include "CFBridge.h"
#include "InputFiles.h"
#include "Server.h"
#include "SystemFile.h"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace simaudio {
namespace {

constexpr OSStatus kRefused = kAudioHardwareIllegalOperationError;

const Json *member(const Json &obj, const char *key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A text key: absent leaves `out` alone; any other type refuses.
bool readText(const Json &obj, const char *key, std::string &out) {
  const Json *v = member(obj, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A flag key: a number (non-zero is on) or a boolean.
bool readFlag(const Json &obj, const char *key, bool &out) {
  const Json *v = member(obj, key);
  if (!v) return true;
  if (v->is_boolean())
    out = v->get<bool>();
  else if (v->is_number())
    out = v->get<double>() != 0;
  else
    return false;
  return true;
}

bool readChannelMap(const Json &v, std::vector<SInt32> &out) {
  if (!v.is_array()) return false;
  for (const Json &entry : v) {
    if (!entry.is_number_integer()) return false;
    const long long channel = entry.get<long long>();
    if (channel < -1 || channel > std::numeric_limits<SInt32>::max()) return false;
    out.push_back(static_cast<SInt32>(channel));
  }
  return true;
}

Device *deviceWithUID(System &s, const std::string &uid) {
  for (Device &d : s.devices)
    if (d.uid && *d.uid == uid) return &d;
  return nullptr;
}

// The first device with the UID unless it is an aggregate: aggregates don't
// nest, so one named as a member counts as absent.
Device *memberDevice(System &s, const std::string &uid) {
  Device *d = deviceWithUID(s, uid);
  return d && !d->composition ? d : nullptr;
}

// The record written to the system file: a device whose streams are the
// layout's, with the composition as handed in.
Json aggregateRecord(const AggregatePlan &plan, AudioObjectID id) {
  const AggregateLayout &layout = plan.setup->layout;
  const Aggregate &aggregate = plan.setup->aggregate;
  Json record = Json::object();
  record["id"] = id;
  record["uid"] = aggregate.uid;
  record["name"] = aggregate.name;
  record["transport"] = "grup";
  // Streams are numbered here, right after the device, so that every later
  // load gives them (and every other object) the same IDs.
  AudioObjectID next = id + 1;
  for (const char *dir : {"input", "output"}) {
    Json streams = Json::array();
    for (UInt32 channels : std::string(dir) == "input" ? layout.inputStreams : layout.outputStreams)
      streams.push_back(Json{{"channels", channels}, {"id", next++}});
    record[dir] = streams;
  }
  record["nominalRate"] = layout.nominalRate;
  record["rates"] = layout.rates;
  record["composition"] = plan.composition;
  if (plan.fail) record["fail"] = *plan.fail;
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

// The ID of a new device at or above `from` (0 standing for "none left") and above
// `alsoAbove`, when it and one ID per stream of `record` stay within 4294967295;
// 0 when they would wrap onto 0, 1 or IDs in use.
AudioObjectID newDeviceID(AudioObjectID from, uint64_t alsoAbove, const Json &record) {
  uint64_t id = std::max<uint64_t>(from == 0 ? 0x100000000ull : from, alsoAbove + 1);
  uint64_t streams = record["input"].size() + record["output"].size();
  return id + streams > 0xFFFFFFFFull ? 0 : static_cast<AudioObjectID>(id);
}

}  // namespace

OSStatus readComposition(const Json &composition, Aggregate &out) {
  if (!composition.is_object()) return kRefused;
  const Json *uid = member(composition, kAudioAggregateDeviceUIDKey);
  const Json *name = member(composition, kAudioAggregateDeviceNameKey);
  if (!uid || !uid->is_string() || uid->get_ref<const std::string &>().empty()) return kRefused;
  if (!name || !name->is_string()) return kRefused;
  Aggregate a;
  a.uid = uid->get<std::string>();
  a.name = name->get<std::string>();
  if (!readText(composition, kAudioAggregateDeviceMainSubDeviceKey, a.mainUID) ||
      !readText(composition, kAudioAggregateDeviceClockDeviceKey, a.clockUID) ||
      !readFlag(composition, kAudioAggregateDeviceIsStackedKey, a.stacked) ||
      !readFlag(composition, kAudioAggregateDeviceIsPrivateKey, a.isPrivate))
    return kRefused;
  if (const Json *subs = member(composition, kAudioAggregateDeviceSubDeviceListKey)) {
    if (!subs->is_array()) return kRefused;
    for (const Json &sub : *subs) {
      if (!sub.is_object()) return kRefused;
      SubDevice m;
      const Json *subUID = member(sub, kAudioSubDeviceUIDKey);
      if (!subUID || !subUID->is_string()) return kRefused;
      m.uid = subUID->get<std::string>();
      if (!readFlag(sub, kAudioSubDeviceDriftCompensationKey, m.drift)) return kRefused;
      if (const Json *map = member(sub, kSubDeviceOutputChannelMapKey)) {
        m.outputChannelMap.emplace();
        if (!readChannelMap(*map, *m.outputChannelMap)) return kRefused;
      }
      a.members.push_back(std::move(m));
    }
  }
  out = std::move(a);
  return 0;
}

AggregateLayout layoutAggregate(System &s, const Aggregate &aggregate) {
  AggregateLayout layout;
  std::vector<Device *> present;
  // Counted in 64 bits: members' channels together may pass what a device can
  // have (planAggregate refuses such an aggregate).
  uint64_t nextInput = 1, nextOutput = 1;
  uint64_t stackedWidth = 0;
  for (const SubDevice &sub : aggregate.members) {
    Device *d = memberDevice(s, sub.uid);
    if (!d) continue;  // an absent member is inactive: it contributes nothing
    present.push_back(d);
    MemberLayout m;
    m.device = d->id;
    const std::vector<UInt32> &inputs = d->inputChannels;
    const std::vector<UInt32> &outputs = d->outputChannels;
    if (aggregate.stacked) {
      // Every member plays the same channels: member channel i plays the
      // aggregate channel its map names, or channel i without a map.
      if (sub.outputChannelMap) {
        m.route = OutputRoute{OutputRoute::Kind::Map, 0, *sub.outputChannelMap};
        for (SInt32 c : *sub.outputChannelMap)
          if (c >= 0) stackedWidth = std::max<uint64_t>(stackedWidth, uint64_t(c) + 1);
      } else {
        m.route = OutputRoute::shifted(0);
        stackedWidth = std::max<uint64_t>(stackedWidth, total(outputs));
      }
    } else {
      // Side by side: each member's streams follow the previous member's.
      if (!inputs.empty() && nextInput <= 0xFFFFFFFFull) m.firstInputChannel = static_cast<UInt32>(nextInput);
      if (!outputs.empty() && nextOutput <= 0xFFFFFFFFull) {
        m.firstOutputChannel = static_cast<UInt32>(nextOutput);
        m.route = OutputRoute::shifted(m.firstOutputChannel - 1);
      }
      nextInput += total(inputs);
      nextOutput += total(outputs);
      layout.inputStreams.insert(layout.inputStreams.end(), inputs.begin(), inputs.end());
      layout.outputStreams.insert(layout.outputStreams.end(), outputs.begin(), outputs.end());
    }
    layout.members.push_back(std::move(m));
  }
  // A stacked aggregate is an output device: one stream wide enough for
  // every channel a member's map reaches.
  if (aggregate.stacked && stackedWidth > 0)
    layout.outputStreams.push_back(static_cast<UInt32>(std::min<uint64_t>(stackedWidth, 0xFFFFFFFFull)));
  layout.channelsFit = nextInput <= 0xFFFFFFFFull && nextOutput <= 0xFFFFFFFFull && stackedWidth < 0xFFFFFFFFull;

  Device *main = aggregate.mainUID.empty() ? nullptr : memberDevice(s, aggregate.mainUID);
  if (main && std::find(present.begin(), present.end(), main) == present.end()) main = nullptr;
  if (!main && !present.empty()) main = present.front();
  Device *clock = aggregate.clockUID.empty() ? nullptr : memberDevice(s, aggregate.clockUID);
  if (clock && std::find(present.begin(), present.end(), clock) == present.end()) clock = nullptr;
  if (!clock) clock = main;
  layout.mainDevice = main ? main->id : kAudioObjectUnknown;
  layout.clockDevice = clock ? clock->id : kAudioObjectUnknown;

  for (size_t i = 0; i < present.size(); ++i) {
    if (i == 0) {
      layout.rates = present[0]->rates;
      continue;
    }
    std::vector<Float64> shared;
    for (Float64 r : layout.rates)
      if (std::find(present[i]->rates.begin(), present[i]->rates.end(), r) != present[i]->rates.end())
        shared.push_back(r);
    layout.rates = shared;
  }
  // Only rates that run (and that the file can hold: JSON has no NaN) are the
  // aggregate's; a clock without one leaves it the default.
  std::erase_if(layout.rates, [](Float64 r) { return !runnableRate(r); });
  Float64 rate = clock && clock->nominalRate && runnableRate(*clock->nominalRate) ? *clock->nominalRate : 48000.0;
  if (std::find(layout.rates.begin(), layout.rates.end(), rate) == layout.rates.end()) {
    if (!layout.rates.empty())
      rate = layout.rates.front();
    else
      layout.rates.push_back(rate);
  }
  layout.nominalRate = rate;
  return layout;
}

const OutputRoute *AggregateSetup::routeOf(AudioObjectID member) const {
  for (const MemberLayout &m : layout.members)
    if (m.device == member) return &m.route;  // a member named twice plays through its first entry
  return nullptr;
}

std::shared_ptr<const AggregateSetup> setUpAggregate(System &s, const Device &device) {
  if (!device.composition) return nullptr;
  auto setup = std::make_shared<AggregateSetup>();
  if (readComposition(*device.composition, setup->aggregate) != 0) return nullptr;  // hand-written, unreadable
  setup->layout = layoutAggregate(s, setup->aggregate);
  return setup;
}

OSStatus planAggregate(System &s, CFDictionaryRef description, AggregatePlan &plan) {
  if (OSStatus st = injectedOperation(s.fail, "createAggregate")) return st;
  if (CFGetTypeID(description) != CFDictionaryGetTypeID()) return kRefused;
  std::string why;
  std::optional<Json> composition = propertyListJson(description, why);
  if (!composition) return kRefused;
  auto setup = std::make_shared<AggregateSetup>();
  if (OSStatus st = readComposition(*composition, setup->aggregate)) return st;
  if (deviceWithUID(s, setup->aggregate.uid)) return kRefused;
  setup->layout = layoutAggregate(s, setup->aggregate);
  if (!setup->layout.channelsFit) {
    std::fprintf(stderr, "simaudio: aggregate \"%s\": its members' channels together pass 4294967295: not created\n",
                 shortened(setup->aggregate.name).c_str());
    return kRefused;
  }
  plan.setup = std::move(setup);
  plan.composition = std::move(*composition);
  plan.fail = s.aggregateFail;
  plan.path = s.path;
  plan.nextID = s.nextObjectID;
  for (const Device &d : s.devices)
    if (d.plugInID != 0) plan.hostedIDs += 1 + d.inputStreams.size() + d.outputStreams.size();
  return 0;
}

OSStatus writeAggregate(const AggregatePlan &plan, Json &record) {
  // Above the highest ID ever given in this file too: a destroyed aggregate's
  // ID is not handed out again soon.
  AudioObjectID last = 0;
  std::string problem;
  const OSStatus st = rewriteSystemFile(
      plan.path,
      [&](Json &root) -> OSStatus {
        Json *devices = root.contains("devices") ? &root["devices"] : nullptr;
        if (!devices || !devices->is_array()) {
          problem = "devices: expected a list";
          return kAudioHardwareUnspecifiedError;
        }
        // Another process may have created one with this UID since this one loaded.
        for (const Json &d : *devices)
          if (d.is_object() && d.contains("uid") && d["uid"] == plan.setup->aggregate.uid) return kRefused;
        const Json draft = aggregateRecord(plan, 0);
        const AudioObjectID highest = highestID(root);
        AudioObjectID id = newDeviceID(plan.nextID, std::max(highest, last), draft);
        // The kept ID is only a courtesy: where it leaves no room for the
        // aggregate and, above it, for the devices this process hosts (which
        // later runs number above it), the file's own IDs decide.
        const uint64_t streams = draft["input"].size() + draft["output"].size();
        if (last > highest && (id == 0 || uint64_t{id} + streams + plan.hostedIDs > 0xFFFFFFFFull)) {
          std::fprintf(stderr, "simaudio: %s.lock: the ID %u it keeps leaves no room above it: not used\n",
                       plan.path.c_str(), static_cast<unsigned>(last));
          id = newDeviceID(plan.nextID, highest, draft);
        }
        if (id == 0) {
          problem = "no object ID is left for the aggregate (they would pass 4294967295)";
          return kRefused;
        }
        record = aggregateRecord(plan, id);
        devices->push_back(record);
        last = static_cast<AudioObjectID>(id + streams);
        return 0;
      },
      &problem, &last);
  if (!problem.empty()) std::fprintf(stderr, "%s\n", diagnosticLine(plan.path, problem).c_str());
  return st;
}

OSStatus addAggregate(System &s, const AggregatePlan &plan, const Json *written, AudioObjectID &out) {
  if (deviceWithUID(s, plan.setup->aggregate.uid)) return kRefused;  // created meanwhile by this process
  AudioObjectID privateID = 0;
  if (!written) {
    privateID = newDeviceID(s.nextObjectID, 1, aggregateRecord(plan, 0));
    if (privateID == 0) return kRefused;
  }
  const Json record = written ? *written : aggregateRecord(plan, privateID);
  Device *d = nullptr;
  try {
    d = &addDeviceRecord(s, record);
  } catch (const SchemaError &) {
    return kAudioHardwareUnspecifiedError;  // an ID another object of this process has
  }
  d->aggregate = plan.setup;  // laid out when planned: what was written
  buildDevice(s, *d);
  out = d->id;
  return 0;
}

OSStatus planDestroy(System &s, AudioObjectID id, DestroyPlan &plan) {
  Device *d = findDevice(s, id);
  if (!d) return kAudioHardwareBadObjectError;
  if (OSStatus st = injectedOperation(d->fail, "destroyAggregate")) return st;
  if (!d->composition) return kRefused;
  bool isPrivate = false;
  readFlag(*d->composition, kAudioAggregateDeviceIsPrivateKey, isPrivate);
  plan.pathToRewrite = isPrivate ? std::string() : s.path;
  plan.uid = d->uid.value_or("");
  plan.io = d->io;
  return 0;
}

OSStatus eraseAggregateFromFile(const std::string &path, AudioObjectID id, const std::string &uid) {
  std::string problem;
  const OSStatus st = rewriteSystemFile(
      path,
      [&](Json &root) -> OSStatus {
        if (!root.contains("devices") || !root["devices"].is_array()) return kUnchanged;
        Json &devices = root["devices"];
        for (auto it = devices.begin(); it != devices.end(); ++it) {
          const Json *did = it->is_object() ? member(*it, "id") : nullptr;
          const Json *duid = it->is_object() ? member(*it, "uid") : nullptr;
          if (did && did->is_number_unsigned() && did->get<unsigned long long>() == id && duid && duid->is_string() &&
              duid->get_ref<const std::string &>() == uid) {
            devices.erase(it);
            return 0;
          }
        }
        return kUnchanged;  // already gone from the file: another process removed it
      },
      &problem);
  if (!problem.empty()) std::fprintf(stderr, "%s\n", diagnosticLine(path, problem).c_str());
  return st;
}

void removeAggregate(System &s, AudioObjectID id) {
  std::erase_if(s.streams, [&](const Stream &st) { return st.device == id; });
  std::erase_if(s.devices, [&](const Device &dev) { return dev.id == id; });
}

}  // namespace simaudio
