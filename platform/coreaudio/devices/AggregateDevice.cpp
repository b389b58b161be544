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
// the aggregate's own, another member the aggregate's moved by whole frames
// on one clock. A member whose clock differs from the clock member's
// (docs/system-file.md, "Clocks") is resampled to the aggregate's timeline
// when its drift compensation is on, and otherwise slips a chunk at a time.
// Each member carries its players (Server.h) in its slice of the cycle, so a
// player reaches a member whatever runs it. Properties are the model's, as
// for file devices.
#include "devices/Aggregates.h"
#include "devices/ClockLink.h"
#include "server/Server.h"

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
  OutputRoute route;                            // per member output channel: the aggregate channel, or none
  bool isClock = false;
  Buffers in, out;                 // made at start
  std::vector<PlayerRun> players;  // taken at each start
  Float64 clockPPM = 0;            // its clock against the host's (the model's)
  bool anchored = false;           // offset read in this run
  Float64 offset = 0;              // the member's sample time less the aggregate's at the anchor: whole frames
  Float64 anchorNow = 0;           // the aggregate's current time at the anchor

  // Its clock against the clock member's (ClockLink.h).
  Float64 ratio = 1;               // member frames per aggregate frame
  bool compensate = false;         // drift compensation on
  SInt64 slip = 0;                 // frames it has slipped (whole chunks) without compensation
  int slipNow = 0;                 // this cycle's slip: +1 a chunk ahead, -1 behind, 0 none
  SInt64 inNext = 0, outNext = 0;  // compensated: the member's next frame of input / output
  Resampler inResampler, outResampler;
  std::vector<Float32> flat, resampled;  // interleaved frames of every channel of the member

  bool resamples() const { return compensate && ratio != 1.0; }
  // The member's sample time of the aggregate's time x, by its clock (whole frames).
  Float64 onClock(Float64 x) const {
    return offset + anchorNow + static_cast<Float64>(framesAt(static_cast<SInt64>(x - anchorNow), ratio));
  }
};

// Room for the frames a member's cycle may take beyond the aggregate's: its
// clock is at most kMaxClockPPM off either way.
constexpr UInt32 kSpareFrames = 16;

