// IOProcs and the IO thread of each running device.
//
// Control (create, destroy, start, stop) runs on client threads; per device
// one control operation at a time, with no lock held while the backend or a
// client is called. The IO thread takes no lock on its cycle path: it reads
// the snapshot of running IOProcs that control publishes (an atomic pointer
// with a hazard slot, so control frees an old snapshot only once the IO thread
// has left it).
#include "Aggregates.h"
#include "InputFiles.h"
#include "Server.h"
#include "Simulator.h"

#include <Block.h>
#include <mach/mach_time.h>
#include <standin/host_clock.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace simaudio {
namespace {

struct Proc {
  AudioDeviceIOProc proc = nullptr;
  void *clientData = nullptr;
  AudioDeviceIOBlock block = nullptr;  // the server's own copy
  bool running = false;
  ~Proc() {
    if (block) Block_release(block);
  }
};

struct Snapshot {
  std::vector<Proc *> procs;  // running, in creation order
};

struct PlayerRun {
  const Player *player;
  std::vector<SInt32> route;  // per output channel of the device: the player's channel, -1: none
  UInt64 position = 0;        // frames played in this run
};

struct DeviceIO {
  AudioObjectID id = 0;
  const DeviceBackend *backend = nullptr;
  void *state = nullptr;
  std::vector<UInt32> inChannels, outChannels;  // per stream
  UInt32 maxFrames = 4096;
  std::atomic<UInt32> frames{512};
  UInt32 inputSplit = 1, emptyEvery = 0;
  UInt64 vanishAfter = 0, restartAfter = 0;  // scripted events, in frames of this run's IO
  bool simulated = false;
  std::shared_ptr<const ServerConfig> config;
  // The backend states a run of this device drives: its own and, for an
  // aggregate, its members'. One IO thread at a time may drive a state.
  std::vector<void *> drives;

  // Control side.
  std::mutex mutex;  // guards the members below; never held while calling out
  std::condition_variable idle;
  bool busy = false;  // a control operation is under way
  std::vector<std::unique_ptr<Proc>> procs;
  std::thread thread;
  std::atomic<std::thread::id> ioThread{};  // set by the IO thread itself before its first cycle
  bool threadRunning = false;

