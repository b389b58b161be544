// The backend of an aggregate device: its IO is its present members' IO.
//
// - startIO / stopIO start and stop every present member (a member that also
//   runs on its own counts its starts: file devices and the driver both do);
// - the clock is the clock member's; the safety offset of each direction is
//   the largest of the members';
// - readInput has each member with input fill its slice of the aggregate's
//   input channels (side by side, in member order);
// - writeOutput hands each member its channels of the mix: side by side its
//   slice, stacked the aggregate channels its "output channel map" names
//   (entry i: the aggregate channel that member channel i plays; -1: silence).
//
// Every member gets the cycle's times in its own timeline: the clock member
// the aggregate's own, another member the aggregate's moved by whole frames.
// Each member carries its players (Server.h) in its slice of the cycle, so a
// player reaches a member whatever runs it. Properties are the model's, as
// for file devices.
#include "Aggregates.h"
#include "Server.h"
#include "Simulator.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace simaudio {
namespace {

struct MemberIO {
  AudioObjectID device = 0;
  const DeviceBackend *backend = nullptr;
  std::shared_ptr<void> state;                  // the member's backend state
  std::vector<UInt32> inChannels, outChannels;  // the member's, per stream
  UInt32 firstInput = 0;                        // side by side: its first aggregate input channel, from 0
  std::vector<SInt32> route;                    // per member output channel: the aggregate channel, -1: none
  bool isClock = false;
  Buffers in, out;                 // made at start
  std::vector<PlayerRun> players;  // taken at each start
  bool anchored = false;           // offset read in this run
  Float64 offset = 0;              // the member's sample time less the aggregate's: whole frames
};

struct AggregateState {
  AudioObjectID id = 0;
  std::shared_ptr<const ServerConfig> config;   // the players' records
  std::vector<UInt32> inChannels, outChannels;  // the aggregate's, per stream
  UInt32 maxFrames = 4096;
  std::vector<MemberIO> members;  // present members, in composition order
  MemberIO *clock = nullptr;
  UInt32 safetyIn = 0, safetyOut = 0;  // set at start
};

AggregateState &st(void *state) {
  return *static_cast<AggregateState *>(state);
}

// Float32 at flat channel `channel` of frame `frame` in a list of interleaved streams.
Float32 *sampleAt(const AudioBufferList *l, const std::vector<UInt32> &channels, UInt32 channel, UInt32 frame) {
  for (size_t s = 0; s < channels.size() && s < l->mNumberBuffers; ++s) {
    if (channel < channels[s]) {
      auto *data = static_cast<Float32 *>(l->mBuffers[s].mData);
      return data ? data + static_cast<size_t>(frame) * channels[s] + channel : nullptr;
    }
    channel -= channels[s];
  }
  return nullptr;
}

Float64 ticksPerSecond() {
  mach_timebase_info_data_t tb{};
  mach_timebase_info(&tb);
  return tb.numer ? 1e9 * tb.denom / tb.numer : 0.0;
}

// The cycle's times on the member's clock. The clock member shares the
// aggregate's; another member's times are the aggregate's moved by a whole
// number of frames, read once, at the run's first cycle, as the member's
// position at the same host instant: host times are whole ticks, so every
// later reading would land up to a tick off its frame, and a floor of it one
// frame short of a whole number whenever rounding went down.
CycleTimes timesFor(const AggregateState &a, MemberIO &m, const CycleTimes &t) {
  if (m.isClock || &m == a.clock) return t;
  if (!m.anchored) {
    Float64 zs = 0;
    UInt64 zh = 0, seed = 0;
    m.backend->zeroTimeStamp(m.state.get(), &zs, &zh, &seed);
    const Float64 tpf = m.backend->hostTicksPerFrame(m.state.get());
    if (tpf <= 0) return t;
    const Float64 ticks = static_cast<Float64>(t.hostNow) - static_cast<Float64>(zh);
    // Within a tick below a whole frame is that frame.
    m.offset = std::floor(zs + (ticks + 1.0) / tpf) - t.now;
    m.anchored = true;
  }
  CycleTimes out = t;
  out.now += m.offset;
  out.input += m.offset;
  out.output += m.offset;
  return out;
}

OSStatus aggregateStart(void *state) {
  AggregateState &a = st(state);
  if (a.members.empty() || !a.clock) return kAudioHardwareBadDeviceError;  // nothing to run
  withSystem([&](System &s) -> OSStatus {
    for (MemberIO &m : a.members) {
      m.players.clear();
      if (const Device *d = findDevice(s, m.device)) m.players = playersOf(s, *d);
    }
    return 0;
  });
  for (size_t i = 0; i < a.members.size(); ++i) {
    MemberIO &m = a.members[i];
    if (OSStatus failed = m.backend->startIO(m.state.get())) {
      while (i-- > 0) a.members[i].backend->stopIO(a.members[i].state.get());
      return failed;
    }
  }
  a.safetyIn = a.safetyOut = 0;
  for (MemberIO &m : a.members) {
    a.safetyIn = std::max(a.safetyIn, m.backend->safetyOffset(m.state.get(), true));
    a.safetyOut = std::max(a.safetyOut, m.backend->safetyOffset(m.state.get(), false));
    m.anchored = false;
    m.in.make(m.inChannels, a.maxFrames);
    m.out.make(m.outChannels, a.maxFrames);
  }
  return 0;
}

OSStatus aggregateStop(void *state) {
  AggregateState &a = st(state);
  OSStatus first = 0;
  for (MemberIO &m : a.members)
    if (OSStatus failed = m.backend->stopIO(m.state.get()); failed && !first) first = failed;
  return first;
}

OSStatus aggregateZero(void *state, Float64 *sample, UInt64 *host, UInt64 *seed) {
  AggregateState &a = st(state);
  return a.clock->backend->zeroTimeStamp(a.clock->state.get(), sample, host, seed);
}

Float64 aggregateTicks(void *state) {
  AggregateState &a = st(state);
  return a.clock ? a.clock->backend->hostTicksPerFrame(a.clock->state.get()) : 0.0;
}

UInt32 aggregateSafety(void *state, bool isInput) {
  return isInput ? st(state).safetyIn : st(state).safetyOut;
}

OSStatus aggregateRead(void *state, const CycleTimes &t, UInt32 frames, AudioBufferList *input) {
  AggregateState &a = st(state);
  frames = std::min(frames, a.maxFrames);
  for (MemberIO &m : a.members) {
    if (m.inChannels.empty()) continue;
    AudioBufferList *l = m.in.point(m.inChannels, frames);
    m.in.zero();
    m.backend->readInput(m.state.get(), timesFor(a, m, t), frames, l);
    const UInt32 width = total(m.inChannels);
    for (UInt32 c = 0; c < width; ++c)
      for (UInt32 f = 0; f < frames; ++f)
        if (Float32 *to = sampleAt(input, a.inChannels, m.firstInput + c, f)) *to = *sampleAt(l, m.inChannels, c, f);
  }
  return 0;
}

OSStatus aggregateWrite(void *state, const CycleTimes &t, UInt32 frames, const AudioBufferList *output) {
  AggregateState &a = st(state);
  frames = std::min(frames, a.maxFrames);
  for (MemberIO &m : a.members) {
    if (m.outChannels.empty()) continue;
    AudioBufferList *l = m.out.point(m.outChannels, frames);
    const UInt32 width = total(m.outChannels);
    for (UInt32 c = 0; c < width; ++c) {
      const SInt32 from = c < m.route.size() ? m.route[c] : -1;
      for (UInt32 f = 0; f < frames; ++f) {
        const Float32 *in = from < 0 ? nullptr : sampleAt(output, a.outChannels, static_cast<UInt32>(from), f);
        *sampleAt(l, m.outChannels, c, f) = in ? *in : 0.0f;
      }
    }
    const Float64 tpf = m.backend->hostTicksPerFrame(m.state.get());
    mixPlayers(m.players, m.outChannels, frames, tpf > 0 ? ticksPerSecond() / tpf : 0.0, l);
    m.backend->writeOutput(m.state.get(), timesFor(a, m, t), frames, l);
  }
  return 0;
}

}  // namespace

