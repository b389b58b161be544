// How the units of the simulated audio server reach one another. Internal to
// the stand-in. Nothing here is called with the model mutex held unless it
// says so.
#ifndef RINGFOLD_SIMAUDIO_SERVER_H
#define RINGFOLD_SIMAUDIO_SERVER_H

#include "Backend.h"
#include "ClockLink.h"
#include "Model.h"
#include "SharedIO.h"

#include <standin/system_info.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace simaudio {

// Makes elements without zeroing them: a cycle zeroes (or fills) the frames
// it uses before anything reads them, so a block made for the largest buffer
// frame size costs only the memory that cycles of the size in use touch.
template <class T>
struct UnzeroedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  UnzeroedAllocator() = default;
  template <class U>
  UnzeroedAllocator(const UnzeroedAllocator<U> &) {}
  template <class U>
  void construct(U *at) {
    ::new (static_cast<void *>(at)) U;
  }
  template <class U, class... Args>
  void construct(U *at, Args &&...args) {
    ::new (static_cast<void *>(at)) U(std::forward<Args>(args)...);
  }
};

// Buffers of one direction of an IO cycle: one contiguous block per stream,
// made for maxFrames before the cycles that use them (which allocate nothing).
struct Buffers {
  std::vector<std::vector<Float32, UnzeroedAllocator<Float32>>> data;
  std::vector<UInt32> widths;       // channels per block
  std::vector<unsigned char> list;  // an AudioBufferList with room for `count` buffers
  AudioBufferList *abl() { return reinterpret_cast<AudioBufferList *>(list.data()); }
  void make(const std::vector<UInt32> &channels, UInt32 maxFrames, UInt32 buffersPerStream = 1) {
    data.clear();
    for (UInt32 c : channels) data.emplace_back(static_cast<size_t>(c) * maxFrames);
    widths = channels;
    const size_t count = std::max<size_t>(1, channels.size() * buffersPerStream);
    list.assign(offsetof(AudioBufferList, mBuffers) + count * sizeof(AudioBuffer), 0);
  }
  // The first `frames` frames of every block: what a cycle of that many uses.
  void zero(UInt32 frames) {
    for (auto &d : data) {
      const size_t used = widths.empty() ? 0 : static_cast<size_t>(frames) * widths[&d - data.data()];
      std::fill(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min(used, d.size())), 0.0f);
    }
  }
  // Adds the first `frames` frames of every block of `other` (made alike) to this one's.
  void add(const Buffers &other, UInt32 frames) {
    for (size_t s = 0; s < data.size() && s < other.data.size(); ++s) {
      const size_t used =
          std::min(static_cast<size_t>(frames) * widths[s], std::min(data[s].size(), other.data[s].size()));
      for (size_t i = 0; i < used; ++i) data[s][i] += other.data[s][i];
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
// A program connected to the server (`added`) or left it: each hosted device
// learns of the client (AddDeviceClient / RemoveDeviceClient). Calls plug-in
// code; the caller holds no lock.
void plugInClientChanged(UInt32 clientID, SInt32 pid, bool added);

// ---- Processes.cpp: programs connected to the server ----
// Each connected program is a process object (its real PID and executable)
// after the file's own. add gives its ID (0 when none is left); the process
// list's listeners hear of both. Any thread, no lock held.
AudioObjectID addClientProcess(SInt32 pid, const std::string &path);
void removeClientProcess(AudioObjectID id);
// What the program's IO runs on now ('pdv#', 'piri', 'piro'): the devices it
// runs input and output on, empty when none.
void setClientProcessIO(AudioObjectID id, const std::vector<AudioObjectID> &inputDevices,
                        const std::vector<AudioObjectID> &outputDevices);
// The in-process answers of proc_pidpath, the OS version and sysctl
// integers; a client's go to its server.
extern const StandInSystemInfo kModelSystemInfo;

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
// An IOProc of another process, `client`, on the device: the device's IO
// thread runs it through a channel (SharedIO.h) whose region's descriptor
// `fd` (the channel's own; -1 when the device's buffers are too large to run,
// which its start then refuses) and `shape` the client needs to attach. The
// IOProc starts, stops and is destroyed by `id` as any other; once the
// client is gone (its process ended, even inside a cycle) it stops, and it
// stays until the caller destroys it. Any thread; no lock held.
struct RemoteIOProc {
  AudioDeviceIOProcID id = nullptr;
  int fd = -1;
  IOShape shape;
};
OSStatus createRemoteIOProc(AudioObjectID device, pid_t client, RemoteIOProc &out, std::string &error);
// Whether the device has the IOProc and it runs, and whether the device has
// input and output streams. Any thread; takes the device's IO lock.
struct IOProcState {
  bool exists = false, running = false, input = false, output = false;
};
IOProcState ioProcState(AudioObjectID device, AudioDeviceIOProcID id);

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
