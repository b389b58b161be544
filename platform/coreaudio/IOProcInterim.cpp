// TEMPORARY: IOProcs without an IO thread, so that a client's set-up runs to
// the end. Creating an IOProc keeps the client's block (or function) and hands
// out an ID; starting and stopping change nothing; no IO cycle is ever run.
// The failures named "createIOProc", "startIO" and "stopIO" in a device's
// "fail" object are honoured. The simulated server's IO thread replaces this file.
#include "Simulator.h"

#include <CoreAudio/AudioHardware.h>

#include <Block.h>

#include <cstdint>
#include <string>

namespace simaudio {
namespace {

// Every IOProc created in this process, never forgotten until it is destroyed.
struct InterimProc {
  AudioObjectID device = 0;
  AudioDeviceIOBlock block = nullptr;  // a copy of the client's block, or null
  AudioDeviceIOProc proc = nullptr;
  bool live = false;
};

std::vector<InterimProc> &procs() {
  static std::vector<InterimProc> &all = *new std::vector<InterimProc>;
  return all;
}

// IDs are opaque to clients: index + 1, dressed as the ID type.
AudioDeviceIOProcID idOf(std::size_t index) {
  return reinterpret_cast<AudioDeviceIOProcID>(static_cast<std::uintptr_t>(index + 1));
}

InterimProc *procOf(AudioObjectID device, AudioDeviceIOProcID id) {
  const auto index = reinterpret_cast<std::uintptr_t>(id);
  if (index == 0 || index > procs().size()) return nullptr;
  InterimProc &p = procs()[index - 1];
  return p.live && p.device == device ? &p : nullptr;
}

OSStatus create(AudioObjectID device, AudioDeviceIOBlock block, AudioDeviceIOProc proc, AudioDeviceIOProcID *out) {
  return withSystem([&](System &s) -> OSStatus {
    if (!out || (!block && !proc)) return kAudioHardwareIllegalOperationError;
    Device *d = findDevice(s, device);
    if (!d) return kAudioHardwareBadDeviceError;
    if (OSStatus st = injectedOperation(d->fail, "createIOProc")) return st;
    InterimProc p;
    p.device = device;
    if (block) p.block = Block_copy(block);
    p.proc = proc;
    p.live = true;
    procs().push_back(p);
    *out = idOf(procs().size() - 1);
    return 0;
  });
}

OSStatus startOrStop(AudioObjectID device, AudioDeviceIOProcID id, const char *operation) {
  return withSystem([&](System &s) -> OSStatus {
    Device *d = findDevice(s, device);
    if (!d) return kAudioHardwareBadDeviceError;
    if (OSStatus st = injectedOperation(d->fail, operation)) return st;
    if (id != nullptr && !procOf(device, id)) return kAudioHardwareIllegalOperationError;
    return 0;
  });
}

}  // namespace
}  // namespace simaudio

extern "C" {

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void *,
                                   AudioDeviceIOProcID *outIOProcID) {
  return simaudio::create(inDevice, nullptr, inProc, outIOProcID);
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID *outIOProcID, AudioObjectID inDevice,
                                            dispatch_queue_t, AudioDeviceIOBlock inIOBlock) {
  return simaudio::create(inDevice, inIOBlock, nullptr, outIOProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
  return simaudio::withSystem([&](simaudio::System &) -> OSStatus {
    simaudio::InterimProc *p = simaudio::procOf(inDevice, inIOProcID);
    if (!p) return kAudioHardwareIllegalOperationError;
    if (p->block) Block_release(p->block);
    *p = simaudio::InterimProc{};
    return 0;
  });
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  return simaudio::startOrStop(inDevice, inProcID, "startIO");
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  return simaudio::startOrStop(inDevice, inProcID, "stopIO");
}

}  // extern "C"
