/*
 * Looks up objects of the simulated system and builds its streams, picks injected failure statuses
 * and converts four-character codes. findObject tries the system object, then devices, streams and
 * processes, giving each found kind a pointer to the failure rules it answers with. addStream
 * keeps a device's channel counts, its stream IDs and the system's stream list in step.
 */
#include "Model.h"

#include <CoreAudio/AudioHardware.h>

namespace simaudio {

// A linear scan in list order; the first device with the ID wins, and none gives null.
Device *findDevice(System &system, AudioObjectID id) {
  for (Device &d : system.devices)
    if (d.id == id) return &d;
  return nullptr;
}

Stream *findStream(System &system, AudioObjectID id) {
  for (Stream &s : system.streams)
    if (s.id == id) return &s;
  return nullptr;
}

Target findObject(System &system, AudioObjectID id) {
  Target t;
  t.id = id;
  // kAudioObjectUnknown names nothing, so it stays Kind::None.
  if (id == kAudioObjectUnknown) return t;
  if (id == kAudioObjectSystemObject) {
    t.kind = Kind::System;
    t.fail = &system.fail;
    return t;
  }
  if (Device *d = findDevice(system, id)) {
    t.kind = Kind::Device;
    t.device = d;
    t.fail = &d->fail;
    return t;
  }
  if (Stream *s = findStream(system, id)) {
    t.kind = Kind::Stream;
    t.stream = s;
    t.device = findDevice(system, s->device);
    // A stream shares its device's failures: "sfmt" in a device's "fail"
    // reaches that device's streams.
    t.fail = t.device ? &t.device->fail : nullptr;
    return t;
  }
  for (Process &p : system.processes) {
    if (p.id == id) {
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
  // Channels number from 1 across a direction's streams: after streams of 2 and 6 channels, the
  // next starts at channel 9.
  s.startingChannel = total(list) + 1;
  list.push_back(channels);
  (isInput ? device.inputStreams : device.outputStreams).push_back(id);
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
    // Operation outweighs scope: an op-only rule ranks 2 and beats a scope-only rule at 1; since a
    // tie does not replace the best, the earliest rule of the top rank gives the status.
    int rank = (r.op ? 2 : 0) + (r.scope ? 1 : 0);
    if (rank > best) {
      best = rank;
      status = r.status;
    }
  }
  return status;
}

OSStatus injectedOperation(const FailRules &rules, const std::string &name) {
  // The first entry with the name decides; none gives 0.
  for (const FailOperation &o : rules.operations)
    if (o.name == name) return o.status;
  return 0;
}

std::optional<UInt32> fourCharCode(const std::string &text) {
  if (text.size() != 4) return std::nullopt;
  UInt32 code = 0;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Only printable ASCII is accepted, and each character shifts in below the earlier ones, so
    // the first ends up in the top byte.
    if (u < 0x20 || u > 0x7e) return std::nullopt;
    code = (code << 8) | u;
  }
  return code;
}

std::string fourCharText(UInt32 code) {
  std::string s(4, ' ');
  // The top byte becomes the first character, undoing fourCharCode; bytes are copied as they are,
  // even unprintable ones.
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
  return s;
}

}  // namespace simaudio
