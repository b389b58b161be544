/*
 * Defines, with C linkage, the Core Audio property, listener and aggregate calls plus proc_pidpath
 * and sysctlbyname, answering from global tables that the tests fill. Each property call first
 * adds a line to gCalls naming the operation, the object, and the selector and scope as
 * four-character codes. It then looks the property up in gProperties by object, selector and
 * scope, and a missing entry answers kAudioHardwareUnknownPropertyError. Listener blocks are
 * copied into gListeners, where announceChange calls them and clearListeners releases them.
 * Writing a property or destroying a device fails the running test.
 */
#include "scripted_platform.h"

#include <Block.h>
#include <gtest/gtest.h>
#include <libproc.h>
#include <sys/sysctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Keyed by object, selector and scope only; the element is checked in lookUp instead of being part
// of the key.
std::map<Key, FakeProperty> gProperties;
// One line per call, in call order; tests compare the whole vector, so describeCall's wording is
// what they match against.
std::vector<std::string> gCalls;
std::string gOSVersion;
std::map<int, std::string> gPaths;
// Holds the retain taken by the create call; nothing in this file releases it.
CFDictionaryRef gHandedComposition = nullptr;
std::vector<AddedListener> gListeners;

// Prints the value most significant byte first, so kAudioObjectPropertyName gives "lnam" and
// kAudioDevicePropertyDeviceUID gives "uid " with its trailing space, which is why expected calls
// read "uid  glob".
std::string code(UInt32 value) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((value >> shift) & 0xFF);
  return text;
}

namespace {

// For example, "get 40 lnam glob"; only the get call appends the room it was offered.
std::string describeCall(const char *operation, AudioObjectID object, const AudioObjectPropertyAddress *address) {
  return std::string(operation) + " " + std::to_string(object) + " " + code(address->mSelector) + " " +
         code(address->mScope);
}

// The tool asks for the main element only, and never with qualifier data.
const FakeProperty *lookUp(AudioObjectID object, const AudioObjectPropertyAddress *address, UInt32 qualifierSize,
                           const void *qualifier) {
  // A call with another element or with qualifier data fails the test but still finds the entry.
  EXPECT_EQ(address->mElement, kAudioObjectPropertyElementMain);
  EXPECT_EQ(qualifierSize, 0u);
  EXPECT_EQ(qualifier, nullptr);
  const auto found = gProperties.find({object, address->mSelector, address->mScope});
  return found == gProperties.end() ? nullptr : &found->second;
}

}  // namespace

extern "C" OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                                   const AudioObjectPropertyAddress *inAddress,
                                                   UInt32 inQualifierDataSize, const void *inQualifierData,
                                                   UInt32 *outDataSize) {
  // Recorded before the lookup, so unknown and refused properties still show up in the call list.
  gCalls.push_back(describeCall("size", inObjectID, inAddress));
  const FakeProperty *property = lookUp(inObjectID, inAddress, inQualifierDataSize, inQualifierData);
  if (property == nullptr) return kAudioHardwareUnknownPropertyError;
  // sizeStatus refuses only the size query; failing() sets it together with getStatus.
  if (property->sizeStatus != noErr) return property->sizeStatus;
  *outDataSize = property->size;
  return noErr;
}

