/*
 * Turns an aggregate's description (a JSON object keyed by the CoreAudio aggregate keys) into an
 * Aggregate, then lays out its present members against the System's devices: channel positions,
 * output routes, main and clock device, shared rates and nominal rate. planAggregate checks a new
 * description and records what addAggregate needs to add the device later. setUpAggregate redoes
 * the reading and layout for a device already holding a composition. planDestroy and
 * removeAggregate take an aggregate away.
 */
#include "devices/Aggregates.h"

#include "store/CFBridge.h"
#include "devices/InputFiles.h"
#include "server/Server.h"
#include "store/SystemFile.h"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace simaudio {
namespace {

// The one status for a description that doesn't read, a UID already in use, channels that don't
// fit or a device that isn't an aggregate.
constexpr OSStatus kRefused = kAudioHardwareIllegalOperationError;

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
  // A number is on unless it is exactly zero: 0.5 and -1 are on, 0 is off.
  if (v->is_boolean())
    out = v->get<bool>();
  else if (v->is_number())
    out = v->get<double>() != 0;
  else
    return false;
  return true;
}

// Entries run from -1 (silence) up to the largest SInt32; one entry out of range or not a whole
// number refuses the map, possibly after earlier entries were already appended to `out`.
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

// Devices without a UID never match; with duplicate UIDs the first in `s.devices` wins.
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

}  // namespace

// Builds into a local Aggregate and moves it into `out` only at the end, so any refusal leaves
// `out` as it was. The UID must be a non-empty string and the name a string; the sub-device list
// may be absent, leaving no members.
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
      // A present map key engages `outputChannelMap` even when the array is empty; an empty map
      // then adds nothing to a stacked aggregate's width.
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

// Channel numbers count from 1, so a first channel of 0 means the member has none in that
// direction. Example, side by side: members with 2 and 4 input channels get first inputs 1 and 3,
// and nextInput ends at 7.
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
    // A stacked aggregate takes no input streams and no per-member streams; only its single output
    // stream is added after the loop.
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
      // The route's shift is the member's 0-based first output channel: a member starting at
      // channel 3 is shifted by 2.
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
  // nextInput and nextOutput are one past the last channel, so a side-by-side aggregate fits with
  // at most 4294967294 channels per direction. Only planAggregate refuses on this flag;
  // setUpAggregate keeps the layout either way.
  layout.channelsFit = nextInput <= 0xFFFFFFFFull && nextOutput <= 0xFFFFFFFFull && stackedWidth < 0xFFFFFFFFull;

  // A named main or clock device counts only if it is one of the present members; otherwise main
  // falls back to the first present member and the clock to main. With no members both are
  // kAudioObjectUnknown.
  Device *main = aggregate.mainUID.empty() ? nullptr : memberDevice(s, aggregate.mainUID);
  if (main && std::find(present.begin(), present.end(), main) == present.end()) main = nullptr;
  if (!main && !present.empty()) main = present.front();
  Device *clock = aggregate.clockUID.empty() ? nullptr : memberDevice(s, aggregate.clockUID);
  if (clock && std::find(present.begin(), present.end(), clock) == present.end()) clock = nullptr;
  if (!clock) clock = main;
  layout.mainDevice = main ? main->id : kAudioObjectUnknown;
  layout.clockDevice = clock ? clock->id : kAudioObjectUnknown;

  // The rates are those every present member lists, in the first member's order: {44100, 48000}
  // and {48000, 96000} leave {48000}.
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
  // The clock's nominal rate is kept only if it survives the intersection; otherwise the first
  // shared rate is used. Example: a clock at 96000 with shared rates {48000} gives 48000. With no
  // shared rates at all, 48000 becomes both the rate and the only rate listed.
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

// Returns a pointer into this setup's layout, valid as long as the setup lives.
const OutputRoute *AggregateSetup::routeOf(AudioObjectID member) const {
  for (const MemberLayout &m : layout.members)
    if (m.device == member) return &m.route;  // a member named twice plays through its first entry
  return nullptr;
}

// Returns null for a device with no composition or one that doesn't read; the layout is taken from
// `s` as it is now.
std::shared_ptr<const AggregateSetup> setUpAggregate(System &s, const Device &device) {
  if (!device.composition) return nullptr;
  auto setup = std::make_shared<AggregateSetup>();
  if (readComposition(*device.composition, setup->aggregate) != 0) return nullptr;  // hand-written, unreadable
  setup->layout = layoutAggregate(s, setup->aggregate);
  return setup;
}

// Checks run in order: injected failure, dictionary type, conversion to JSON, reading, UID already
// in use, channel fit. On success the plan holds the layout, the composition and figures copied
// from `s` at this moment, so addAggregate can add the device without redoing the layout.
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
  // Counts one ID per device with a nonzero plugInID plus one per stream it has.
  for (const Device &d : s.devices)
    if (d.plugInID != 0) plan.hostedIDs += 1 + d.inputStreams.size() + d.outputStreams.size();
  return 0;
}

// `s` may have changed since planAggregate, so the UID is checked again here. `d->aggregate` is
// set before buildDevice so that building the device sees the planned layout rather than one
// worked out anew.
OSStatus addAggregate(Server &server, System &s, const AggregatePlan &plan, const Json &record, AudioObjectID &out) {
  if (deviceWithUID(s, plan.setup->aggregate.uid)) return kRefused;  // created meanwhile by this process
  Device *d = nullptr;
  try {
    d = &addDeviceRecord(s, record);
  } catch (const SchemaError &) {
    return kAudioHardwareUnspecifiedError;  // an ID another object of this process has
  }
  d->aggregate = plan.setup;  // laid out when planned: what was written
  buildDevice(server, s, *d);
  out = d->id;
  return 0;
}

// Only a device carrying a composition can be destroyed here; any other known device is refused
// after its injected failure is checked.
OSStatus planDestroy(System &s, AudioObjectID id, DestroyPlan &plan) {
  Device *d = findDevice(s, id);
  if (!d) return kAudioHardwareBadObjectError;
  if (OSStatus st = injectedOperation(d->fail, "destroyAggregate")) return st;
  if (!d->composition) return kRefused;
  bool isPrivate = false;
  // readFlag's result is ignored: a flag of the wrong type leaves isPrivate false, so the file
  // path is recorded for rewriting.
  readFlag(*d->composition, kAudioAggregateDeviceIsPrivateKey, isPrivate);
  plan.pathToRewrite = isPrivate ? std::string() : s.path;
  plan.uid = d->uid.value_or("");
  plan.io = d->io;
  return 0;
}

// Drops the device's streams and every device with this ID; an unknown ID changes nothing.
void removeAggregate(System &s, AudioObjectID id) {
  std::erase_if(s.streams, [&](const Stream &st) { return st.device == id; });
  std::erase_if(s.devices, [&](const Device &dev) { return dev.id == id; });
}

}  // namespace simaudio