  // Shared with the IO thread.
  std::atomic<bool> quit{false};
  std::atomic<bool> stoppedItself{false};  // the last IOProc stopped from inside a cycle
  std::atomic<Snapshot *> current{nullptr};
  std::atomic<Snapshot *> hazard{nullptr};
  std::vector<Snapshot *> retired;  // left by the IO thread's own stops; freed when it ends
};

std::mutex &registryMutex() {
  static auto *m = new std::mutex;
  return *m;
}
// Keyed by the device's backend state, which outlives any reload of the file.
std::map<void *, std::unique_ptr<DeviceIO>> &registry() {
  static auto *r = new std::map<void *, std::unique_ptr<DeviceIO>>;
  return *r;
}

// Backend states driven by a running IO thread of this process.
std::mutex &claimMutex() {
  static auto *m = new std::mutex;
  return *m;
}
std::vector<void *> &claimed() {
  static auto *c = new std::vector<void *>;
  return *c;
}

// All or nothing: false when another run drives one of the states already.
bool claim(const std::vector<void *> &states) {
  std::lock_guard<std::mutex> lock(claimMutex());
  for (void *s : states)
    if (std::find(claimed().begin(), claimed().end(), s) != claimed().end()) return false;
  claimed().insert(claimed().end(), states.begin(), states.end());
  return true;
}

void unclaim(const std::vector<void *> &states) {
  std::lock_guard<std::mutex> lock(claimMutex());
  for (void *s : states)
    if (auto it = std::find(claimed().begin(), claimed().end(), s); it != claimed().end()) claimed().erase(it);
}

struct Found {
  DeviceIO *io = nullptr;
  OSStatus status = 0;
};

// What a device's IO record takes from a freshly loaded system file.
void takeSetup(DeviceIO &io, const DeviceIO &fresh) {
  io.id = fresh.id;
  io.inChannels = fresh.inChannels;
  io.outChannels = fresh.outChannels;
  io.maxFrames = fresh.maxFrames;
  io.frames = fresh.frames.load();
  io.inputSplit = fresh.inputSplit;
  io.emptyEvery = fresh.emptyEvery;
  io.vanishAfter = fresh.vanishAfter;
  io.restartAfter = fresh.restartAfter;
  io.simulated = fresh.simulated;
  io.config = fresh.config;
  io.drives = fresh.drives;
}

// The device's IO record, made on first use. `operation` names the injectable failure.
Found deviceIO(AudioObjectID device, const char *operation) {
  Found f;
  DeviceIO fresh;
  void *key = nullptr;
  f.status = withSystem([&](System &s) -> OSStatus {
    Device *d = findDevice(s, device);
    if (!d) return kAudioHardwareBadObjectError;
    if (operation)
      if (OSStatus st = injectedOperation(d->fail, operation)) return st;
    if (!d->backend || !d->backend->startIO) return kAudioHardwareUnsupportedOperationError;
    key = d->backendState;
    fresh.drives.push_back(d->backendState);
    if (d->composition) {
      Aggregate aggregate;
      if (readComposition(*d->composition, aggregate) == 0)
        for (const MemberLayout &m : layoutAggregate(s, aggregate).members)
          if (Device *member = findDevice(s, m.device); member && member->backendState)
            fresh.drives.push_back(member->backendState);
    }
    fresh.id = d->id;
    fresh.backend = d->backend;
    fresh.state = d->backendState;
    for (AudioObjectID id : d->inputStreams)
      if (const Stream *st = findStream(s, id)) fresh.inChannels.push_back(st->channels);
    for (AudioObjectID id : d->outputStreams)
      if (const Stream *st = findStream(s, id)) fresh.outChannels.push_back(st->channels);
    fresh.maxFrames = std::max(d->bufferFrameSizeMax, d->bufferFrameSize);
    fresh.frames = d->bufferFrameSize;
    fresh.config = s.server;
    if (s.server) {
      fresh.simulated = s.server->simulatedClock;
      fresh.restartAfter = s.server->restartServiceAfterFrames;
      if (auto it = s.server->fileDevices.find(d->id); it != s.server->fileDevices.end()) {
        fresh.inputSplit = it->second.inputSplit;
        fresh.emptyEvery = it->second.emptyEvery;
        fresh.vanishAfter = it->second.vanishAfterFrames;
      }
    }
    return 0;
  });
  if (f.status) return f;
  std::lock_guard<std::mutex> lock(registryMutex());
  auto &slot = registry()[key];
  if (!slot) {
    slot = std::make_unique<DeviceIO>();
    DeviceIO &io = *slot;
    io.backend = fresh.backend;
    io.state = fresh.state;
    takeSetup(io, fresh);
  } else {
    // A hosted device keeps its record across loads of a system file (tests
    // load one after another): an idle device takes the newest file's setup.
    DeviceIO &io = *slot;
    std::lock_guard<std::mutex> ioLock(io.mutex);
    if (!io.threadRunning && !io.thread.joinable() && !io.busy) {
      takeSetup(io, fresh);
    }
  }
  f.io = slot.get();
  return f;
}

// One control operation at a time per device; the mutex is released while it runs.
struct Control {
  DeviceIO &io;
  std::unique_lock<std::mutex> lock;
  explicit Control(DeviceIO &d) : io(d), lock(d.mutex) {
    io.idle.wait(lock, [&] { return !io.busy; });
    io.busy = true;
  }
  ~Control() {
    if (!lock.owns_lock()) lock.lock();
    io.busy = false;
    lock.unlock();
    io.idle.notify_all();
  }
};

Proc *findProc(DeviceIO &io, AudioDeviceIOProcID id) {
  for (auto &p : io.procs)
    if (reinterpret_cast<void *>(p.get()) == reinterpret_cast<void *>(id)) return p.get();
  return nullptr;
}

// Publishes the running IOProcs under io.mutex and returns the snapshot it
// replaced, for retire() once the mutex is released. On the IO thread itself
// (an IOProc stopping itself) the old snapshot waits for the thread's end.
Snapshot *publish(DeviceIO &io) {
  auto *next = new Snapshot;
  for (auto &p : io.procs)
    if (p->running) next->procs.push_back(p.get());
  Snapshot *old = io.current.exchange(next);
  if (old && std::this_thread::get_id() == io.ioThread) {
    io.retired.push_back(old);
    return nullptr;
  }
  return old;
}

// Frees a replaced snapshot once the IO thread is out of it. No lock held:
// the IO thread may be inside an IOProc that calls into the server.
void retire(DeviceIO &io, Snapshot *old) {
  if (!old) return;
  while (io.hazard.load() == old) std::this_thread::yield();
  delete old;
}

AudioTimeStamp stamp(Float64 sample, UInt64 host) {
  AudioTimeStamp t{};
  t.mSampleTime = sample;
  t.mHostTime = host;
  t.mRateScalar = 1.0;
  t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
  return t;
}

// Buffers of one direction: one contiguous block per stream, sized for maxFrames.
struct Buffers {
  std::vector<std::vector<Float32>> data;
  std::vector<unsigned char> list;  // an AudioBufferList with room for `count` buffers
  AudioBufferList *abl() { return reinterpret_cast<AudioBufferList *>(list.data()); }
  void make(const std::vector<UInt32> &channels, UInt32 maxFrames, UInt32 buffersPerStream) {
    data.clear();
    for (UInt32 c : channels) data.emplace_back(static_cast<size_t>(c) * maxFrames, 0.0f);
    const size_t count = std::max<size_t>(1, channels.size() * buffersPerStream);
    list.assign(offsetof(AudioBufferList, mBuffers) + count * sizeof(AudioBuffer), 0);
  }
  // The list over the blocks for `frames`, each stream split into `split` buffers.
  void point(const std::vector<UInt32> &channels, UInt32 frames, UInt32 split, bool lastEmpty) {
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
  }
};

void notifyRunning(AudioObjectID device);
void setRunningSomewhere(AudioObjectID device, bool running);

enum class Event { None, Vanish, Restart };
void afterEvent(DeviceIO *io, Event event);

// Waits (or, on the simulated clock, moves the host clock) until the device's
// time reaches `sample`. Returns the host time of `sample`, or 0 when asked to quit.
UInt64 waitUntil(DeviceIO &io, Float64 sample) {
  for (;;) {
    if (io.quit.load()) return 0;
    Float64 zs = 0;
    UInt64 zh = 0, seed = 0;
    io.backend->zeroTimeStamp(io.state, &zs, &zh, &seed);
    const Float64 tpf = io.backend->hostTicksPerFrame(io.state);
    const Float64 offset = std::ceil((sample - zs) * tpf);
    const UInt64 target = offset <= 0 ? zh : zh + static_cast<UInt64>(offset);
    const UInt64 now = mach_absolute_time();
    if (now >= target) return target;
    if (io.simulated) {
      StandInHostClockAdvance(target - now);
    } else {
      mach_timebase_info_data_t tb{};
      mach_timebase_info(&tb);
      const double ns = tb.denom ? static_cast<double>(target - now) * tb.numer / tb.denom : 1e6;
      std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<long long>(std::min(ns, 5e6))));
    }
  }
}

