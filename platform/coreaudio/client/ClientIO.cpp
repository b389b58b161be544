// The IO calls in a client program (Client.h): the IOProc stays in the
// program, on the thread of a channel (SharedIO.h) that the server's IO
// thread feeds; creating, starting, stopping and destroying it are calls to
// the server. An IOProc that stops itself from inside its cycle says so in
// the cycle's answer, and the server's IO thread stops it after that cycle,
// as it does an IOProc of its own.
#include "client/Client.h"
#include "protocol/SharedIO.h"

#include <Block.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace simaudio::client {
namespace {

using protocol::Frame;
using protocol::Message;
using protocol::Reader;
using protocol::Writer;

// An IOProc of this program. Its address is the IOProc ID the program holds.
struct Proc {
  AudioObjectID device = 0;
  UInt64 server = 0;  // the server's ID of it
  AudioDeviceIOProc proc = nullptr;
  void *clientData = nullptr;
  AudioDeviceIOBlock block = nullptr;  // our own copy
  std::unique_ptr<IOChannelClient> channel;
  ~Proc() {
    channel.reset();  // the thread that calls the IOProc ends first
    if (block) Block_release(block);
  }
};

std::mutex &gProcsMutex = *new std::mutex;  // guards gProcs; never held while calling out
auto &gProcs = *new std::vector<std::unique_ptr<Proc>>;

// The channel's body: the program's IOProc, as the device's IO thread would call it.
void callProc(void *context, const AudioTimeStamp *now, const AudioBufferList *input, const AudioTimeStamp *inputTime,
              AudioBufferList *output, const AudioTimeStamp *outputTime) {
  const auto *p = static_cast<const Proc *>(context);
  if (p->block)
    p->block(now, input, inputTime, output, outputTime);
  else
    p->proc(p->device, now, input, inputTime, output, outputTime, p->clientData);
}

Proc *find(AudioDeviceIOProcID id) {
  std::lock_guard<std::mutex> lock(gProcsMutex);
  for (auto &p : gProcs)
    if (reinterpret_cast<void *>(p.get()) == reinterpret_cast<void *>(id)) return p.get();
  return nullptr;
}

std::unique_ptr<Proc> takeOut(Proc *p) {
  std::lock_guard<std::mutex> lock(gProcsMutex);
  for (auto it = gProcs.begin(); it != gProcs.end(); ++it)
    if (it->get() == p) {
      std::unique_ptr<Proc> out = std::move(*it);
      gProcs.erase(it);
      return out;
    }
  return nullptr;
}

// What the server knows the IOProc by: 0 for none, and for an ID this
// program doesn't have one the server has for nothing (it answers as for
// any unknown IOProc).
UInt64 wireID(AudioObjectID device, AudioDeviceIOProcID id, Proc **found = nullptr) {
  if (!id) return 0;
  Proc *p = find(id);
  if (found) *found = p && p->device == device ? p : nullptr;
  return p && p->device == device ? p->server : UINT64_MAX;
}

bool inItsCycle(const Proc *p) {
  return p && p->channel && p->channel->threadID() == std::this_thread::get_id();
}

// Inside a cycle of one of this program's IOProcs on `device`: the device's IO
// thread waits for the cycle to end, so a start, or a stop or destroy of another
// IOProc of it, which the server carries out between cycles, can't be made now.
bool inACycleOf(AudioObjectID device) {
  std::lock_guard<std::mutex> lock(gProcsMutex);
  for (auto &p : gProcs)
    if (p->device == device && inItsCycle(p.get())) return true;
  return false;
}

OSStatus deviceCall(Message type, AudioObjectID device, UInt64 id) {
  Writer w;
  w.u32(device);
  w.u64(id);
  return call(type, w);
}

OSStatus create(AudioObjectID device, std::unique_ptr<Proc> p, AudioDeviceIOProcID *out) {
  Writer w;
  w.u32(device);
  Frame f;
  if (OSStatus st = call(Message::CreateIOProc, w, &f)) {
    f.closeFds();
    return st;
  }
  Reader r(f.body);
  p->device = device;
  p->server = r.u64();
  IOShape shape;
  shape.inputBuffers = r.u32();
  shape.outputBuffers = r.u32();
  shape.inputBytes = r.u64();
  shape.outputBytes = r.u64();
  OSStatus status = r.atEnd() && p->server != 0 && f.fds.size() <= 1 ? 0 : kAudioHardwareIllegalOperationError;
  if (status == 0 && !f.fds.empty()) {
    std::string error;
    p->channel = IOChannelClient::attach(f.fds[0], shape, callProc, p.get(), error);
    if (!p->channel) {
      std::fprintf(stderr, "simaudio: an IOProc on device %u: %s\n", static_cast<unsigned>(device), error.c_str());
      status = kAudioHardwareUnspecifiedError;
    }
  }
  f.closeFds();
  if (status != 0) {
    if (p->server) deviceCall(Message::DestroyIOProc, device, p->server);
    return status;
  }
  std::lock_guard<std::mutex> lock(gProcsMutex);
  *out = reinterpret_cast<AudioDeviceIOProcID>(reinterpret_cast<void *>(p.get()));
  gProcs.push_back(std::move(p));
  return 0;
}

}  // namespace