extern "C" OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                               UInt32 inQualifierDataSize, const void *inQualifierData,
                                               UInt32 *ioDataSize, void *outData) {
  // The room is the caller's buffer size on entry; for example, three device IDs give "room 12".
  gCalls.push_back(describeCall("get", inObjectID, inAddress) + " room " + std::to_string(*ioDataSize));
  const FakeProperty *property = lookUp(inObjectID, inAddress, inQualifierDataSize, inQualifierData);
  if (property == nullptr) return kAudioHardwareUnknownPropertyError;
  // An object property hands out a fresh retain on every get, so each reference the tool receives
  // must be released for TearDown's retain count of 1 to hold.
  if (property->object != nullptr) {
    // Too small a buffer is refused before anything is retained.
    if (*ioDataSize < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
    const CFTypeRef handed = CFRetain(property->object);
    std::memcpy(outData, &handed, sizeof(handed));
    *ioDataSize = sizeof(handed);
    // The status comes after the reference is written, so a failing status still hands over a
    // reference that the caller owns.
    return property->getStatus;
  }
  // With bytes present, a failing status still copies them, and the reader is expected to drop
  // what was written.
  if (property->getStatus != noErr && property->bytes.empty()) return property->getStatus;
  // Writes the smaller of the room and the stored bytes; a size of 12 over 4 stored bytes writes 4
  // and reports 4.
  const std::size_t written = std::min<std::size_t>(*ioDataSize, property->bytes.size());
  if (written > 0) std::memcpy(outData, property->bytes.data(), written);
  *ioDataSize = static_cast<UInt32>(written);
  return property->getStatus;
}

extern "C" OSStatus AudioObjectSetPropertyData(AudioObjectID, const AudioObjectPropertyAddress *, UInt32, const void *,
                                               UInt32, const void *) {
  ADD_FAILURE() << "no command under test writes a property";
  return kAudioHardwareUnsupportedOperationError;
}

extern "C" OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID,
                                                        const AudioObjectPropertyAddress *inAddress,
                                                        dispatch_queue_t inDispatchQueue,
                                                        AudioObjectPropertyListenerBlock inListener) {
  gCalls.push_back(describeCall("listen", inObjectID, inAddress));
  // The tool is expected to register every listener with a null queue, so blocks run on the
  // platform's own thread.
  EXPECT_EQ(inDispatchQueue, nullptr);
  // Block_copy keeps the block alive after the caller returns; clearListeners balances it with
  // Block_release.
  gListeners.push_back({inObjectID, *inAddress, Block_copy(inListener)});
  return noErr;
}

// Calls each listener whose object, selector and scope match, and returns how many ran, so a test
// can check that a listener was in place.
int announceChange(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  // A copy: a listener may add listeners of its own.
  const std::vector<AddedListener> listeners = gListeners;
  int called = 0;
  for (const AddedListener &l : listeners)
    if (l.object == object && l.address.mSelector == selector && l.address.mScope == scope) {
      // The 1 is the count of addresses passed with it.
      l.block(1, &address);
      ++called;
    }
  return called;
}

void clearListeners() {
  for (const AddedListener &l : gListeners) Block_release(l.block);
  gListeners.clear();
}

extern "C" OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID *outDeviceID) {
  gCalls.push_back("create");
  // The tool must clear the output ID before the call.
  EXPECT_EQ(*outDeviceID, kAudioObjectUnknown);
  gHandedComposition = static_cast<CFDictionaryRef>(CFRetain(inDescription));
  *outDeviceID = 99;
  return noErr;
}

extern "C" OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID) {
  ADD_FAILURE() << "no command under test destroys a device";
  return kAudioHardwareUnsupportedOperationError;
}

// An unknown pid returns 0 with errno ESRCH; a known one copies the path with its terminating NUL
// and returns its length without that NUL.
extern "C" int proc_pidpath(int pid, void *buffer, uint32_t buffersize) {
  gCalls.push_back("proc_pidpath " + std::to_string(pid) + " " + std::to_string(buffersize));
  const auto found = gPaths.find(pid);
  if (found == gPaths.end()) {
    errno = ESRCH;
    return 0;
  }
  std::memcpy(buffer, found->second.c_str(), found->second.size() + 1);
  return static_cast<int>(found->second.size());
}

// Only the name is recorded; any name gets gOSVersion.
extern "C" int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, void *, size_t) {
  gCalls.push_back(std::string("sysctl ") + name);
  // The buffer must hold the terminating NUL, so a four-character version needs 5 bytes; anything
  // smaller gets -1 and ENOMEM.
  if (*oldlenp < gOSVersion.size() + 1) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(oldp, gOSVersion.c_str(), gOSVersion.size() + 1);
  *oldlenp = gOSVersion.size() + 1;
  return 0;
}
