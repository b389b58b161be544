// How the units of the simulated audio server reach one another. Internal to
// the stand-in. Nothing here is called with the model mutex held unless it
// says so.
#ifndef RINGFOLD_SIMAUDIO_SERVER_H
#define RINGFOLD_SIMAUDIO_SERVER_H

#include "Backend.h"
#include "ClockLink.h"
#include "Model.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace simaudio {

// A block of samples made without zeroing them: a cycle zeroes (or fills)
// the frames it uses before anything reads them, so a block made for the
// largest buffer frame size costs only the memory that cycles of the size in
// use touch. Made and freed in one step, with no pass over its elements.
class SampleBlock {
 public:
  explicit SampleBlock(size_t count) : samples_(new Float32[count]), size_(count) {}
  Float32 *data() { return samples_.get(); }
  const Float32 *data() const { return samples_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<Float32[]> samples_;
  size_t size_;
};

// Buffers of one direction of an IO cycle: one contiguous block per stream,
// made for maxFrames before the cycles that use them (which allocate nothing).
struct Buffers {
  std::vector<SampleBlock> data;
  std::vector<UInt32> widths;       // channels per block
  std::vector<unsigned char> list;  // an AudioBufferList with room for `count` buffers
  AudioBufferList *abl() { return reinterpret_cast<AudioBufferList *>(list.data()); }
  void make(const std::vector<UInt32> &channels, UInt32 maxFrames, UInt32 buffersPerStream = 1) {
    data.clear();
    data.reserve(channels.size());
    for (UInt32 c : channels) data.emplace_back(static_cast<size_t>(c) * maxFrames);
    widths = channels;
    const size_t count = std::max<size_t>(1, channels.size() * buffersPerStream);
    list.assign(offsetof(AudioBufferList, mBuffers) + count * sizeof(AudioBuffer), 0);
  }
  // The first `frames` frames of every block: what a cycle of that many uses.
  void zero(UInt32 frames) {
    for (size_t s = 0; s < data.size() && s < widths.size(); ++s)
      std::memset(data[s].data(), 0,
                  std::min(static_cast<size_t>(frames) * widths[s], data[s].size()) * sizeof(Float32));
  }
  // Adds the first `frames` frames of every block of `other` (made alike) to
  // this one's, eight samples a pass (in a fuzzing build each pass of a loop
  // costs a coverage callback).
  void add(const Buffers &other, UInt32 frames) {
    for (size_t s = 0; s < data.size() && s < other.data.size(); ++s) {
      const size_t used =
          std::min(static_cast<size_t>(frames) * widths[s], std::min(data[s].size(), other.data[s].size()));
      Float32 *to = data[s].data();
      const Float32 *from = other.data[s].data();
      size_t i = 0;
      for (; i + 8 <= used; i += 8)
        for (size_t k = 0; k < 8; ++k) to[i + k] += from[i + k];
      for (; i < used; ++i) to[i] += from[i];
    }
  }
  // The list over the blocks for `frames`, each stream split into `split` buffers.
  AudioBufferList *point(const std::vector<UInt32> &channels, UInt32 frames, UInt32 split = 1, bool lastEmpty = false) {
    AudioBufferList *l = abl();
    UInt32 n = 0;
    for (size_t s = 0; s < channels.size(); ++s) {
      UInt32 done = 0;
      for (UInt32 k = 0; k < split; ++k) {
        const UInt32 part = k + 1 == split ? frames - done : frames / split;
        AudioBuffer &b = l->mBuffers[n++];
        b.mNumberChannels = channels[s];
        const bool empty = lastEmpty && k + 1 == split && split > 1;
        b.mData = empty ? nullptr : data[s].data() + static_cast<size_t>(done) * channels[s];
        b.mDataByteSize = empty ? 0 : part * channels[s] * static_cast<UInt32>(sizeof(Float32));
        done += part;
      }
    }
    l->mNumberBuffers = n;
    return l;
  }
};

// ---- Hardware.cpp ----
// Makes a device's backend (unless a plug-in gave it one: a file device's, or
// an aggregate's over its present members, which are built already) and its
// IO record. Once per device, when it is loaded or created. Caller holds the
// model mutex; calls no backend.
void buildDevice(System &system, Device &device);

// ---- Listeners.cpp ----
// Calls every listener registered for the object and a matching address.
// Takes the listener table's lock only to copy the matching entries.
void notifyPropertyChanged(AudioObjectID object, const AudioObjectPropertyAddress &address);

// ---- Properties.cpp: the property slots of the devices the model describes ----
// (file devices and aggregates). Each takes the model mutex itself; a rate set
// writes the file with no lock held.
Boolean modelHasProperty(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address);
OSStatus modelIsSettable(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address,
                         Boolean *outSettable);
OSStatus modelGetSize(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address,
                      UInt32 qualifierSize, const void *qualifier, UInt32 *outSize);
OSStatus modelGetData(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address,
                      UInt32 qualifierSize, const void *qualifier, UInt32 inSize, UInt32 *outSize, void *outData);
OSStatus modelSetData(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address,
                      UInt32 qualifierSize, const void *qualifier, UInt32 size, const void *data);

// ---- PlugInHost.cpp ----
// Loads the bundles of the configured plug-in folder, once per process: the
// first system file that names a folder decides. Calls plug-in code; the
// caller holds no lock.
void loadPlugIns(const ServerConfig &config, const std::string &systemPath);
// Gives the loaded plug-ins' devices records of the model (with object IDs
// of the server's own): each "plugIn" entry of the file takes that plug-in's
// next device; devices no entry names follow the file's devices. Each plug-in
// takes its stored data from this file. Caller holds the model mutex; calls
// no plug-in code.
void attachPlugInDevices(System &system);
extern const DeviceBackend kPlugInBackend;

// ---- FileDevice.cpp ----
// A file device's backend state (signal, recording). Caller holds the model mutex.
std::shared_ptr<void> makeFileDevice(const Device &device);
extern const DeviceBackend kFileBackend;

// ---- AggregateDevice.cpp ----
// An aggregate's backend state over its present members' backends (built
// already); with no setup (a composition the server can't read), one with no
// members, which never starts. Caller holds the model mutex; calls no backend.
std::shared_ptr<void> makeAggregateDevice(System &system, const Device &device);
extern const DeviceBackend kAggregateBackend;

// ---- IOProcs.cpp ----
// The device's IO record: IOProcs, the IO thread and what a run drives (its
// own backend state and an aggregate's members'). Caller holds the model mutex.
std::shared_ptr<DeviceIO> makeDeviceIO(System &system, const Device &device);
// A running device's IO thread uses the new buffer frame size from its next cycle.
void ioBufferFrameSizeChanged(DeviceIO &io, UInt32 frames);
// Stops and forgets every IOProc of a device that goes away (an aggregate
// destroyed while it runs, a system unloaded), which stops its IO. No lock
// held; not from the device's own IO thread.
void destroyAllIOProcs(DeviceIO &io);
// 1 while the device's IO runs in this process.
bool ioRunning(const DeviceIO &io);

// Players: what each one plays on a device's output channels in a run. A
// device carries the players naming it and those naming an aggregate it is a
// present member of, whatever runs it: its own IO thread or an aggregate's.
//
// A player of an aggregate is its client: its frames follow the aggregate's
// clock device. A device on another clock that carries it on its own takes
// them as the aggregate's engine would (ClockLink.h): resampled when the
// device's drift compensation is on in that aggregate, otherwise slipping a
// chunk (the cycle) at a time.
struct PlayerRun {
  const Player *player = nullptr;
  OutputRoute route;         // per output channel of the device: the player's channel, or none
  UInt64 position = 0;       // the player's next frame in this run
  Float64 playerFrames = 1;  // the player's frames per frame of the device: 1 on one clock
  bool compensate = false;   // resampled, else slipping
  UInt64 deviceFrames = 0;   // the device's frames played in this run
  std::shared_ptr<Resampler> resampler;
  Buffers rendered;                // the player's frames, routed, before resampling
  std::vector<Float32> resampled;  // interleaved, every channel of the device
};
// The players of a (non-aggregate) device, matched by UID or name now.
// `onItsOwn`: the device runs by itself, so players of an aggregate on
// another clock reach it through their clock's path; false: an aggregate runs
// it, and every player plays on that aggregate's timeline. Caller holds the
// model mutex.
std::vector<PlayerRun> playersOf(System &system, const Device &device, bool onItsOwn);
// Adds each player's next `frames` frames to `output` (one buffer per stream
// of `channels`), at `rate`, and moves it on. Allocates nothing.
// The rate players render a device's signals at: its nominal rate, which its
// clock runs `clockPPM` parts per million fast or slow.
inline Float64 signalRate(Float64 ticksPerSecond, Float64 ticksPerFrame, Float64 clockPPM) {
  if (ticksPerFrame <= 0) return 0.0;
  const Float64 rate = ticksPerSecond / ticksPerFrame;
  return clockPPM == 0 ? rate : rate / (1.0 + clockPPM * 1e-6);
}
void mixPlayers(std::vector<PlayerRun> &players, const std::vector<UInt32> &channels, UInt32 frames, Float64 rate,
                AudioBufferList *output);

}  // namespace simaudio

#endif