void ioThread(DeviceIO *iop, std::vector<PlayerRun> players) {
  DeviceIO &io = *iop;
  io.ioThread = std::this_thread::get_id();
  Buffers input, procOut, mix;
  input.make(io.inChannels, io.maxFrames, io.inputSplit);
  procOut.make(io.outChannels, io.maxFrames, 1);
  mix.make(io.outChannels, io.maxFrames, 1);
  const UInt32 safetyIn = io.backend->safetyOffset(io.state, true);
  const UInt32 safetyOut = io.backend->safetyOffset(io.state, false);

  Float64 zs = 0;
  UInt64 zh = 0, seed = 0;
  io.backend->zeroTimeStamp(io.state, &zs, &zh, &seed);
  const Float64 tpf = io.backend->hostTicksPerFrame(io.state);
  const UInt64 now0 = mach_absolute_time();
  Float64 current = tpf > 0 && now0 > zh ? std::floor(zs + static_cast<Float64>(now0 - zh) / tpf) : zs;
  UInt64 cycle = 0;
  mach_timebase_info_data_t tb{};
  mach_timebase_info(&tb);
  const Float64 ticksPerSecond = tb.numer ? 1e9 * tb.denom / tb.numer : 0.0;
  UInt64 framesRun = 0;
  Event event = Event::None;

  while (!io.quit.load()) {
    const UInt32 n = std::min(io.frames.load(), io.maxFrames);
    current += n;
    const UInt64 host = waitUntil(io, current);
    if (host == 0 && io.quit.load()) break;
    ++cycle;
    CycleTimes times;
    times.now = current;
    times.hostNow = host;
    times.input = current - n - safetyIn;
    times.output = current + n + safetyOut;
    const Float64 tpfNow = io.backend->hostTicksPerFrame(io.state);
    auto hostOf = [&](Float64 s) {
      const Float64 h = static_cast<Float64>(host) + (s - current) * tpfNow;
      return h > 0 ? static_cast<UInt64>(h) : UInt64{0};
    };

    // Input: the backend fills one buffer per stream; clients may see it split.
    input.point(io.inChannels, n, 1, false);
    for (auto &d : input.data) std::fill(d.begin(), d.end(), 0.0f);
    io.backend->readInput(io.state, times, n, input.abl());
    const bool lastEmpty = io.emptyEvery > 0 && cycle % io.emptyEvery == 0;
    input.point(io.inChannels, n, io.inputSplit, lastEmpty);

    for (auto &d : mix.data) std::fill(d.begin(), d.end(), 0.0f);
    mix.point(io.outChannels, n, 1, false);

    Snapshot *snap = nullptr;
    do {  // announce the snapshot in use, then make sure it is still the current one
      snap = io.current.load();
      io.hazard.store(snap);
    } while (io.current.load() != snap);
    const AudioTimeStamp tsNow = stamp(current, host);
    const AudioTimeStamp tsIn = stamp(times.input, hostOf(times.input));
    const AudioTimeStamp tsOut = stamp(times.output, hostOf(times.output));
    if (snap) {
      for (Proc *p : snap->procs) {
        for (auto &d : procOut.data) std::fill(d.begin(), d.end(), 0.0f);
        procOut.point(io.outChannels, n, 1, false);
        if (p->block)
          p->block(&tsNow, input.abl(), &tsIn, procOut.abl(), &tsOut);
        else if (p->proc)
          p->proc(io.id, &tsNow, input.abl(), &tsIn, procOut.abl(), &tsOut, p->clientData);
        for (size_t s = 0; s < mix.data.size(); ++s)
          for (size_t i = 0; i < static_cast<size_t>(n) * io.outChannels[s]; ++i) mix.data[s][i] += procOut.data[s][i];
      }
    }
    io.hazard.store(nullptr);

    const Float64 rate = tpfNow > 0 ? ticksPerSecond / tpfNow : 0.0;
    // Players: their signal's channels routed to the device's output channels.
    for (PlayerRun &run : players) {
      UInt32 first = 0;
      for (size_t s = 0; s < mix.data.size(); ++s) {
        const UInt32 ch = io.outChannels[s];
        for (UInt32 c = 0; c < ch; ++c) {
          const SInt32 from = first + c < run.route.size() ? run.route[first + c] : -1;
          if (from < 0) continue;
          for (UInt32 f = 0; f < n; ++f)
            mix.data[s][f * ch + c] += run.player->signal.at(run.position + f, static_cast<UInt32>(from), rate);
        }
        first += ch;
      }
      run.position += n;
    }
    io.backend->writeOutput(io.state, times, n, mix.abl());

    framesRun += n;
    if (io.vanishAfter > 0 && framesRun >= io.vanishAfter) event = Event::Vanish;
    else if (io.restartAfter > 0 && framesRun >= io.restartAfter) event = Event::Restart;
    if (event != Event::None) {
      if (event == Event::Vanish)
        withSystem([&](System &s) -> OSStatus {
          if (Device *d = findDevice(s, io.id)) d->alive = false;
          return 0;
        });
      break;  // no further cycle; a thread of the server's stops the IOProcs
    }
  }
  const bool stoppedItself = io.stoppedItself.exchange(false);
  if (stoppedItself) {
    io.backend->stopIO(io.state);
    unclaim(io.drives);
  }
  io.ioThread = std::thread::id();  // a later thread may get this thread's ID
  if (stoppedItself) {
    setRunningSomewhere(io.id, false);
    notifyRunning(io.id);
  }
  if (event != Event::None) std::thread(afterEvent, &io, event).detach();
}

