// The IO calls of connected programs (Protocol.h: CreateIOProc to StopIO).
// A program's IOProc is a remote IOProc of the device (Server.h): the
// device's IO thread runs it in lockstep with every other through its
// channel. Each program may name only its own IOProcs; they go when the
// program does, and its process object tells which devices its IO runs on.
#include "server/ServerIO.h"

#include "server/Server.h"

#include <CoreAudio/AudioHardware.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace simaudio::server {
namespace {

constexpr OSStatus kMalformed = kAudioHardwareIllegalOperationError;

struct Owned {
  AudioObjectID device = 0;
  AudioDeviceIOProcID id = nullptr;
};

std::mutex &gOwnedMutex = *new std::mutex;                    // guards gOwned; never held while calling out
auto &gOwned = *new std::map<Session *, std::vector<Owned>>;  // each program's IOProcs

UInt64 wireID(AudioDeviceIOProcID id) {
  return static_cast<UInt64>(reinterpret_cast<uintptr_t>(reinterpret_cast<void *>(id)));
}

// The IOProc a program names: null for 0, an ID no IOProc has for one that
// isn't the program's on that device (so the call answers as for any unknown ID).
AudioDeviceIOProcID lookUp(Session &session, AudioObjectID device, UInt64 wire) {
  if (wire == 0) return nullptr;
  std::lock_guard<std::mutex> lock(gOwnedMutex);
  auto it = gOwned.find(&session);
  if (it != gOwned.end())
    for (const Owned &o : it->second)
      if (o.device == device && wireID(o.id) == wire) return o.id;
  static char none;
  return reinterpret_cast<AudioDeviceIOProcID>(static_cast<void *>(&none));
}

// The program's process object: the devices its running IOProcs are on.
void publishRunning(Session &session) {
  if (session.processObject() == 0) return;
  std::vector<Owned> mine;
  {
    std::lock_guard<std::mutex> lock(gOwnedMutex);
    if (auto it = gOwned.find(&session); it != gOwned.end()) mine = it->second;
  }
  std::vector<AudioObjectID> input, output;
  for (const Owned &o : mine) {
    const IOProcState s = ioProcState(o.device, o.id);
    if (!s.running) continue;
    if (s.input && std::find(input.begin(), input.end(), o.device) == input.end()) input.push_back(o.device);
    if (s.output && std::find(output.begin(), output.end(), o.device) == output.end()) output.push_back(o.device);
  }
  std::sort(input.begin(), input.end());
  std::sort(output.begin(), output.end());
  setClientProcessIO(session.processObject(), input, output);
}

// The program is gone: its IOProcs go (which stops a device whose last they were).
void destroyAllOf(Session *session) {
  std::vector<Owned> mine;
  {
    std::lock_guard<std::mutex> lock(gOwnedMutex);
    if (auto it = gOwned.find(session); it != gOwned.end()) {
      mine = std::move(it->second);
      gOwned.erase(it);
    }
  }
  for (const Owned &o : mine) AudioDeviceDestroyIOProcID(o.device, o.id);
}

}  // namespace

void createIOProc(Session &session, protocol::Reader &r, std::vector<int> &, Response &out) {
  const AudioObjectID device = r.u32();
  if (!r.atEnd()) {
    out.status = kMalformed;
    return;
  }
  RemoteIOProc made;
  std::string error;
  out.status = createRemoteIOProc(device, session.pid(), session.executable(), made, error);
  if (out.status != 0) {
    if (!error.empty())
      std::fprintf(stderr, "simaudio: an IOProc of process %d on device %u: %s\n", static_cast<int>(session.pid()),
                   static_cast<unsigned>(device), error.c_str());
    return;
  }
  // The channel keeps its own descriptor; the response's is closed once sent.
  const int fd = made.fd >= 0 ? fcntl(made.fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (made.fd >= 0 && fd < 0) {
    AudioDeviceDestroyIOProcID(device, made.id);
    out.status = kAudioHardwareUnspecifiedError;
    return;
  }
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(gOwnedMutex);
    auto &mine = gOwned[&session];
    first = mine.empty();
    mine.push_back({device, made.id});
  }
  if (first) session.onClose([s = &session] { destroyAllOf(s); });
  out.body.u64(wireID(made.id));
  out.body.u32(made.shape.inputBuffers);
  out.body.u32(made.shape.outputBuffers);
  out.body.u64(made.shape.inputBytes);
  out.body.u64(made.shape.outputBytes);
  if (fd >= 0) out.fds.push_back(fd);
}

