/*
 * Looks up devices, streams and processes by ID through an index built on demand, creates streams,
 * matches fail rules and converts four-character codes. locate keeps System::index current: it
 * rebuilds when the list sizes or the last IDs differ from those recorded, checks each hit against
 * the ID stored at that position, and rebuilds once more before treating an ID as unknown.
 * findDevice, findStream and findObject all go through locate. findObject also handles the system
 * object and gives a stream its device's fail rules.
 */
#include "store/Model.h"

#include <CoreAudio/AudioHardware.h>

namespace simaudio {

namespace {

using List = ObjectIndex::List;

template <class T>
AudioObjectID lastID(const std::vector<T> &list) {
  // An empty list reports 0, so only the recorded sizes tell an emptied list apart from one whose
  // last ID is 0.
  return list.empty() ? 0 : list.back().id;
}

bool stale(const System &s) {
  const ObjectIndex &i = s.index;
  // ObjectIndex starts with devices at SIZE_MAX, so the first lookup always rebuilds, even on a
  // system with no objects.
  return i.devices != s.devices.size() || i.streams != s.streams.size() || i.processes != s.processes.size() ||
         i.lastDevice != lastID(s.devices) || i.lastStream != lastID(s.streams) || i.lastProcess != lastID(s.processes);
}

void rebuild(System &s) {
  ObjectIndex &i = s.index;
  i.at.clear();
  i.at.reserve(s.devices.size() + s.streams.size() + s.processes.size());
  // The first of a repeated ID wins, as a scan of the lists in this order finds it.
  for (size_t k = 0; k < s.devices.size(); ++k) i.at.emplace(s.devices[k].id, std::make_pair(List::Device, k));
  for (size_t k = 0; k < s.streams.size(); ++k) i.at.emplace(s.streams[k].id, std::make_pair(List::Stream, k));
  for (size_t k = 0; k < s.processes.size(); ++k) i.at.emplace(s.processes[k].id, std::make_pair(List::Process, k));
  i.devices = s.devices.size();
  i.streams = s.streams.size();
  i.processes = s.processes.size();
  i.lastDevice = lastID(s.devices);
  i.lastStream = lastID(s.streams);
  i.lastProcess = lastID(s.processes);
}

// A recorded position is trusted only if it still holds the ID. Lists changed in place without a
// change in size or last ID can leave positions pointing at other records.
bool holds(const System &s, List list, size_t at, AudioObjectID id) {
  switch (list) {
    case List::Device:
      return at < s.devices.size() && s.devices[at].id == id;
    case List::Stream:
      return at < s.streams.size() && s.streams[at].id == id;
    case List::Process:
      return at < s.processes.size() && s.processes[at].id == id;
  }
  return false;
}

// Which list holds `id`, and where; nullopt when none does.
std::optional<std::pair<List, size_t>> locate(System &s, AudioObjectID id) {
  if (stale(s)) rebuild(s);
  auto it = s.index.at.find(id);
  if (it != s.index.at.end() && holds(s, it->second.first, it->second.second, id)) return it->second;
  // Not there, or not there any more: the lists may have changed in place
  // since (an ID given to a record already listed). One rebuild decides; an
  // unknown ID costs a pass over the lists, as a scan did.
  rebuild(s);
  it = s.index.at.find(id);
  if (it != s.index.at.end() && holds(s, it->second.first, it->second.second, id)) return it->second;
  return std::nullopt;
}

}  // namespace

Device *findDevice(System &system, AudioObjectID id) {
  auto where = locate(system, id);
  // An ID found in another list gives null, so a stream's ID passed to findDevice finds nothing.
  return where && where->first == List::Device ? &system.devices[where->second] : nullptr;
}

Stream *findStream(System &system, AudioObjectID id) {
  auto where = locate(system, id);
  return where && where->first == List::Stream ? &system.streams[where->second] : nullptr;
}

Target findObject(System &system, AudioObjectID id) {
  Target t;
  t.id = id;
  // An unknown ID returns kind None with no fail rules.
  if (id == kAudioObjectUnknown) return t;
  if (id == kAudioObjectSystemObject) {
    t.kind = Kind::System;
    t.fail = &system.fail;
    return t;
  }
  auto where = locate(system, id);
  if (!where) return t;
  switch (where->first) {
    case List::Device: {
      Device &d = system.devices[where->second];
      t.kind = Kind::Device;
      t.device = &d;
      t.fail = &d.fail;
      return t;
    }
    case List::Stream: {
      Stream &s = system.streams[where->second];
      t.kind = Kind::Stream;
      t.stream = &s;
      t.device = findDevice(system, s.device);
      // A stream shares its device's failures: "sfmt" in a device's "fail"
      // reaches that device's streams.
      t.fail = t.device ? &t.device->fail : nullptr;
      return t;
    }
    case List::Process: {
      Process &p = system.processes[where->second];
      t.kind = Kind::Process;
      t.process = &p;
      t.fail = &p.fail;
      return t;
    }
  }
  return t;
}

void addStream(System &system, Device &device, bool isInput, UInt32 channels, AudioObjectID id,
               AudioObjectID plugInID) {
  std::vector<UInt32> &list = isInput ? device.inputChannels : device.outputChannels;
  Stream s;
  s.id = id;
  s.plugInID = plugInID;
  s.device = device.id;
  s.isInput = isInput;
  s.channels = channels;
  // The first channel counts the channels of the earlier streams before this one is added: with
  // output channels {2, 4}, a new stream starts at channel 7.
  s.startingChannel = total(list) + 1;
  list.push_back(channels);
  (isInput ? device.inputStreams : device.outputStreams).push_back(id);
  // This push_back may reallocate the streams list, so Stream pointers and Targets taken earlier
  // must not be used after it. The index needs no update, because the next lookup sees the size
  // change and rebuilds.
  system.streams.push_back(s);
}

UInt32 total(const std::vector<UInt32> &channels) {
  UInt32 sum = 0;
  for (UInt32 c : channels) sum += c;
  return sum;
}

OSStatus injectedStatus(const FailRules &rules, Op op, AudioObjectPropertySelector selector,
                        AudioObjectPropertyScope scope) {
  int best = -1;
  OSStatus status = 0;
  for (const FailRule &r : rules.rules) {
    if (r.selector != selector) continue;
    if (r.op && *r.op != op) continue;
    if (r.scope && *r.scope != scope) continue;
    // Operation counts 2 and scope 1, so operation and scope (3) beat operation (2), which beats
    // scope (1), which beats the bare selector (0). The strict > lets the earliest rule win a tie.
    int rank = (r.op ? 2 : 0) + (r.scope ? 1 : 0);
    if (rank > best) {
      best = rank;
      status = r.status;
    }
  }
  return status;
}

OSStatus injectedOperation(const FailRules &rules, const std::string &name) {
  // The first operation entry with the name decides, and later duplicates are ignored.
  for (const FailOperation &o : rules.operations)
    if (o.name == name) return o.status;
  return 0;
}

std::optional<UInt32> fourCharCode(const std::string &text) {
  if (text.size() != 4) return std::nullopt;
  UInt32 code = 0;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Only printable ASCII is accepted, and the first character becomes the high byte: "dev#"
    // gives 0x64657623.
    if (u < 0x20 || u > 0x7e) return std::nullopt;
    code = (code << 8) | u;
  }
  return code;
}

std::string fourCharText(UInt32 code) {
  std::string s(4, ' ');
  // Bytes go out high byte first, the reverse of fourCharCode, with no printable check, so any
  // code round-trips byte for byte.
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
  return s;
}

}  // namespace simaudio
