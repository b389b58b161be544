// IOProcs and the IO thread of each running device.
//
// Control (create, destroy, start, stop) runs on client threads; per device
// one control operation at a time, with no lock held while the backend or a
// client is called. The IO thread takes no lock on its cycle path: it reads
// the snapshot of running IOProcs that control publishes (an atomic pointer
// with a hazard slot, so control frees an old snapshot only once the IO thread
// has left it).
#include "devices/Aggregates.h"
#include "devices/ClockLink.h"
#include "devices/InputFiles.h"
#include "client/Client.h"
#include "server/Server.h"
#include "protocol/SharedIO.h"
#include "server/Simulator.h"

#include <Block.h>
#include <mach/mach_time.h>
#include <standin/host_clock.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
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
  // A client's IOProc, run in its process through the channel. `gone`: the
  // client went away; set and read by the IO thread, which skips it from then
  // on until a thread of the server's destroys it.
  std::unique_ptr<IOChannelServer> remote;
  bool gone = false;
  bool running = false;
  std::string executable;  // of the program it belongs to: its input is silence when refused
  ~Proc() {
    if (block) Block_release(block);
  }
};

struct Snapshot {
  std::vector<Proc *> procs;  // running, in creation order
};

}  // namespace

// A device's IO record, made once with the device (makeDeviceIO) and shared
// with the threads that use it.
struct DeviceIO : std::enable_shared_from_this<DeviceIO> {
  Server *server = nullptr;  // the owner, which outlives the record's IO (it stops it when unloaded)
  AudioObjectID id = 0;
  const DeviceBackend *backend = nullptr;
  std::shared_ptr<void> state;                  // the backend's
  bool isAggregate = false;                     // an aggregate's players are carried by its members
  std::vector<UInt32> inChannels, outChannels;  // per stream
  UInt32 maxFrames = 4096;
  std::atomic<UInt32> frames{512};
  UInt32 inputSplit = 1, emptyEvery = 0;
  UInt64 vanishAfter = 0, restartAfter = 0;  // scripted events, in frames of this run's IO
  bool simulated = false;
  Float64 clockPPM = 0;  // the device's clock against the host's
  std::shared_ptr<const ServerConfig> config;
  // The backend states a run of this device drives: its own and, for an
  // aggregate, its members'. One IO thread at a time may drive a state.
  std::vector<void *> drives;
  // The channels of the buffers an aggregate's run makes for each member it
  // drives, at this device's maxFrames (AggregateDevice.cpp): checked with
  // the device's own before IO starts.
  struct MemberChannels {
    AudioObjectID device = 0;
    uint64_t input = 0, output = 0;
  };
  std::vector<MemberChannels> members;

  // Control side.
  std::mutex mutex;  // guards the members below; never held while calling out
  std::condition_variable idle;
  bool busy = false;  // a control operation is under way
  std::vector<std::unique_ptr<Proc>> procs;
  std::thread thread;
  std::atomic<std::thread::id> ioThread{};  // set by the IO thread itself before its first cycle
  // The device runs: set with its IO thread, cleared when its last IOProc
  // stops (from inside a cycle too), both under `mutex`. 'gone' reads it.
  std::atomic<bool> threadRunning{false};

  // Shared with the IO thread.
  std::atomic<bool> quit{false};
  std::atomic<bool> stoppedItself{false};  // the last IOProc stopped from inside a cycle
  std::atomic<Snapshot *> current{nullptr};
  std::atomic<Snapshot *> hazard{nullptr};
  std::vector<Snapshot *> retired;  // left by the IO thread's own stops; freed when it ends

  // The IO thread holds the record too: the last holder lets go once the
  // device is stopped, or is the IO thread itself as it ends.
  ~DeviceIO() {
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else
        thread.join();
    }
    delete current.load();
    for (Snapshot *s : retired) delete s;
  }
};