void destroyIOProc(Session &session, protocol::Reader &r, std::vector<int> &, Response &out) {
  const AudioObjectID device = r.u32();
  const UInt64 wire = r.u64();
  if (!r.atEnd()) {
    out.status = kMalformed;
    return;
  }
  const AudioDeviceIOProcID id = lookUp(session, device, wire);
  out.status = AudioDeviceDestroyIOProcID(device, id);
  if (out.status == 0) {
    std::lock_guard<std::mutex> lock(gOwnedMutex);
    if (auto it = gOwned.find(&session); it != gOwned.end())
      std::erase_if(it->second, [&](const Owned &o) { return o.device == device && o.id == id; });
  }
  publishRunning(session);
}

void startIO(Session &session, protocol::Reader &r, std::vector<int> &, Response &out) {
  const AudioObjectID device = r.u32();
  const UInt64 wire = r.u64();
  if (!r.atEnd()) {
    out.status = kMalformed;
    return;
  }
  out.status = AudioDeviceStart(device, lookUp(session, device, wire));
  publishRunning(session);
}

void stopIO(Session &session, protocol::Reader &r, std::vector<int> &, Response &out) {
  const AudioObjectID device = r.u32();
  const UInt64 wire = r.u64();
  if (!r.atEnd()) {
    out.status = kMalformed;
    return;
  }
  out.status = AudioDeviceStop(device, lookUp(session, device, wire));
  publishRunning(session);
}

namespace {

struct SizeSet {
  AudioObjectID device = 0;
  UInt32 before = 0, after = 0;
};
std::mutex &gSizesMutex = *new std::mutex;                      // guards gSizes; never held while calling out
auto &gSizes = *new std::map<Session *, std::vector<SizeSet>>;  // each program's sets of 'fsiz'

const AudioObjectPropertyAddress kFrameSize = {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};

void restoreSizesOf(Session *session) {
  std::vector<SizeSet> sets;
  {
    std::lock_guard<std::mutex> lock(gSizesMutex);
    if (auto it = gSizes.find(session); it != gSizes.end()) {
      sets = std::move(it->second);
      gSizes.erase(it);
    }
  }
  for (const SizeSet &set : sets) {
    UInt32 now = 0, size = sizeof now;
    if (AudioObjectGetPropertyData(set.device, &kFrameSize, 0, nullptr, &size, &now) == 0 && now == set.after &&
        now != set.before)
      AudioObjectSetPropertyData(set.device, &kFrameSize, 0, nullptr, sizeof set.before, &set.before);
  }
}

}  // namespace

BufferFrameSizeSet::BufferFrameSizeSet(Session &session, AudioObjectID object,
                                       const AudioObjectPropertyAddress &address, UInt32 size, const void *data)
    : session_(session), device_(object) {
  if (address.mSelector != kAudioDevicePropertyBufferFrameSize || size != sizeof(UInt32)) return;
  std::memcpy(&after_, data, sizeof after_);
  UInt32 n = sizeof before_;
  applies_ = AudioObjectGetPropertyData(object, &kFrameSize, 0, nullptr, &n, &before_) == 0;
}

void BufferFrameSizeSet::done() {
  if (!applies_) return;
  // What the device took (a size may be refused or changed on its way).
  UInt32 now = 0, n = sizeof now;
  if (AudioObjectGetPropertyData(device_, &kFrameSize, 0, nullptr, &n, &now) != 0) return;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(gSizesMutex);
    // Another program's set that this one overrides is this one's now: the
    // latest setter restores the size from before the first set.
    UInt32 before = before_;
    for (auto &[other, sets] : gSizes)
      if (other != &session_)
        std::erase_if(sets, [&](const SizeSet &s) { return s.device == device_ && ((before = s.before), true); });
    auto &mine = gSizes[&session_];
    first = mine.empty();
    auto it = std::find_if(mine.begin(), mine.end(), [&](const SizeSet &s) { return s.device == device_; });
    if (it == mine.end())
      mine.push_back({device_, before, now});
    else
      it->after = now;  // the size from before its first set stays
  }
  if (first) session_.onClose([s = &session_] { restoreSizesOf(s); });
}

}  // namespace simaudio::server
