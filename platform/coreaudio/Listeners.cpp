// Property listeners: AudioObjectAddPropertyListener(Block) and their removal.
// The table has its own mutex, held only to change or copy it; listeners are
// called with no lock held, on the thread that made the change.
#include "Server.h"
#include "Simulator.h"

#include <Block.h>

#include <memory>
#include <mutex>
#include <vector>

namespace simaudio {
namespace {

// One registration: the proc form sets proc and clientData, the block form sets block, origin and
// queue, and a notification calls proc when set and the block otherwise.
struct Listener {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  AudioObjectPropertyListenerProc proc = nullptr;
  void *clientData = nullptr;
  AudioObjectPropertyListenerBlock block = nullptr;  // our own copy
  const void *origin = nullptr;  // the block as the caller added it, for removal
  dispatch_queue_t queue = nullptr;
  // Entries are shared, so the copied block is released only when the table and every notification
  // still holding the entry have let go of it.
  ~Listener() {
    if (block) Block_release(block);
  }
};

// Allocated with new and never deleted, so the mutex and the table outlive static destruction and
// stay usable from late calls.
std::mutex &tableMutex() {
  static auto *m = new std::mutex;
  return *m;
}
std::vector<std::shared_ptr<Listener>> &table() {
  static auto *t = new std::vector<std::shared_ptr<Listener>>;
  return *t;
}

// A wildcard on either side matches any value in that field: a listener for the wildcard selector
// in the global scope hears a change of 'nsrt' there, but not one in the output scope.
bool matches(const AudioObjectPropertyAddress &want, const AudioObjectPropertyAddress &got) {
  auto one = [](UInt32 a, UInt32 b, UInt32 wildcard) { return a == wildcard || b == wildcard || a == b; };
  return one(want.mSelector, got.mSelector, kAudioObjectPropertySelectorWildcard) &&
         one(want.mScope, got.mScope, kAudioObjectPropertyScopeWildcard) &&
         one(want.mElement, got.mElement, kAudioObjectPropertyElementWildcard);
}

// The object must exist; the address is not checked against its properties.
OSStatus checkObject(AudioObjectID object) {
  // Looks the object up under the model lock: any found kind passes, and an unknown ID gives
  // kAudioHardwareBadObjectError.
  return withSystem([&](System &s) -> OSStatus {
    return findObject(s, object).kind == Kind::None ? kAudioHardwareBadObjectError : 0;
  });
}

}  // namespace

// Matching entries are copied under the lock and called after it is released, so a listener may
// add or remove listeners without deadlocking; one removed meanwhile may still get this call.
void notifyPropertyChanged(AudioObjectID object, const AudioObjectPropertyAddress &address) {
  std::vector<std::shared_ptr<Listener>> due;
  {
    std::lock_guard<std::mutex> lock(tableMutex());
    for (const auto &l : table())
      if (l->object == object && matches(l->address, address)) due.push_back(l);
  }
  for (const auto &l : due) {
    if (l->proc) l->proc(object, 1, &address, l->clientData);
    else if (l->block) l->block(1, &address);
  }
}

}  // namespace simaudio

using simaudio::Listener;

extern "C" {

// Nothing rejects a duplicate: adding the same proc, data and address twice makes two entries, and
// the listener is then called twice per change.
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                        AudioObjectPropertyListenerProc inListener, void *inClientData) {
  if (!inAddress || !inListener) return kAudioHardwareIllegalOperationError;
  if (OSStatus st = simaudio::checkObject(inObjectID)) return st;
  auto l = std::make_shared<Listener>();
  l->object = inObjectID;
  l->address = *inAddress;
  l->proc = inListener;
  l->clientData = inClientData;
  std::lock_guard<std::mutex> lock(simaudio::tableMutex());
  simaudio::table().push_back(std::move(l));
  return 0;
}

// Fields are compared exactly, with no wildcard matching, so removal needs the address as it was
// added; only the first matching entry goes, and none found gives
// kAudioHardwareIllegalOperationError.
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                           AudioObjectPropertyListenerProc inListener, void *inClientData) {
  if (!inAddress || !inListener) return kAudioHardwareIllegalOperationError;
  std::shared_ptr<Listener> removed;  // released after unlocking
  std::lock_guard<std::mutex> lock(simaudio::tableMutex());
  auto &t = simaudio::table();
  for (auto it = t.begin(); it != t.end(); ++it) {
    const Listener &l = **it;
    if (l.object == inObjectID && l.proc == inListener && l.clientData == inClientData &&
        l.address.mSelector == inAddress->mSelector && l.address.mScope == inAddress->mScope &&
        l.address.mElement == inAddress->mElement) {
      removed = *it;
      t.erase(it);
      return 0;
    }
  }
  return kAudioHardwareIllegalOperationError;
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                             dispatch_queue_t inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener) {
  if (!inAddress || !inListener) return kAudioHardwareIllegalOperationError;
  if (OSStatus st = simaudio::checkObject(inObjectID)) return st;
  auto l = std::make_shared<Listener>();
  l->object = inObjectID;
  l->address = *inAddress;
  // The table keeps its own copy, since the caller's block may live on the stack and end before
  // any notification.
  l->block = Block_copy(inListener);
  // The caller's pointer, kept because the removal call compares against it.
  l->origin = reinterpret_cast<const void *>(inListener);
  l->queue = inDispatchQueue;  // the stand-in has no dispatch queues: blocks run on the notifying thread
  std::lock_guard<std::mutex> lock(simaudio::tableMutex());
  simaudio::table().push_back(std::move(l));
  return 0;
}

// A block is found by the pointer the caller added (its copy has another address).
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                                dispatch_queue_t inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener) {
  if (!inAddress || !inListener) return kAudioHardwareIllegalOperationError;
  std::shared_ptr<Listener> removed;
  {
    std::lock_guard<std::mutex> lock(simaudio::tableMutex());
    auto &t = simaudio::table();
    for (auto it = t.begin(); it != t.end(); ++it) {
      const Listener &l = **it;
      // Requiring a block keeps proc registrations from matching here; the queue must also be the
      // one passed when adding.
      if (l.object == inObjectID && l.block && l.queue == inDispatchQueue &&
          l.origin == reinterpret_cast<const void *>(inListener) &&
          l.address.mSelector == inAddress->mSelector && l.address.mScope == inAddress->mScope &&
          l.address.mElement == inAddress->mElement) {
        removed = *it;
        t.erase(it);
        break;
      }
    }
  }
  return removed ? 0 : static_cast<OSStatus>(kAudioHardwareIllegalOperationError);
}

}  // extern "C"
