// A scripted stand-in for the platform calls of kq-audio's commands, for tests
// that link the tool's functions in process: the three property operations
// answered from a table, property listeners kept for the test to call,
// aggregate creation, a process's executable path and the OS version. Every
// call is recorded, in order, in gCalls as "<size|get|listen> <object>
// <selector> <scope>" (gets add " room <bytes>"), or as "create",
// "proc_pidpath <pid> <room>", "sysctl <name>".
#ifndef KQ_AUDIO_TESTS_SCRIPTED_PLATFORM_H
#define KQ_AUDIO_TESTS_SCRIPTED_PLATFORM_H

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

struct FakeProperty {
  OSStatus sizeStatus = noErr;
  UInt32 size = 0;                   // what a size query reports
  OSStatus getStatus = noErr;        // what a get returns; its bytes are written all the same
  std::vector<unsigned char> bytes;  // what a get writes, cut to the room it is given
  CFTypeRef object = nullptr;        // a get hands out a new reference to this instead
};

using Key = std::tuple<AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope>;

// An object or property that is not in the table is unknown. The table keeps
// one reference to each object; a test releases it when it clears the table.
extern std::map<Key, FakeProperty> gProperties;
extern std::vector<std::string> gCalls;
// What sysctlbyname("kern.osproductversion") answers.
extern std::string gOSVersion;
// What proc_pidpath answers per process ID; another ID has no path (ESRCH).
extern std::map<int, std::string> gPaths;
// The composition AudioHardwareCreateAggregateDevice was handed, retained for
// the test to look at (it releases it); the new device is 99.
extern CFDictionaryRef gHandedComposition;

// A listener block that was added (and not removed), with its own copy of the block.
struct AddedListener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerBlock block;
};
extern std::vector<AddedListener> gListeners;

// Tells the listeners of this property that it changed, as the platform does
// after a change (wildcards are not matched); how many were called.
int announceChange(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope);

// Releases every listener's block and forgets them.
void clearListeners();

// A four-character code as its four characters.
std::string code(UInt32 value);

#endif