const DeviceBackend kAggregateBackend = {
    .kind = "aggregate",
    .hasProperty = modelHasProperty,
    .isSettable = modelIsSettable,
    .getSize = modelGetSize,
    .getData = modelGetData,
    .setData = modelSetData,
    .startIO = aggregateStart,
    .stopIO = aggregateStop,
    .zeroTimeStamp = aggregateZero,
    .hostTicksPerFrame = aggregateTicks,
    .safetyOffset = aggregateSafety,
    .readInput = aggregateRead,
    .writeOutput = aggregateWrite,
};

std::shared_ptr<void> makeAggregateDevice(System &s, const Device &d) {
  auto state = std::make_shared<AggregateState>();
  state->id = d.id;
  state->config = s.server;
  state->inChannels = d.inputChannels;
  state->outChannels = d.outputChannels;
  state->maxFrames = std::max(d.bufferFrameSizeMax, d.bufferFrameSize);
  if (!d.aggregate) return state;  // a composition the server can't read: nothing to run
  const bool stacked = d.aggregate->aggregate.stacked;
  for (const MemberLayout &ml : d.aggregate->layout.members) {
    const Device *member = findDevice(s, ml.device);
    if (!member || !member->backend) continue;
    if (std::any_of(state->members.begin(), state->members.end(),
                    [&](const MemberIO &m) { return m.device == ml.device; }))
      continue;  // a member named twice runs once
    MemberIO m;
    m.device = ml.device;
    m.backend = member->backend;
    m.state = member->state;
    m.inChannels = stacked ? std::vector<UInt32>{} : member->inputChannels;
    m.outChannels = member->outputChannels;
    m.firstInput = ml.firstInputChannel ? ml.firstInputChannel - 1 : 0;
    m.route = ml.route;
    m.isClock = ml.device == d.aggregate->layout.clockDevice;
    state->members.push_back(std::move(m));
  }
  for (MemberIO &m : state->members)
    if (m.isClock) state->clock = &m;
  return state;
}

}  // namespace simaudio