struct AggregateState {
  Server *server = nullptr;  // the owner, which outlives the state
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
// aggregate's. Another member's position is read once, at the run's first
// cycle, as its position at the same host instant (whole frames); from then
// on it is the aggregate's time moved by that offset, carried by the ratio of
// the clocks: host times are whole ticks, so a reading at every cycle would
// land up to a tick off its frame, and a floor of it one frame short of a
// whole number whenever rounding went down.
//
// A member that slips takes the aggregate's frames a chunk (the cycle) at a
// time, at the offset moved by its slips; the chunk this cycle takes slips
// once its clock is a whole chunk away (slipNow).
void beginCycle(const AggregateState &a, MemberIO &m, const CycleTimes &t, UInt32 frames) {
  if (m.isClock || &m == a.clock) return;
  if (!m.anchored) {
    Float64 zs = 0;
    UInt64 zh = 0, seed = 0;
    m.backend->zeroTimeStamp(m.state.get(), &zs, &zh, &seed);
    const Float64 tpf = m.backend->hostTicksPerFrame(m.state.get());
    const Float64 ticks = static_cast<Float64>(t.hostNow) - static_cast<Float64>(zh);
    // Within a tick below a whole frame is that frame.
    m.offset = tpf > 0 ? std::floor(zs + (ticks + 1.0) / tpf) - t.now : 0.0;
    m.anchorNow = t.now;
    m.slip = 0;
    m.inNext = static_cast<SInt64>(m.onClock(t.input));
    m.outNext = static_cast<SInt64>(m.onClock(t.output));
    m.anchored = true;
  }
  m.slipNow = 0;
  if (m.ratio == 1.0 || m.compensate) return;
  const Float64 taken = t.now + m.offset + static_cast<Float64>(m.slip);
  m.slipNow = slipFor(static_cast<SInt64>(m.onClock(t.now) - taken), frames);
  m.slip += m.slipNow * static_cast<SInt64>(frames);
}

CycleTimes timesFor(const AggregateState &a, const MemberIO &m, const CycleTimes &t, UInt32 frames) {
  if (m.isClock || &m == a.clock || !m.anchored) return t;
  CycleTimes out = t;
  if (m.ratio == 1.0) {
    out.now += m.offset;
    out.input += m.offset;
    out.output += m.offset;
    return out;
  }
  out.now = m.onClock(t.now);
  if (m.compensate) {
    out.input = static_cast<Float64>(m.inNext);
    out.output = static_cast<Float64>(m.outNext);
    return out;
  }
  // The input after this cycle's slip; the output before it (aggregateWrite plays the slip).
  out.input = t.input + m.offset + static_cast<Float64>(m.slip);
  out.output = t.output + m.offset + static_cast<Float64>(m.slip - m.slipNow * static_cast<SInt64>(frames));
  return out;
}

// Every channel of a member's streams, frame by frame, and back.
void gather(const AudioBufferList *l, const std::vector<UInt32> &channels, UInt32 frames, Float32 *flat) {
  const UInt32 width = total(channels);
  for (UInt32 c = 0; c < width; ++c)
    for (UInt32 f = 0; f < frames; ++f) {
      const Float32 *v = sampleAt(l, channels, c, f);
      flat[static_cast<size_t>(f) * width + c] = v ? *v : 0.0f;
    }
}

void scatter(const Float32 *flat, UInt32 frames, const std::vector<UInt32> &channels, AudioBufferList *l) {
  const UInt32 width = total(channels);
  for (UInt32 c = 0; c < width; ++c)
    for (UInt32 f = 0; f < frames; ++f)
      if (Float32 *v = sampleAt(l, channels, c, f)) *v = flat[static_cast<size_t>(f) * width + c];
}

OSStatus aggregateStart(void *state) {
  AggregateState &a = st(state);
  if (a.members.empty() || !a.clock) return kAudioHardwareBadDeviceError;  // nothing to run
  a.server->withModel([&](System &s) -> OSStatus {
    for (MemberIO &m : a.members) {
      m.players.clear();
      // Within the run every player plays on the aggregate's timeline; a
      // member on another clock takes it through the aggregate's own path.
      if (const Device *d = findDevice(s, m.device)) m.players = playersOf(s, *d, false);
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
    m.slipNow = 0;
    const UInt32 spare = m.resamples() ? kSpareFrames : 0;
    m.in.make(m.inChannels, a.maxFrames + spare);
    m.out.make(m.outChannels, a.maxFrames + spare);
    if (m.resamples()) {
      const UInt32 width = std::max(total(m.inChannels), total(m.outChannels));
      m.flat.assign(static_cast<size_t>(a.maxFrames + spare) * width, 0.0f);
      m.resampled.assign(static_cast<size_t>(a.maxFrames + spare) * width, 0.0f);
      // Input comes from the member's clock to the aggregate's; output goes the other way.
      if (!m.inChannels.empty())
        m.inResampler.setUp(1.0 / m.ratio, total(m.inChannels), a.maxFrames + spare, a.maxFrames);
      if (!m.outChannels.empty()) m.outResampler.setUp(m.ratio, total(m.outChannels), a.maxFrames, a.maxFrames + spare);
    }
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
    beginCycle(a, m, t, frames);  // every member: a slip is the whole member's
    const CycleTimes mt = timesFor(a, m, t, frames);
    if (m.inChannels.empty()) continue;
    const UInt32 width = total(m.inChannels);
    if (m.resamples()) {
      // The member's frames up to where its clock has the end of this cycle's
      // input, resampled; the aggregate takes `frames` of them.
      const SInt64 end = static_cast<SInt64>(m.onClock(t.input + frames));
      const auto count = static_cast<UInt32>(std::clamp<SInt64>(end - m.inNext, 0, a.maxFrames + kSpareFrames));
      AudioBufferList *l = m.in.point(m.inChannels, count);
      m.in.zero(count);
      if (count > 0) m.backend->readInput(m.state.get(), mt, count, l);
      gather(l, m.inChannels, count, m.flat.data());
      m.inResampler.push(m.flat.data(), count);
      m.inResampler.pull(m.resampled.data(), frames);
      m.inNext = end;
      for (UInt32 c = 0; c < width; ++c)
        for (UInt32 f = 0; f < frames; ++f)
          if (Float32 *to = sampleAt(input, a.inChannels, m.firstInput + c, f))
            *to = m.resampled[static_cast<size_t>(f) * width + c];
      continue;
    }
    AudioBufferList *l = m.in.point(m.inChannels, frames);
    m.in.zero(frames);
    m.backend->readInput(m.state.get(), mt, frames, l);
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
      const int64_t from = m.route(c);
      for (UInt32 f = 0; f < frames; ++f) {
        const Float32 *in =
            from < 0 || from > UINT32_MAX ? nullptr : sampleAt(output, a.outChannels, static_cast<UInt32>(from), f);
        *sampleAt(l, m.outChannels, c, f) = in ? *in : 0.0f;
      }
    }
    // The players render at the aggregate's rate, on its timeline.
    const Float64 tpf = aggregateTicks(state);
    mixPlayers(m.players, m.outChannels, frames, signalRate(ticksPerSecond(), tpf, a.clock->clockPPM), l);
    CycleTimes mt = timesFor(a, m, t, frames);
    if (m.resamples()) {
      // As many frames as the member's clock has moved over this cycle's output.
      const SInt64 end = static_cast<SInt64>(m.onClock(t.output + frames));
      const auto count = static_cast<UInt32>(std::clamp<SInt64>(end - m.outNext, 0, a.maxFrames + kSpareFrames));
      gather(l, m.outChannels, frames, m.flat.data());
      m.outResampler.push(m.flat.data(), frames);
      m.outResampler.pull(m.resampled.data(), count);
      l = m.out.point(m.outChannels, count);
      scatter(m.resampled.data(), count, m.outChannels, l);
      m.outNext = end;
      if (count > 0) m.backend->writeOutput(m.state.get(), mt, count, l);
      continue;
    }
    // Slipping: a member a chunk ahead plays this chunk twice; one a chunk behind drops it.
    if (m.slipNow < 0) continue;
    m.backend->writeOutput(m.state.get(), mt, frames, l);
    if (m.slipNow > 0) {
      mt.output += frames;
      m.backend->writeOutput(m.state.get(), mt, frames, l);
    }
  }
  return 0;
}

}  // namespace

const DeviceBackend kAggregateBackend = {
    .kind = "aggregate",
    // The model answers its properties, under the server's mutex.
    .hasProperty = nullptr,
    .isSettable = nullptr,
    .getSize = nullptr,
    .getData = nullptr,
    .setData = nullptr,
    .startIO = aggregateStart,
    .stopIO = aggregateStop,
    .zeroTimeStamp = aggregateZero,
    .hostTicksPerFrame = aggregateTicks,
    .safetyOffset = aggregateSafety,
    .readInput = aggregateRead,
    .writeOutput = aggregateWrite,
};

std::shared_ptr<void> makeAggregateDevice(Server &server, System &s, const Device &d) {
  auto state = std::make_shared<AggregateState>();
  state->server = &server;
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
    m.clockPPM = member->file.clockPPM;
    for (const SubDevice &sub : d.aggregate->aggregate.members)
      if (member->uid && sub.uid == *member->uid) {
        m.compensate = sub.drift;
        break;
      }
    state->members.push_back(std::move(m));
  }
  for (MemberIO &m : state->members)
    if (m.isClock) state->clock = &m;
  for (MemberIO &m : state->members)
    if (state->clock && !m.isClock) m.ratio = clockRatio(m.clockPPM, state->clock->clockPPM);
  return state;
}

}  // namespace simaudio