namespace {

struct Found {
  std::shared_ptr<DeviceIO> io;
  OSStatus status = 0;
};

// The device's IO record. `operation` names the injectable failure.
Found ioRecordOf(AudioObjectID device, const char *operation) {
  Found f;
  f.status = withSystem([&](System &s) -> OSStatus {
    Device *d = findDevice(s, device);
    if (!d) return kAudioHardwareBadObjectError;
    if (operation)
      if (OSStatus st = injectedOperation(d->fail, operation)) return st;
    f.io = d->io;
    return f.io ? 0 : kAudioHardwareUnsupportedOperationError;
  });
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

void notifyRunning(const DeviceIO &io);
void dropGoneProcs(std::shared_ptr<DeviceIO> io);
OSStatus stop(DeviceIO &io, AudioDeviceIOProcID id, bool forget, bool &changed);

enum class Event { None, Vanish, Restart };
void afterEvent(std::shared_ptr<DeviceIO> io, Event event);

// Waits (or, on the simulated clock, moves the host clock) until the device's
// time reaches `sample`. Returns the host time of `sample`, or 0 when asked to quit.
UInt64 waitUntil(DeviceIO &io, Float64 sample) {
  for (;;) {
    if (io.quit.load()) return 0;
    Float64 zs = 0;
    UInt64 zh = 0, seed = 0;
    io.backend->zeroTimeStamp(io.state.get(), &zs, &zh, &seed);
    const Float64 tpf = io.backend->hostTicksPerFrame(io.state.get());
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

void ioThread(std::shared_ptr<DeviceIO> self, std::vector<PlayerRun> players) {
  DeviceIO &io = *self;
  io.ioThread = std::this_thread::get_id();
  Buffers input, silence, procOut, mix;
  input.make(io.inChannels, io.maxFrames, io.inputSplit);
  silence.make(io.inChannels, io.maxFrames, io.inputSplit);
  procOut.make(io.outChannels, io.maxFrames, 1);
  mix.make(io.outChannels, io.maxFrames, 1);
  // Input a program may not read is silence (no microphone permission).
  auto refused = [&](const Proc &p) { return io.config && !inputAllowed(*io.config, p.executable); };
  const UInt32 safetyIn = io.backend->safetyOffset(io.state.get(), true);
  const UInt32 safetyOut = io.backend->safetyOffset(io.state.get(), false);

  Float64 zs = 0;
  UInt64 zh = 0, seed = 0;
  io.backend->zeroTimeStamp(io.state.get(), &zs, &zh, &seed);
  const Float64 tpf = io.backend->hostTicksPerFrame(io.state.get());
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
    const Float64 tpfNow = io.backend->hostTicksPerFrame(io.state.get());
    auto hostOf = [&](Float64 s) {
      const Float64 h = static_cast<Float64>(host) + (s - current) * tpfNow;
      return h > 0 ? static_cast<UInt64>(h) : UInt64{0};
    };

    // Input: the backend fills one buffer per stream; clients may see it split.
    input.point(io.inChannels, n, 1, false);
    input.zero(n);
    io.backend->readInput(io.state.get(), times, n, input.abl());
    const bool lastEmpty = io.emptyEvery > 0 && cycle % io.emptyEvery == 0;
    input.point(io.inChannels, n, io.inputSplit, lastEmpty);

    mix.zero(n);
    mix.point(io.outChannels, n, 1, false);

    Snapshot *snap = nullptr;
    do {  // announce the snapshot in use, then make sure it is still the current one
      snap = io.current.load();
      io.hazard.store(snap);
    } while (io.current.load() != snap);
    const AudioTimeStamp tsNow = stamp(current, host);
    const AudioTimeStamp tsIn = stamp(times.input, hostOf(times.input));
    const AudioTimeStamp tsOut = stamp(times.output, hostOf(times.output));
    bool lostClient = false;
    if (snap) {
      bool silenced = false;  // `silence` holds this cycle's silent input
      for (Proc *p : snap->procs) {
        procOut.zero(n);
        procOut.point(io.outChannels, n, 1, false);
        AudioBufferList *in = input.abl();
        if (!io.inChannels.empty() && refused(*p)) {
          if (!silenced) {
            silence.zero(n);
            silence.point(io.inChannels, n, io.inputSplit, lastEmpty);
            silenced = true;
          }
          in = silence.abl();
        }
        if (p->block)
          p->block(&tsNow, in, &tsIn, procOut.abl(), &tsOut);
        else if (p->proc)
          p->proc(io.id, &tsNow, in, &tsIn, procOut.abl(), &tsOut, p->clientData);
        else if (p->remote && !p->gone) {
          // Leaves the output zero when the client is gone.
          if (!p->remote->runCycle(n, tsNow, in, tsIn, procOut.abl(), tsOut)) {
            p->gone = true;
            // Ended by the server itself: whoever ended it destroys it too.
            lostClient = lostClient || p->remote->clientWent();
          } else if (p->remote->takeStopRequest()) {
            // The client's IOProc stopped itself: as a local one does, from this thread.
            bool changed = false;
            stop(io, reinterpret_cast<AudioDeviceIOProcID>(reinterpret_cast<void *>(p)), false, changed);
          }
        }
        mix.add(procOut, n);
      }
    }
    io.hazard.store(nullptr);
    if (lostClient) std::thread(dropGoneProcs, self).detach();

    const Float64 rate = signalRate(ticksPerSecond, tpfNow, io.clockPPM);
    mixPlayers(players, io.outChannels, n, rate, mix.abl());
    io.backend->writeOutput(io.state.get(), times, n, mix.abl());

    framesRun += n;
    if (io.vanishAfter > 0 && framesRun >= io.vanishAfter)
      event = Event::Vanish;
    else if (io.restartAfter > 0 && framesRun >= io.restartAfter)
      event = Event::Restart;
    if (event != Event::None) {
      if (event == Event::Vanish)
        io.server->withModel([&](System &s) -> OSStatus {
          if (Device *d = findDevice(s, io.id)) d->alive = false;
          return 0;
        });
      break;  // no further cycle; a thread of the server's stops the IOProcs
    }
  }
  const bool stoppedItself = io.stoppedItself.exchange(false);
  if (stoppedItself) {
    io.backend->stopIO(io.state.get());
    io.server->unclaim(io.drives);
  }
  io.ioThread = std::thread::id();  // a later thread may get this thread's ID
  if (stoppedItself) notifyRunning(io);
  if (event != Event::None) std::thread(afterEvent, std::move(self), event).detach();
}

void notifyRunning(const DeviceIO &io) {
  io.server->notify(
      io.id, {kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
  io.server->notify(io.id, {kAudioDevicePropertyDeviceIsRunningSomewhere, kAudioObjectPropertyScopeGlobal,
                            kAudioObjectPropertyElementMain});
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

// The device's IO buffers (every channel of a direction for the largest
// buffer frame size), and an aggregate's buffers for each member, within what
// a process can be asked to allocate; the file may describe larger ones, which
// a device can report but not run. One line on standard error when they don't fit.
bool buffersFit(const DeviceIO &io) {
  auto fits = [&](uint64_t channels, const char *direction, const std::string &whose) {
    // In 128 bits: channels and frames may each come near 2^32.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(channels) * io.maxFrames * sizeof(Float32);
    if (bytes <= kMaxBufferBytes) return true;
    std::string digits;
    for (unsigned __int128 n = bytes; n > 0; n /= 10) digits.insert(digits.begin(), static_cast<char>('0' + n % 10));
    std::fprintf(stderr,
                 "simaudio: device %u: %s%llu %s channels of up to %u frames need %s bytes a buffer, more than %s: IO "
                 "not started\n",
                 static_cast<unsigned>(io.id), whose.c_str(), static_cast<unsigned long long>(channels), direction,
                 static_cast<unsigned>(io.maxFrames), digits.c_str(), sizeText(kMaxBufferBytes).c_str());
    return false;
  };
  auto sum = [](const std::vector<UInt32> &channels) {
    uint64_t n = 0;
    for (UInt32 c : channels) n += c;
    return n;
  };
  if (!fits(sum(io.inChannels), "input", "") || !fits(sum(io.outChannels), "output", "")) return false;
  for (const DeviceIO::MemberChannels &m : io.members) {
    const std::string whose = "its member " + std::to_string(m.device) + "'s ";
    if (!fits(m.input, "input", whose) || !fits(m.output, "output", whose)) return false;
  }
  return true;
}

// `changed`: the device went from idle to running; the caller announces it once
// the control operation is over (a listener may start or stop IOProcs itself).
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
    if (!io.server->claim(io.drives)) return kAudioHardwareIllegalOperationError;
    if (!buffersFit(io)) {
      io.server->unclaim(io.drives);
      return kAudioHardwareIllegalOperationError;
    }
    c.lock.unlock();
    OSStatus st = io.backend->startIO(io.state.get());
    if (st) io.server->unclaim(io.drives);
    std::vector<PlayerRun> players;
    if (st == 0 && !io.isAggregate)
      io.server->withModel([&](System &s) -> OSStatus {
        if (const Device *d = findDevice(s, io.id)) players = playersOf(s, *d, true);
        return 0;
      });
    c.lock.lock();
    if (st) return st;
    p->running = true;
    Snapshot *old = publish(io);
    io.quit = false;
    io.threadRunning = true;
    io.thread = std::thread(ioThread, io.shared_from_this(), std::move(players));
    c.lock.unlock();
    retire(io, old);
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
  // A client's IOProc that goes: its channel ends first, so that a cycle
  // waiting for a client that will never answer (it no longer reads, or hangs)
  // doesn't hold the IO thread, and this stop with it.
  if (forget && p->remote) p->remote->end();
  if (p->running) {
    p->running = false;
    Snapshot *old = publish(io);
    // The last one: the IO thread ends after the cycle under way, as when an
    // IOProc stops itself (a client's IOProc that stopped itself in that
    // cycle, whose program destroys it at once, stops after the same cycle).
    const bool last =
        io.threadRunning && std::none_of(io.procs.begin(), io.procs.end(), [](auto &q) { return q->running; });
    if (last) {
      io.threadRunning = false;
      io.quit = true;
    }
    c.lock.unlock();
    retire(io, old);  // from here on the IOProc is not called
    c.lock.lock();
    if (last) {
      std::thread t = std::move(io.thread);
      c.lock.unlock();
      t.join();
      io.backend->stopIO(io.state.get());
      io.server->unclaim(io.drives);
      c.lock.lock();
      for (Snapshot *s : io.retired) delete s;
      io.retired.clear();
      io.ioThread = std::thread::id();  // joined: nobody is that thread now
      changed = true;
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

}  // namespace

// Stops each running device IO that drives `state` (its thread joined, its
// backend stopped), runs `change`, and starts that IO again with the same
// IOProcs: what a server does around a configuration change. Each device is
// held in a control operation throughout, with no lock held while `change`
// or a backend runs. Not on an IO thread of those devices.
void withIOStopped(Server &server, void *state, const std::function<void()> &change) {
  std::vector<std::shared_ptr<DeviceIO>> ios;
  server.withModel([&](System &s) -> OSStatus {
    for (const Device &d : s.devices)
      if (d.io && std::find(d.io->drives.begin(), d.io->drives.end(), state) != d.io->drives.end()) ios.push_back(d.io);
    return 0;
  });
  std::vector<std::unique_ptr<Control>> held;
  std::vector<DeviceIO *> stopped;
  for (const auto &io : ios) {
    auto c = std::make_unique<Control>(*io);
    reap(*io, c->lock);
    if (io->threadRunning) {
      io->quit = true;
      std::thread t = std::move(io->thread);
      c->lock.unlock();
      t.join();
      c->lock.lock();
      for (Snapshot *old : io->retired) delete old;
      io->retired.clear();
      io->ioThread = std::thread::id();
      // Still running unless its last IOProc stopped itself meanwhile, when
      // the thread stopped the backend on its way out.
      if (io->threadRunning) stopped.push_back(io.get());
    }
    c->lock.unlock();
    held.push_back(std::move(c));
  }
  for (DeviceIO *io : stopped) io->backend->stopIO(io->state.get());
  change();
  std::vector<DeviceIO *> ended;  // announced once every device is out of its control operation
  for (DeviceIO *io : stopped) {
    const OSStatus st = io->backend->startIO(io->state.get());
    std::vector<PlayerRun> players;
    if (st == 0 && !io->isAggregate)
      server.withModel([&](System &s) -> OSStatus {
        if (const Device *d = findDevice(s, io->id)) players = playersOf(s, *d, true);
        return 0;
      });
    std::unique_lock<std::mutex> lock(io->mutex);
    if (st != 0) {
      // The device does not come back: it stops for its clients.
      io->threadRunning = false;
      for (auto &p : io->procs) p->running = false;
      Snapshot *old = publish(*io);
      lock.unlock();
      retire(*io, old);
      io->server->unclaim(io->drives);
      ended.push_back(io);
      continue;
    }
    io->quit = false;
    io->thread = std::thread(ioThread, io->shared_from_this(), std::move(players));
  }
  held.clear();
  for (DeviceIO *io : ended) notifyRunning(*io);
}

namespace {

// A scripted removal or service restart, on a thread of its own once the IO
// thread has left its loop: every IOProc of the device stops (which joins the
// IO thread), as when the server loses a device, and then the listeners hear of it.
void afterEvent(std::shared_ptr<DeviceIO> io, Event event) {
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
  if (changed) notifyRunning(*io);
  if (event == Event::Vanish)
    io->server->notify(
        io->id, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
  else
    io->server->notify(kAudioObjectSystemObject, {kAudioHardwarePropertyServiceRestarted,
                                                  kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
}

// Stops the IOProcs whose clients went away, on a thread of its own (the IO
// thread can't join itself); the device stops when they were its last. They
// stay until their owner destroys them (the server does when the client's
// connection ends), so that no later IOProc can be taken for one of them.
void dropGoneProcs(std::shared_ptr<DeviceIO> io) {
  std::vector<AudioDeviceIOProcID> ids;
  {
    std::lock_guard<std::mutex> lock(io->mutex);
    for (auto &p : io->procs)
      if (p->remote && p->remote->clientWent())
        ids.push_back(reinterpret_cast<AudioDeviceIOProcID>(reinterpret_cast<void *>(p.get())));
  }
  bool changed = false;
  for (AudioDeviceIOProcID id : ids) {
    bool stopped = false;
    stop(*io, id, false, stopped);
    changed = changed || stopped;
  }
  if (changed) notifyRunning(*io);
}

OSStatus create(AudioObjectID device, std::unique_ptr<Proc> proc, AudioDeviceIOProcID *out) {
  Found f = ioRecordOf(device, "createIOProc");
  if (f.status) return f.status;
  Control c(*f.io);
  *out = reinterpret_cast<AudioDeviceIOProcID>(reinterpret_cast<void *>(proc.get()));
  f.io->procs.push_back(std::move(proc));
  return 0;
}

}  // namespace

OSStatus createRemoteIOProc(AudioObjectID device, pid_t client, const std::string &executable, RemoteIOProc &out,
                            std::string &error) {
  Found f = ioRecordOf(device, "createIOProc");
  if (f.status) return f.status;
  const DeviceIO &io = *f.io;
  auto p = std::make_unique<Proc>();
  p->executable = executable;
  out.shape = IOShape::of(io.inChannels, io.outChannels, io.maxFrames, io.inputSplit);
  out.fd = -1;
  // Buffers beyond what IO may allocate: the IOProc is made all the same, and
  // the start refuses it as it refuses a local one.
  sharedio::Layout layout;
  std::string tooLarge;
  if (sharedio::layoutOf(out.shape, layout, tooLarge)) {
    p->remote = IOChannelServer::create(out.shape, client, error);
    if (!p->remote) return kAudioHardwareIllegalOperationError;
    out.fd = p->remote->fd();
  }
  return create(device, std::move(p), &out.id);
}

IOProcState ioProcState(AudioObjectID device, AudioDeviceIOProcID id) {
  IOProcState state;
  Found f = ioRecordOf(device, nullptr);
  if (f.status) return state;
  std::lock_guard<std::mutex> lock(f.io->mutex);
  if (Proc *p = findProc(*f.io, id)) {
    state.exists = true;
    state.running = p->running;
  }
  state.input = !f.io->inChannels.empty();
  state.output = !f.io->outChannels.empty();
  return state;
}

void destroyAllIOProcs(DeviceIO &io) {
  std::vector<AudioDeviceIOProcID> ids;
  {
    std::lock_guard<std::mutex> lock(io.mutex);
    for (auto &p : io.procs) ids.push_back(reinterpret_cast<AudioDeviceIOProcID>(reinterpret_cast<void *>(p.get())));
  }
  for (AudioDeviceIOProcID id : ids) {
    bool changed = false;
    stop(io, id, true, changed);
  }
  // An IO thread that stopped itself ends here too (unless this is that thread).
  if (std::this_thread::get_id() == io.ioThread) return;
  Control c(io);
  reap(io, c.lock);
}

void ioBufferFrameSizeChanged(DeviceIO &io, UInt32 frames) {
  io.frames = std::min(frames, io.maxFrames);
}

bool ioRunning(const DeviceIO &io) {
  return io.threadRunning.load();
}

std::shared_ptr<DeviceIO> makeDeviceIO(Server &server, System &s, const Device &d) {
  auto io = std::make_shared<DeviceIO>();
  io->server = &server;
  io->id = d.id;
  io->backend = d.backend;
  io->state = d.state;
  io->isAggregate = d.composition.has_value();
  io->inChannels = d.inputChannels;
  io->outChannels = d.outputChannels;
  io->maxFrames = std::max(d.bufferFrameSizeMax, d.bufferFrameSize);
  io->frames = d.bufferFrameSize;
  io->inputSplit = d.file.inputSplit;
  io->emptyEvery = d.file.emptyEvery;
  io->vanishAfter = d.file.vanishAfterFrames;
  io->restartAfter = s.server ? s.server->restartServiceAfterFrames : 0;
  io->config = s.server;
  io->simulated = s.server && s.server->simulatedClock;
  io->clockPPM = d.file.clockPPM;
  io->drives.push_back(d.state.get());
  if (d.aggregate)
    for (const MemberLayout &m : d.aggregate->layout.members)
      if (const Device *member = findDevice(s, m.device); member && member->state) {
        io->drives.push_back(member->state.get());
        // A stacked aggregate's members run output only; a member named twice counts once.
        if (std::none_of(io->members.begin(), io->members.end(), [&](const auto &c) { return c.device == m.device; }))
          io->members.push_back({m.device, d.aggregate->aggregate.stacked ? 0 : uint64_t{total(member->inputChannels)},
                                 uint64_t{total(member->outputChannels)}});
      }
  return io;
}

std::vector<PlayerRun> playersOf(System &s, const Device &d, bool onItsOwn) {
  std::vector<PlayerRun> runs;
  if (!s.server || s.server->players.empty() || d.composition) return runs;
  auto names = [](const Device &dev, const std::string &what) {
    return (dev.uid && *dev.uid == what) || (dev.name && *dev.name == what);
  };
  for (const Player &p : s.server->players) {
    if (names(d, p.device)) {
      PlayerRun run;
      run.player = &p;
      run.route = OutputRoute::shifted(0);
      runs.push_back(std::move(run));
      continue;
    }
    // The first device with the name; an aggregate routes the player to its members.
    auto target = std::find_if(s.devices.begin(), s.devices.end(), [&](const Device &a) { return names(a, p.device); });
    if (target == s.devices.end() || !target->aggregate) continue;
    const OutputRoute *route = target->aggregate->routeOf(d.id);
    if (!route) continue;
    PlayerRun run;
    run.player = &p;
    run.route = *route;
    // The player is a client of the aggregate: its frames follow the
    // aggregate's clock device, which the device may not share.
    const Device *clock = findDevice(s, target->aggregate->layout.clockDevice);
    if (onItsOwn && clock && clock->id != d.id && clock->file.clockPPM != d.file.clockPPM) {
      run.playerFrames = clockRatio(clock->file.clockPPM, d.file.clockPPM);
      for (const SubDevice &sub : target->aggregate->aggregate.members)
        if (d.uid && sub.uid == *d.uid) {
          run.compensate = sub.drift;
          break;
        }
      if (run.compensate) {
        const UInt32 width = total(d.outputChannels);
        const UInt32 most = std::max(d.bufferFrameSizeMax, d.bufferFrameSize);
        const UInt32 spare = most / 512 + 16;  // the player's clock is at most kMaxClockPPM off the device's
        run.rendered.make({width}, most + spare);
        run.resampled.assign(static_cast<size_t>(most) * width, 0.0f);
        run.resampler = std::make_shared<Resampler>();
        run.resampler->setUp(1.0 / run.playerFrames, width, most + spare, most);
      }
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

namespace {

// Adds the player's frames [from, from + frames) to `output`, routed.
void addPlayer(const PlayerRun &run, UInt64 from, const std::vector<UInt32> &channels, UInt32 frames, Float64 rate,
               AudioBufferList *output) {
  UInt32 first = 0;
  for (size_t s = 0; s < channels.size() && s < output->mNumberBuffers; ++s) {
    const UInt32 ch = channels[s];
    auto *data = static_cast<Float32 *>(output->mBuffers[s].mData);
    for (UInt32 c = 0; data && c < ch; ++c) {
      const int64_t to = run.route(first + c);
      if (to < 0 || to > UINT32_MAX) continue;
      for (UInt32 f = 0; f < frames; ++f)
        data[f * ch + c] += run.player->signal.at(from + f, static_cast<UInt32>(to), rate);
    }
    first += ch;
  }
}

}  // namespace

void mixPlayers(std::vector<PlayerRun> &players, const std::vector<UInt32> &channels, UInt32 frames, Float64 rate,
                AudioBufferList *output) {
  for (PlayerRun &run : players) {
    if (run.playerFrames == 1.0) {
      addPlayer(run, run.position, channels, frames, rate, output);
      run.position += frames;
      continue;
    }
    // Where the player's clock has its frame for the device's next frame.
    const auto due = static_cast<UInt64>(framesAt(static_cast<SInt64>(run.deviceFrames + frames), run.playerFrames));
    if (run.compensate && run.resampler) {
      // The player's frames up to there, resampled to `frames` of the device's.
      const UInt32 width = total(channels);
      const auto count = static_cast<UInt32>(
          std::min<UInt64>(due - std::min(due, run.position),
                           run.rendered.data.empty() ? 0 : run.rendered.data[0].size() / std::max(width, 1u)));
      run.rendered.zero(count);
      addPlayer(run, run.position, {width}, count, rate, run.rendered.point({width}, count));
      run.resampler->push(run.rendered.data[0].data(), count);
      run.resampler->pull(run.resampled.data(), frames);
      UInt32 first = 0;
      for (size_t s = 0; s < channels.size() && s < output->mNumberBuffers; ++s) {
        const UInt32 ch = channels[s];
        auto *data = static_cast<Float32 *>(output->mBuffers[s].mData);
        for (UInt32 f = 0; data && f < frames; ++f)
          for (UInt32 c = 0; c < ch; ++c) data[f * ch + c] += run.resampled[static_cast<size_t>(f) * width + first + c];
        first += ch;
      }
      run.position += count;
    } else {
      // Slipping: the player's next chunk, moved a chunk once its clock is a
      // whole chunk away from what the device takes (ahead: one dropped,
      // behind: one repeated).
      const auto ideal = static_cast<SInt64>(due) - static_cast<SInt64>(frames);
      const int slip = slipFor(ideal - static_cast<SInt64>(run.position), frames);
      if (slip > 0) run.position += frames;
      if (slip < 0) run.position -= std::min<UInt64>(run.position, frames);
      addPlayer(run, run.position, channels, frames, rate, output);
      run.position += frames;
    }
    run.deviceFrames += frames;
  }
}

}  // namespace simaudio

extern "C" {

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void *inClientData,
                                   AudioDeviceIOProcID *outIOProcID) {
  if (!simaudio::inProcess()) return simaudio::client::createIOProc(inDevice, inProc, inClientData, outIOProcID);
  if (!inProc || !outIOProcID) return kAudioHardwareIllegalOperationError;
  auto p = std::make_unique<simaudio::Proc>();
  p->executable = simaudio::thisExecutable();
  p->proc = inProc;
  p->clientData = inClientData;
  return simaudio::create(inDevice, std::move(p), outIOProcID);
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID *outIOProcID, AudioObjectID inDevice,
                                            dispatch_queue_t inDispatchQueue, AudioDeviceIOBlock inIOBlock) {
  if (!simaudio::inProcess())
    return simaudio::client::createIOProcWithBlock(outIOProcID, inDevice, inDispatchQueue, inIOBlock);
  if (!inIOBlock || !outIOProcID) return kAudioHardwareIllegalOperationError;
  if (inDispatchQueue) return kAudioHardwareUnsupportedOperationError;  // the stand-in has no dispatch queues
  auto p = std::make_unique<simaudio::Proc>();
  p->executable = simaudio::thisExecutable();
  p->block = Block_copy(inIOBlock);
  return simaudio::create(inDevice, std::move(p), outIOProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
  if (!simaudio::inProcess()) return simaudio::client::destroyIOProc(inDevice, inIOProcID);
  simaudio::Found f = simaudio::ioRecordOf(inDevice, nullptr);
  if (f.status) return f.status;
  if (!inIOProcID) return kAudioHardwareIllegalOperationError;
  bool changed = false;
  OSStatus st = simaudio::stop(*f.io, inIOProcID, true, changed);
  if (changed) simaudio::notifyRunning(*f.io);
  return st;
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  if (!simaudio::inProcess()) return simaudio::client::startIO(inDevice, inProcID);
  simaudio::Found f = simaudio::ioRecordOf(inDevice, "startIO");
  if (f.status) return f.status;
  bool changed = false;
  OSStatus st = simaudio::start(*f.io, inProcID, changed);
  if (changed) simaudio::notifyRunning(*f.io);
  return st;
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  if (!simaudio::inProcess()) return simaudio::client::stopIO(inDevice, inProcID);
  simaudio::Found f = simaudio::ioRecordOf(inDevice, "stopIO");
  if (f.status) return f.status;
  if (!inProcID) return 0;
  bool changed = false;
  OSStatus st = simaudio::stop(*f.io, inProcID, false, changed);
  if (changed) simaudio::notifyRunning(*f.io);
  return st;
}

}  // extern "C"
