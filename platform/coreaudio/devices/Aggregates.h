// Aggregate devices of the simulated system: the composition a caller hands
// AudioHardwareCreateAggregateDevice, checked and read into a record, and the
// layout of the aggregate's streams over its members. An aggregate is a
// device whose streams derive from its members; the layout says where each
// member's channels sit, which is what AggregateDevice.cpp routes its IO by.
// The caller holds the model mutex unless a function says otherwise.
#ifndef RINGFOLD_SIMAUDIO_AGGREGATES_H
#define RINGFOLD_SIMAUDIO_AGGREGATES_H

#include "store/Model.h"

#include <CoreFoundation/CoreFoundation.h>

namespace simaudio {

class Server;

// The key of a member's output routing; no SDK constant names it.
inline constexpr const char *kSubDeviceOutputChannelMapKey = "output channel map";

struct SubDevice {
  std::string uid;
  bool drift = false;
  // Entry i: the aggregate's output channel (from 0) that the member's output
  // channel i plays; -1 plays nothing. Absent: the member's channels in order.
  std::optional<std::vector<SInt32>> outputChannelMap;
};

struct Aggregate {
  std::string uid;
  std::string name;
  std::vector<SubDevice> members;  // in composition order, repeats kept
  std::string mainUID;             // "master"; empty: the first present member
  std::string clockUID;            // "clock"; empty: the main member
  bool stacked = false;
  bool isPrivate = false;
};

// Reads a composition as the audio server checks it. 0, or the refusal's
// status ('nope') when a key holds the wrong type or the UID or name is missing.
OSStatus readComposition(const Json &composition, Aggregate &out);

// One present member: which device it is and where its channels go.
struct MemberLayout {
  AudioObjectID device = kAudioObjectUnknown;
  UInt32 firstInputChannel = 0;   // side by side: its first channel in the aggregate, from 1
  UInt32 firstOutputChannel = 0;  // 0 when it has none there
  // The aggregate's output channel (from 0) each output channel of the member
  // plays. Stacked, its map (without one, channel i plays channel i); side by
  // side, its slice.
  OutputRoute route;
};

struct AggregateLayout {
  std::vector<MemberLayout> members;  // present members only, in composition order
  AudioObjectID mainDevice = kAudioObjectUnknown;
  AudioObjectID clockDevice = kAudioObjectUnknown;
  std::vector<UInt32> inputStreams;  // channel counts, in stream order
  std::vector<UInt32> outputStreams;
  std::vector<Float64> rates;  // those every present member accepts
  Float64 nominalRate = 48000.0;
  // The aggregate's channels of each direction, counted from 1, stay within
  // 4294967295, as a device's must; planAggregate refuses one whose don't.
  bool channelsFit = true;
};

// The layout over the devices present now.
AggregateLayout layoutAggregate(System &system, const Aggregate &aggregate);

// An aggregate device's composition as read and laid out, once: when the file
// is loaded (over the devices present then) or when the aggregate is created.
struct AggregateSetup {
  Aggregate aggregate;
  AggregateLayout layout;
  // The route of `member` (MemberLayout::route of its first entry); null when it is no present member.
  const OutputRoute *routeOf(AudioObjectID member) const;
};
// Reads and lays out a loaded aggregate's composition; null when the server can't read it.
std::shared_ptr<const AggregateSetup> setUpAggregate(System &system, const Device &device);

// AudioHardwareCreateAggregateDevice and AudioHardwareDestroyAggregateDevice
// are edits of the store (Store.h): checked under the mutex (the plans
// below), written to the file with no lock held (public aggregates), applied
// under the mutex (addAggregate, removeAggregate).
struct AggregatePlan {
  std::shared_ptr<AggregateSetup> setup;  // the composition read and laid out
  Json composition;
  std::optional<Json> fail;  // the file's "aggregateFail", the new device's "fail"
  std::string path;          // the system file
  AudioObjectID nextID = 0;  // the process's next free object ID when planned
  uint64_t hostedIDs = 0;    // the object IDs of the devices this process hosts and their streams
};
OSStatus planAggregate(System &system, CFDictionaryRef description, AggregatePlan &plan);
// Adds the device `record` describes (the one the file received; a private
// aggregate's, numbered by the store) and gives it its backend.
OSStatus addAggregate(Server &server, System &system, const AggregatePlan &plan, const Json &record,
                      AudioObjectID &out);

// A removal erases the entry with both the device's ID and its UID, so a late
// removal never takes another device that got the ID since.
struct DestroyPlan {
  std::string pathToRewrite;  // empty for a private aggregate
  std::string uid;
  std::shared_ptr<DeviceIO> io;  // its IOProcs go with it
};
OSStatus planDestroy(System &system, AudioObjectID id, DestroyPlan &plan);
void removeAggregate(System &system, AudioObjectID id);

}  // namespace simaudio

#endif
