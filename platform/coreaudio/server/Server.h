// How the units of the simulated audio server reach one another, and the
// server object that owns them. Internal to the stand-in. Nothing here is
// called with the model mutex held unless it says so.
#ifndef RINGFOLD_SIMAUDIO_SERVER_H
#define RINGFOLD_SIMAUDIO_SERVER_H

#include "server/Backend.h"
#include "devices/ClockLink.h"
#include "store/Model.h"
#include "protocol/SharedIO.h"

#include <standin/system_info.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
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
  Float32 *begin() { return data(); }
  Float32 *end() { return data() + size_; }
  const Float32 *begin() const { return data(); }
  const Float32 *end() const { return data() + size_; }
  Float32 &operator[](size_t i) { return samples_[i]; }
  const Float32 &operator[](size_t i) const { return samples_[i]; }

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

class Store;       // Store.h
struct Listeners;  // Listeners.cpp

// The simulated audio server: the one owner of the model, of the mutex that
// guards it, of the IO claims (which backend states a running IO thread
// drives), of the property listeners and of the store, through which every
// change of the system file goes. Its devices' backends and IO records hold
// it (they live no longer than it); nothing of it is process-wide. Only the
// plug-in bundles it hosts are (PlugInHost.cpp): a bundle's code is loaded
// into a process once. Loading the file is a step of its own (load), which
// the owner takes.
//
// Locks, in the order they may be taken: the store's (one edit at a time),
// then the model mutex; the claim and listener locks are leaves. None is held
// while a backend, a plug-in, a client's IOProc or a listener is called.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Reads the system file at `path`, loads the plug-ins it names (plug-in
  // code runs here, with no lock held) and builds its devices. "" once
  // loaded, else the problem (for diagnosticLine). Loading a loaded server
  // keeps what it has. Any thread, no lock held.
  std::string load(const std::string &path);
  // Stops every device's IO (aggregates first, then what they drove) and
  // forgets the model, so that a later load reads a file again. No lock
  // held; not from an IO thread.
  void unload();
  // The file loaded (or being loaded); empty before the first load.
  std::string path() const;

  // Runs `body` on the model under the model mutex: 'stop' when nothing is
  // loaded. Blocks on the mutex only.
  template <class Body>
  OSStatus withModel(Body &&body) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!system_) return kAudioHardwareNotRunningError;
    return body(*system_);
  }

  // Claims backend states for one IO thread's run, all or nothing: false
  // when another run drives one of them already.
  bool claim(const std::vector<void *> &states);
  void unclaim(const std::vector<void *> &states);

  // Listeners.cpp. The listeners of the object and a matching address, called
  // with no lock held, on the thread that made the change.
  void notify(AudioObjectID object, const AudioObjectPropertyAddress &address);
  Listeners &listeners() { return *listeners_; }

  Store &store() { return *store_; }

 private:
  mutable std::mutex pathMutex_;
  std::string path_;
  std::mutex mutex_;                // the model mutex: guards system_ and everything in it
  std::unique_ptr<System> system_;  // null until loaded
  std::mutex claimMutex_;
  std::vector<void *> claimed_;
  std::shared_ptr<Listeners> listeners_;
  std::unique_ptr<Store> store_;
};

// ---- Listeners.cpp ----
std::shared_ptr<Listeners> makeListeners();

// The server of this process, loaded from the file SIMAUDIO_SYSTEM_FILE names
// at first use (an unset variable or an unusable file ends the process, status
// 70, with a message). Never destroyed: a process may end while another
// thread is inside it. The hardware-interface entry points use it.
Server &processServer();

// ---- Hardware.cpp ----
// Makes a device's backend (unless a plug-in gave it one: a file device's, or
// an aggregate's over its present members, which are built already) and its
// IO record. Once per device, when it is loaded or created. Caller holds the
// model mutex; calls no backend.
void buildDevice(Server &server, System &system, Device &device);

// ---- Properties.cpp: the model's answers ----
// For the system object, processes, the devices whose backend leaves their
// properties to the model (file devices and aggregates: null property slots)
// and the selectors the server answers for every device. The caller holds
// the model mutex and found the object once (`target`); each runs the steps
// every operation shares (object, injected failure, property, scope).
Boolean modelHas(System &system, const Target &target, const AudioObjectPropertyAddress &address);
OSStatus modelIsSettable(System &system, const Target &target, const AudioObjectPropertyAddress &address,
                         Boolean *outSettable);