// The players this device plays when it starts, matched by UID or name: those
// naming it, on its channels in order; and those naming an aggregate it is a
// present member of, routed as the aggregate routes to it (that aggregate
// doesn't run meanwhile: one IO thread drives a device).
std::vector<PlayerRun> playersFor(DeviceIO &io) {
  std::vector<PlayerRun> runs;
  if (!io.config || io.config->players.empty()) return runs;
  withSystem([&](System &s) -> OSStatus {
    Device *d = findDevice(s, io.id);
    if (!d) return 0;
    UInt32 width = 0;
    for (UInt32 c : io.outChannels) width += c;
    auto names = [](const Device &dev, const std::string &what) {
      return (dev.uid && *dev.uid == what) || (dev.name && *dev.name == what);
    };
    for (const Player &p : io.config->players) {
      if (names(*d, p.device)) {
        PlayerRun run{&p, {}};
        for (UInt32 c = 0; c < width; ++c) run.route.push_back(static_cast<SInt32>(c));
        runs.push_back(std::move(run));
        continue;
      }
      if (d->composition) continue;  // aggregates don't nest
      const Device *target = nullptr;
      for (const Device &a : s.devices)
        if (names(a, p.device)) {
          target = &a;
          break;
        }
      if (!target || !target->composition) continue;
      Aggregate aggregate;
      if (readComposition(*target->composition, aggregate) != 0) continue;
      std::vector<SInt32> route = memberOutputRoute(s, aggregate, layoutAggregate(s, aggregate), d->id);
      if (route.empty()) continue;
      runs.push_back(PlayerRun{&p, std::move(route)});
    }
    return 0;
  });
  return runs;
}