OSStatus createIOProc(AudioObjectID device, AudioDeviceIOProc proc, void *clientData, AudioDeviceIOProcID *out) {
  if (!proc || !out) return kAudioHardwareIllegalOperationError;
  auto p = std::make_unique<Proc>();
  p->proc = proc;
  p->clientData = clientData;
  return create(device, std::move(p), out);
}

OSStatus createIOProcWithBlock(AudioDeviceIOProcID *out, AudioObjectID device, dispatch_queue_t queue,
                               AudioDeviceIOBlock block) {
  if (!block || !out) return kAudioHardwareIllegalOperationError;
  if (queue) return kAudioHardwareUnsupportedOperationError;  // the stand-in has no dispatch queues
  auto p = std::make_unique<Proc>();
  p->block = Block_copy(block);
  return create(device, std::move(p), out);
}

OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID id) {
  if (!id) return deviceCall(Message::DestroyIOProc, device, UINT64_MAX);  // the device's status, else 'nope'
  Proc *p = nullptr;
  const UInt64 wire = wireID(device, id, &p);
  if (inItsCycle(p)) {
    // From inside its own cycle: it stops after this cycle; the server
    // forgets it, and so does this program, once the cycle is over.
    p->channel->stopFromCycle();
    std::thread([device, p, wire] {
      p->channel->end();  // once this cycle is answered
      deviceCall(Message::DestroyIOProc, device, wire);
      takeOut(p);  // joins the channel's thread, which the server's end lets go
    }).detach();
    return 0;
  }
  if (inACycleOf(device)) return kAudioHardwareIllegalOperationError;
  // A cycle under way ends first, its output delivered; then the IOProc is
  // called no more, whatever the server still has to do.
  if (p && p->channel) p->channel->end();
  const OSStatus st = deviceCall(Message::DestroyIOProc, device, wire);
  // A server that went away forgot it already.
  if (p && (st == 0 || st == kAudioHardwareNotRunningError)) takeOut(p);
  return st;
}

OSStatus startIO(AudioObjectID device, AudioDeviceIOProcID id) {
  Proc *p = nullptr;
  const UInt64 wire = wireID(device, id, &p);
  if (id && inACycleOf(device)) return kAudioHardwareIllegalOperationError;
  if (p && p->channel) p->channel->arm();
  return deviceCall(Message::StartIO, device, wire);
}

OSStatus stopIO(AudioObjectID device, AudioDeviceIOProcID id) {
  Proc *p = nullptr;
  const UInt64 wire = wireID(device, id, &p);
  if (inItsCycle(p)) {
    p->channel->stopFromCycle();
    return 0;
  }
  if (id && inACycleOf(device)) return kAudioHardwareIllegalOperationError;
  return deviceCall(Message::StopIO, device, wire);
}

void endIO() {
  std::lock_guard<std::mutex> lock(gProcsMutex);
  for (auto &p : gProcs)
    if (p->channel) p->channel->endSoon();
}

}  // namespace simaudio::client
