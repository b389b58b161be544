// Property listeners: AudioObjectAddPropertyListener(Block) and their removal.
// Each server's table has its own mutex, held only to change or copy it;
// listeners are called with no lock held, on the thread that made the change.
#include "client/Client.h"
#include "server/Server.h"

#include <Block.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace simaudio {
namespace {

struct Listener {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  AudioObjectPropertyListenerProc proc = nullptr;
  void *clientData = nullptr;
  AudioObjectPropertyListenerBlock block = nullptr;  // our own copy
  const void *origin = nullptr;                      // the block as the caller added it, for removal
  dispatch_queue_t queue = nullptr;
  ~Listener() {
    if (block) Block_release(block);
  }
};

}  // namespace

struct Listeners {
  std::mutex mutex;  // guards `table`; never held while a listener runs
  std::vector<std::shared_ptr<Listener>> table;
};

namespace {

bool matches(const AudioObjectPropertyAddress &want, const AudioObjectPropertyAddress &got) {
  auto one = [](UInt32 a, UInt32 b, UInt32 wildcard) { return a == wildcard || b == wildcard || a == b; };
  return one(want.mSelector, got.mSelector, kAudioObjectPropertySelectorWildcard) &&
         one(want.mScope, got.mScope, kAudioObjectPropertyScopeWildcard) &&
         one(want.mElement, got.mElement, kAudioObjectPropertyElementWildcard);
}

// The object must exist; the address is not checked against its properties.
OSStatus checkObject(Server &server, AudioObjectID object) {
  return server.withModel([&](System &s) -> OSStatus {
    return findObject(s, object).kind == Kind::None ? kAudioHardwareBadObjectError : 0;
  });
}

OSStatus add(AudioObjectID object, const AudioObjectPropertyAddress *address, std::shared_ptr<Listener> l) {
  Server &server = processServer();
  if (OSStatus st = checkObject(server, object)) return st;
  l->object = object;
  l->address = *address;
  Listeners &all = server.listeners();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.table.push_back(std::move(l));
  return 0;
}

// Removes the first listener `same` picks among those of the object and address.
template <class Same>
OSStatus remove(AudioObjectID object, const AudioObjectPropertyAddress *address, Same &&same) {
  std::shared_ptr<Listener> removed;  // released after unlocking
  {
    Listeners &all = processServer().listeners();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto &t = all.table;
    auto it = std::find_if(t.begin(), t.end(), [&](const auto &l) {
      return l->object == object && l->address.mSelector == address->mSelector &&
             l->address.mScope == address->mScope && l->address.mElement == address->mElement && same(*l);
    });
    if (it == t.end()) return kAudioHardwareIllegalOperationError;
    removed = *it;
    t.erase(it);
  }
  return 0;
}

}  // namespace

std::shared_ptr<Listeners> makeListeners() {
  return std::make_shared<Listeners>();
}

void Server::notify(AudioObjectID object, const AudioObjectPropertyAddress &address) {
  std::vector<std::shared_ptr<Listener>> due;
  {
    std::lock_guard<std::mutex> lock(listeners_->mutex);
    for (const auto &l : listeners_->table)
      if (l->object == object && matches(l->address, address)) due.push_back(l);
  }
  for (const auto &l : due) {
    if (l->proc)
      l->proc(object, 1, &address, l->clientData);
    else if (l->block)
      l->block(1, &address);
  }
}

}  // namespace simaudio

using simaudio::Listener;

extern "C" {

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                        AudioObjectPropertyListenerProc inListener, void *inClientData) {
  if (!simaudio::inProcess()) return simaudio::client::addListener(inObjectID, inAddress, inListener, inClientData);
  if (!inAddress || !inListener) return kAudioHardwareIllegalOperationError;
  auto l = std::make_shared<Listener>();
  l->proc = inListener;
  l->clientData = inClientData;
  return simaudio::add(inObjectID, inAddress, std::move(l));
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                           AudioObjectPropertyListenerProc inListener, void *inClientData) {
  if (!simaudio::inProcess()) return simaudio::client::removeListener(inObjectID, inAddress, inListener, inClientData);
  if (!inAddress || !inListener) return kAudioHardwareIllegalOperationError;
  return simaudio::remove(inObjectID, inAddress,
                          [&](const Listener &l) { return l.proc == inListener && l.clientData == inClientData; });
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                             dispatch_queue_t inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener) {
  if (!simaudio::inProcess())
    return simaudio::client::addListenerBlock(inObjectID, inAddress, inDispatchQueue, inListener);
  if (!inAddress || !inListener) return kAudioHardwareIllegalOperationError;
  auto l = std::make_shared<Listener>();
  l->block = Block_copy(inListener);
  l->origin = reinterpret_cast<const void *>(inListener);
  l->queue = inDispatchQueue;  // the stand-in has no dispatch queues: blocks run on the notifying thread
  return simaudio::add(inObjectID, inAddress, std::move(l));
}

// A block is found by the pointer the caller added (its copy has another address).
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                                dispatch_queue_t inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener) {
  if (!simaudio::inProcess())
    return simaudio::client::removeListenerBlock(inObjectID, inAddress, inDispatchQueue, inListener);
  if (!inAddress || !inListener) return kAudioHardwareIllegalOperationError;
  return simaudio::remove(inObjectID, inAddress, [&](const Listener &l) {
    return l.block && l.queue == inDispatchQueue && l.origin == reinterpret_cast<const void *>(inListener);
  });
}

}  // extern "C"