void notifyRunning(AudioObjectID device) {
  notifyPropertyChanged(device, {kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal,
                                 kAudioObjectPropertyElementMain});
  notifyPropertyChanged(device, {kAudioDevicePropertyDeviceIsRunningSomewhere, kAudioObjectPropertyScopeGlobal,
                                 kAudioObjectPropertyElementMain});
}

void setRunningSomewhere(AudioObjectID device, bool running) {
  withSystem([&](System &s) -> OSStatus {
    if (Device *d = findDevice(s, device)) d->runningSomewhere = running;
    return 0;
  });
}

// Joins an IO thread that ended by itself (its last IOProc stopped from inside a cycle).
// Caller is in a control operation, with the mutex released.
void reap(DeviceIO &io, std::unique_lock<std::mutex> &lock) {
  if (io.threadRunning || !io.thread.joinable()) return;
  std::thread t = std::move(io.thread);
  lock.unlock();
  t.join();
  lock.lock();
  for (Snapshot *s : io.retired) delete s;
  io.retired.clear();
}

// `changed`: the device went from idle to running; the caller announces it once
// the control operation is over (a listener may start or stop IOProcs itself).
// The device's IO buffers (every channel of a direction for the largest
// buffer frame size) within what a process can be asked to allocate; the
// file may describe larger ones, which a device can report but not run. One
// line on standard error when they don't fit.
bool buffersFit(const DeviceIO &io) {
  for (const std::vector<UInt32> *channels : {&io.inChannels, &io.outChannels}) {
    uint64_t total = 0;
    for (UInt32 c : *channels) total += c;
    const uint64_t bytes = total * io.maxFrames * sizeof(Float32);
    if (bytes <= kMaxBufferBytes) continue;
    std::fprintf(stderr,
                 "simaudio: device %u: %llu %s channels of up to %u frames need %llu bytes a buffer, more than %s: IO "
                 "not started\n",
                 static_cast<unsigned>(io.id), static_cast<unsigned long long>(total),
                 channels == &io.inChannels ? "input" : "output", static_cast<unsigned>(io.maxFrames),
                 static_cast<unsigned long long>(bytes), sizeText(kMaxBufferBytes).c_str());
    return false;
  }
  return true;
}