OSStatus modelGetSize(System &system, const Target &target, const AudioObjectPropertyAddress &address, UInt32 *outSize);
OSStatus modelGetData(System &system, const Target &target, const AudioObjectPropertyAddress &address, UInt32 inSize,
                      UInt32 *outSize, void *outData);
// What a set leaves to do once the model mutex is released.
struct AfterSet {
  bool throughStore = false;     // a nominal rate: the store checks, writes and applies it
  std::shared_ptr<DeviceIO> io;  // a buffer frame size: the device's IO thread takes it
};
OSStatus modelSetData(System &system, const Target &target, const AudioObjectPropertyAddress &address, UInt32 size,
                      const void *data, AfterSet &after);
// The rest of a set answered 0 by modelSetData, with no lock held: the rate
// through the store, the buffer size to the IO thread; then the listeners.
OSStatus finishModelSet(Server &server, AudioObjectID object, const AudioObjectPropertyAddress &address, UInt32 size,
                        const void *data, const AfterSet &after);
// The check of a nominal rate set (the store's), under the model mutex: 0,
// or why the set is refused. `uid`: the device's, which the file's entry
// must have; `rate`: the rate set.
OSStatus checkRateSet(System &system, AudioObjectID object, const AudioObjectPropertyAddress &address, UInt32 size,
                      const void *data, std::optional<std::string> &uid, Float64 &rate);

// ---- PlugInHost.cpp ----
// Loads the bundles of the configured plug-in folder, once per process: the
// first system file that names a folder decides. The plug-ins' storage writes
// go through `server`'s store. Calls plug-in code; the caller holds no lock.
void loadPlugIns(Server &server, const ServerConfig &config, const std::string &systemPath);
// Gives the loaded plug-ins' devices records of the model (with object IDs
// of the server's own): each "plugIn" entry of the file takes that plug-in's
// next device; devices no entry names follow the file's devices. Each plug-in
// takes its stored data from this file and answers to `server` from now on.
// Caller holds the model mutex; calls no plug-in code.
void attachPlugInDevices(Server &server, System &system);
extern const DeviceBackend kPlugInBackend;
// Returns once every configuration change the plug-ins have asked for is
// performed, so that none lands in a system loaded after this one. No lock
// held; not from a plug-in's control thread.
void settlePlugInChanges();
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
std::shared_ptr<void> makeFileDevice(Server &server, const Device &device);
extern const DeviceBackend kFileBackend;

// ---- AggregateDevice.cpp ----
// An aggregate's backend state over its present members' backends (built
// already); with no setup (a composition the server can't read), one with no
// members, which never starts. Caller holds the model mutex; calls no backend.
std::shared_ptr<void> makeAggregateDevice(Server &server, System &system, const Device &device);
extern const DeviceBackend kAggregateBackend;

// ---- Microphone.cpp ----
// Whether a client, named by its executable's path, may read input: false when
// the file's "microphoneDenied" names that path, or (an entry without a slash)
// the executable's file name. A refused client's IOProcs get silence as input.
// Any thread; takes no lock.
bool inputAllowed(const ServerConfig &config, const std::string &executable);
// A process's executable, symbolic links resolved ("" when unknown).
std::string executableOf(pid_t pid);
// This process's: the client when the server runs in the process itself.
const std::string &thisExecutable();

// ---- IOProcs.cpp ----
// The device's IO record: IOProcs, the IO thread and what a run drives (its
// own backend state and an aggregate's members'). Caller holds the model mutex.
std::shared_ptr<DeviceIO> makeDeviceIO(Server &server, System &system, const Device &device);
// A running device's IO thread uses the new buffer frame size from its next cycle.
void ioBufferFrameSizeChanged(DeviceIO &io, UInt32 frames);
// Stops and forgets every IOProc of a device that goes away (an aggregate
// destroyed while it runs, a system unloaded), which stops its IO. No lock
// held; not from the device's own IO thread.
void destroyAllIOProcs(DeviceIO &io);
// Runs `change` with every running IO that drives the backend state `state`
// stopped, and starts that IO again afterwards with its IOProcs, as a server
// does around a device's configuration change. No lock held; not from an IO
// thread. A server with nothing loaded has no IO to stop.
void withIOStopped(Server &server, void *state, const std::function<void()> &change);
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
OSStatus createRemoteIOProc(AudioObjectID device, pid_t client, const std::string &executable, RemoteIOProc &out,
                            std::string &error);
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
