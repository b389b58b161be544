// How the units of the simulated audio server reach one another. Internal to
// the stand-in. Nothing here is called with the model mutex held unless it
// says so.
#ifndef RINGFOLD_SIMAUDIO_SERVER_H
#define RINGFOLD_SIMAUDIO_SERVER_H

#include "Backend.h"
#include "Model.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace simaudio {

// Buffers of one direction of an IO cycle: one contiguous block per stream,
// made for maxFrames before the cycles that use them (which allocate nothing).
struct Buffers {
  std::vector<std::vector<Float32>> data;
  std::vector<unsigned char> list;  // an AudioBufferList with room for `count` buffers
  std::vector<size_t> pointed;      // samples of each block the last point() covered
  AudioBufferList *abl() { return reinterpret_cast<AudioBufferList *>(list.data()); }
  void make(const std::vector<UInt32> &channels, UInt32 maxFrames, UInt32 buffersPerStream = 1) {
    data.clear();
    for (UInt32 c : channels) data.emplace_back(static_cast<size_t>(c) * maxFrames, 0.0f);
    pointed.assign(data.size(), 0);
    const size_t count = std::max<size_t>(1, channels.size() * buffersPerStream);
    list.assign(offsetof(AudioBufferList, mBuffers) + count * sizeof(AudioBuffer), 0);
  }
  // Clears what the last point() covered, which is all a cycle writes: the
  // rest stays as make() left it, zero. (A cycle costs its own frames, not
  // the largest buffer the device allows.)
  void zero() {
    for (size_t s = 0; s < data.size() && s < pointed.size(); ++s)
      std::fill_n(data[s].begin(), std::min(data[s].size(), pointed[s]), 0.0f);
  }
  // The list over the blocks for `frames`, each stream split into `split` buffers.
  AudioBufferList *point(const std::vector<UInt32> &channels, UInt32 frames, UInt32 split = 1, bool lastEmpty = false) {
    AudioBufferList *l = abl();
    UInt32 n = 0;
    for (size_t s = 0; s < channels.size(); ++s) {
      if (s < pointed.size()) pointed[s] = static_cast<size_t>(frames) * channels[s];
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
struct PlayerRun {
  const Player *player = nullptr;
  std::vector<SInt32> route;  // per output channel of the device: the player's channel, -1: none
  UInt64 position = 0;        // frames played in this run
};
// The players of a (non-aggregate) device, matched by UID or name now. Caller
// holds the model mutex.
std::vector<PlayerRun> playersOf(System &system, const Device &device);
// Adds each player's next `frames` frames to `output` (one buffer per stream
// of `channels`), at `rate`, and moves it on. Allocates nothing.
void mixPlayers(std::vector<PlayerRun> &players, const std::vector<UInt32> &channels, UInt32 frames, Float64 rate,
                AudioBufferList *output);

}  // namespace simaudio

#endif