OSStatus start(DeviceIO &io, AudioDeviceIOProcID id, bool &changed) {
  Control c(io);
  reap(io, c.lock);
  Proc *p = id ? findProc(io, id) : nullptr;
  if (id && !p) return kAudioHardwareIllegalOperationError;
  if (!p) return 0;  // no IOProc: the hardware alone, which the server runs anyway
  if (p->running) return 0;
  const bool first = !io.threadRunning;
  if (first) {
    // A device that an aggregate's run drives (or an aggregate over a device
    // that runs on its own) is refused: one IO thread drives a device.
    if (!claim(io.drives)) return kAudioHardwareIllegalOperationError;
    if (!buffersFit(io)) {
      unclaim(io.drives);
      return kAudioHardwareIllegalOperationError;
    }
    c.lock.unlock();
    OSStatus st = io.backend->startIO(io.state);
    if (st) unclaim(io.drives);
    std::vector<PlayerRun> players = st == 0 ? playersFor(io) : std::vector<PlayerRun>{};
    c.lock.lock();
    if (st) return st;
    p->running = true;
    Snapshot *old = publish(io);
    io.quit = false;
    io.threadRunning = true;
    io.thread = std::thread(ioThread, &io, std::move(players));
    c.lock.unlock();
    retire(io, old);
    setRunningSomewhere(io.id, true);
    changed = true;
    return 0;
  }
  p->running = true;
  Snapshot *old = publish(io);
  c.lock.unlock();
  retire(io, old);
  return 0;
}

// `changed`: the device went from running to idle (announced by the caller, as for start).
OSStatus stop(DeviceIO &io, AudioDeviceIOProcID id, bool forget, bool &changed) {
  const bool onIOThread = std::this_thread::get_id() == io.ioThread;
  if (onIOThread) {
    // From inside a cycle: no waiting on the thread we are on.
    std::unique_lock<std::mutex> lock(io.mutex);
    Proc *p = findProc(io, id);
    if (!p) return kAudioHardwareIllegalOperationError;
    if (!p->running) return 0;
    p->running = false;
    publish(io);  // keeps the old snapshot until the thread ends
    if (std::none_of(io.procs.begin(), io.procs.end(), [](auto &q) { return q->running; })) {
      io.threadRunning = false;
      io.stoppedItself = true;
      io.quit = true;
    }
    return 0;
  }
  Control c(io);
  reap(io, c.lock);
  Proc *p = findProc(io, id);
  if (!p) return kAudioHardwareIllegalOperationError;
  if (p->running) {
    p->running = false;
    Snapshot *old = publish(io);
    c.lock.unlock();
    retire(io, old);  // from here on the IOProc is not called
    c.lock.lock();
    if (io.threadRunning && std::none_of(io.procs.begin(), io.procs.end(), [](auto &q) { return q->running; })) {
      io.threadRunning = false;
      io.quit = true;
      std::thread t = std::move(io.thread);
      c.lock.unlock();
      t.join();
      io.backend->stopIO(io.state);
      unclaim(io.drives);
      c.lock.lock();
      for (Snapshot *s : io.retired) delete s;
      io.retired.clear();
      io.ioThread = std::thread::id();  // joined: nobody is that thread now
      c.lock.unlock();
      setRunningSomewhere(io.id, false);
      changed = true;
      c.lock.lock();
    }
  }
  if (forget) {
    std::unique_ptr<Proc> gone;
    for (auto it = io.procs.begin(); it != io.procs.end(); ++it)
      if (it->get() == p) {
        gone = std::move(*it);
        io.procs.erase(it);
        break;
      }
    c.lock.unlock();  // the block copy is released with no lock held
  }
  return 0;
}

