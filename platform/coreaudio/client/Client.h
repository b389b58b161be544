// The client side of the simulated audio server: in every program but the
// server itself, each hardware-interface function is a call to the server
// process of the program's system file, started on demand (Protocol.h).
// The entry points (Hardware.cpp, Listeners.cpp, IOProcs.cpp, Processes.cpp)
// ask inProcess() and, when it is false, hand the call to the function here
// of the same shape.
#ifndef RINGFOLD_SIMAUDIO_CLIENT_H
#define RINGFOLD_SIMAUDIO_CLIENT_H

#include "protocol/Protocol.h"

#include <CoreAudio/AudioHardware.h>

#include <cstddef>
#include <string>
#include <vector>

namespace simaudio {

// The environment variable that selects the in-process form ("1"): the
// process loads the system file and runs the model itself.
inline constexpr const char *kInProcessVariable = "SIMAUDIO_IN_PROCESS";

// True when this process runs the model itself: SIMAUDIO_IN_PROCESS=1, or
// the server process. Read once, at first use; any thread.
bool inProcess();
// Makes this process the in-process form whatever its environment says.
// The server calls it first thing, before any other call of the library.
void setInProcess();

namespace client {

// One request and its response: sends `request` (with `fds`, which stay the
// caller's) and waits for the answer, starting the server or reconnecting
// when there is none. The status is the server's, or
// kAudioHardwareNotRunningError when no server answers (it died mid-call).
// `response` (optional) receives the answer's body and descriptors. Any
// thread but a listener's may call it while another call waits.
OSStatus call(protocol::Message type, const protocol::Writer &request, protocol::Frame *response = nullptr,
              const std::vector<int> &fds = {});

Boolean hasProperty(AudioObjectID object, const AudioObjectPropertyAddress *address);
OSStatus isSettable(AudioObjectID object, const AudioObjectPropertyAddress *address, Boolean *out);
OSStatus getSize(AudioObjectID object, const AudioObjectPropertyAddress *address, UInt32 qualifierSize,
                 const void *qualifier, UInt32 *outSize);
OSStatus getData(AudioObjectID object, const AudioObjectPropertyAddress *address, UInt32 qualifierSize,
                 const void *qualifier, UInt32 *ioSize, void *out);
OSStatus setData(AudioObjectID object, const AudioObjectPropertyAddress *address, UInt32 qualifierSize,
                 const void *qualifier, UInt32 size, const void *data);
OSStatus createAggregate(CFDictionaryRef description, AudioObjectID *outDevice);
OSStatus destroyAggregate(AudioObjectID device);

OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress *address,
                     AudioObjectPropertyListenerProc proc, void *clientData);
OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress *address,
                        AudioObjectPropertyListenerProc proc, void *clientData);
OSStatus addListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress *address, dispatch_queue_t queue,
                          AudioObjectPropertyListenerBlock block);
OSStatus removeListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress *address, dispatch_queue_t queue,
                             AudioObjectPropertyListenerBlock block);

// Starts a server for the system file (simaudio-server next to this library,
// or $SIMAUDIO_SERVER_PATH) and waits until it listens, or another one does.
// Empty when one answers now, else the line saying why none does.
std::string startServer(const std::string &systemFile);

// The IO calls (ClientIO.cpp): the IOProc runs in this program, on the
// thread of its channel (SharedIO.h), which the server's IO thread feeds.
OSStatus createIOProc(AudioObjectID device, AudioDeviceIOProc proc, void *clientData, AudioDeviceIOProcID *out);
OSStatus createIOProcWithBlock(AudioDeviceIOProcID *out, AudioObjectID device, dispatch_queue_t queue,
                               AudioDeviceIOBlock block);
OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID id);
OSStatus startIO(AudioObjectID device, AudioDeviceIOProcID id);
OSStatus stopIO(AudioObjectID device, AudioDeviceIOProcID id);
// The server went away: every IOProc's channel ends (its IO is over). Any
// thread; waits for nothing.
void endIO();

// proc_pidpath, the OS version and sysctl integers, answered by the server
// (StandInSystemInfo's shape: 0 or an errno value).
int processPath(int pid, char *buffer, size_t size);
int productVersion(char *buffer, size_t size, size_t *length);
int sysctlInteger(const char *name, int *value);

// Greets the server on a new connection (Hello): its session's key, or 0
// when it refused or did not answer.
UInt64 hello(int fd, const std::string &canonical);

}  // namespace client
}  // namespace simaudio

#endif