// A scripted removal or service restart, on a thread of its own once the IO
// thread has left its loop: every IOProc of the device stops (which joins the
// IO thread), as when the server loses a device, and then the listeners hear of it.
void afterEvent(DeviceIO *io, Event event) {
  std::vector<AudioDeviceIOProcID> ids;
  {
    std::lock_guard<std::mutex> lock(io->mutex);
    for (auto &p : io->procs) ids.push_back(reinterpret_cast<AudioDeviceIOProcID>(reinterpret_cast<void *>(p.get())));
  }
  bool changed = false;
  for (AudioDeviceIOProcID id : ids) {
    bool stopped = false;
    stop(*io, id, false, stopped);
    changed = changed || stopped;
  }
  if (changed) notifyRunning(io->id);
  if (event == Event::Vanish)
    notifyPropertyChanged(io->id, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                   kAudioObjectPropertyElementMain});
  else
    notifyPropertyChanged(kAudioObjectSystemObject, {kAudioHardwarePropertyServiceRestarted,
                                                     kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
}

OSStatus create(AudioObjectID device, std::unique_ptr<Proc> proc, AudioDeviceIOProcID *out) {
  Found f = deviceIO(device, "createIOProc");
  if (f.status) return f.status;
  Control c(*f.io);
  *out = reinterpret_cast<AudioDeviceIOProcID>(reinterpret_cast<void *>(proc.get()));
  f.io->procs.push_back(std::move(proc));
  return 0;
}

}  // namespace

void destroyAllIOProcs(void *backendState) {
  DeviceIO *io = nullptr;
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(backendState);
    if (it == registry().end()) return;
    io = it->second.get();
  }
  std::vector<AudioDeviceIOProcID> ids;
  {
    std::lock_guard<std::mutex> lock(io->mutex);
    for (auto &p : io->procs) ids.push_back(reinterpret_cast<AudioDeviceIOProcID>(reinterpret_cast<void *>(p.get())));
  }
  for (AudioDeviceIOProcID id : ids) {
    bool changed = false;
    stop(*io, id, true, changed);
  }
}

void ioBufferFrameSizeChanged(void *backendState, UInt32 frames) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(backendState);
  if (it != registry().end()) it->second->frames = std::min(frames, it->second->maxFrames);
}

}  // namespace simaudio

extern "C" {

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void *inClientData,
                                   AudioDeviceIOProcID *outIOProcID) {
  if (!inProc || !outIOProcID) return kAudioHardwareIllegalOperationError;
  auto p = std::make_unique<simaudio::Proc>();
  p->proc = inProc;
  p->clientData = inClientData;
  return simaudio::create(inDevice, std::move(p), outIOProcID);
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID *outIOProcID, AudioObjectID inDevice,
                                            dispatch_queue_t inDispatchQueue, AudioDeviceIOBlock inIOBlock) {
  if (!inIOBlock || !outIOProcID) return kAudioHardwareIllegalOperationError;
  if (inDispatchQueue) return kAudioHardwareUnsupportedOperationError;  // the stand-in has no dispatch queues
  auto p = std::make_unique<simaudio::Proc>();
  p->block = Block_copy(inIOBlock);
  return simaudio::create(inDevice, std::move(p), outIOProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
  simaudio::Found f = simaudio::deviceIO(inDevice, nullptr);
  if (f.status) return f.status;
  if (!inIOProcID) return kAudioHardwareIllegalOperationError;
  bool changed = false;
  OSStatus st = simaudio::stop(*f.io, inIOProcID, true, changed);
  if (changed) simaudio::notifyRunning(inDevice);
  return st;
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  simaudio::Found f = simaudio::deviceIO(inDevice, "startIO");
  if (f.status) return f.status;
  bool changed = false;
  OSStatus st = simaudio::start(*f.io, inProcID, changed);
  if (changed) simaudio::notifyRunning(inDevice);
  return st;
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  simaudio::Found f = simaudio::deviceIO(inDevice, "stopIO");
  if (f.status) return f.status;
  if (!inProcID) return 0;
  bool changed = false;
  OSStatus st = simaudio::stop(*f.io, inProcID, false, changed);
  if (changed) simaudio::notifyRunning(inDevice);
  return st;
}

}  // extern "C"
