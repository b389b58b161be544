// What stands behind a device of the simulated audio server: a record of
// function pointers (the backend), every IO slot filled, and the backend's own
// state. The server's device record (Model.h) holds both; the hardware entry
// points and the IO thread call through the record and never ask which kind
// of device it is. A backend whose property slots are null leaves its device's
// properties to the server's model (file devices and aggregates), which
// answers them with the object found once, under one hold of its mutex.
//
// Kinds: a file device (FileDevice.cpp: properties from the model's record,
// input from a described signal, output to an optional raw file), a hosted
// plug-in device (PlugInHost.cpp: everything through the plug-in's driver
// interface) and an aggregate (AggregateDevice.cpp: properties as a file
// device's, IO through its members' backends, each given its slice or its
// mapped channels; see docs/system-file.md, "Aggregates at work").
//
// Threads and locks: every operation here is called with no lock of the server
// held. A backend that needs the model holds its Server (Server.h), never a
// process-wide one. The property operations run on any client thread; startIO / stopIO on the
// thread that starts or stops the device; the clock and cycle operations on the
// device's IO thread only, one after another.
#ifndef RINGFOLD_SIMAUDIO_BACKEND_H
#define RINGFOLD_SIMAUDIO_BACKEND_H

#include <CoreAudio/AudioHardware.h>

namespace simaudio {

// The times of one IO cycle, in the device's sample time.
struct CycleTimes {
  Float64 now = 0;     // the cycle's current time
  Float64 input = 0;   // first frame of the input buffers
  Float64 output = 0;  // first frame of the output buffers
  UInt64 hostNow = 0;  // host ticks of `now`
};

struct DeviceBackend {
  const char *kind;  // "file", "plugIn", "aggregate": for messages only

  // Property service for the device and its streams (objects named by the
  // backend's own IDs, translated by the caller); all null: the model's.
  Boolean (*hasProperty)(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address);
  OSStatus (*isSettable)(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address,
                         Boolean *outSettable);
  OSStatus (*getSize)(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address,
                      UInt32 qualifierSize, const void *qualifier, UInt32 *outSize);
  OSStatus (*getData)(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address,
                      UInt32 qualifierSize, const void *qualifier, UInt32 inSize, UInt32 *outSize, void *outData);
  OSStatus (*setData)(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address,
                      UInt32 qualifierSize, const void *qualifier, UInt32 size, const void *data);

  // IO from idle and back to idle. Either may be called again while the device
  // runs (an aggregate over a device that also runs on its own): a backend
  // counts its starts.
  OSStatus (*startIO)(void *state);
  OSStatus (*stopIO)(void *state);

  // The clock: the device's latest zero time stamp, and host ticks per frame.
  OSStatus (*zeroTimeStamp)(void *state, Float64 *outSampleTime, UInt64 *outHostTime, UInt64 *outSeed);
  Float64 (*hostTicksPerFrame)(void *state);
  // Frames between the current time and the input / output time (the safety offset).
  UInt32 (*safetyOffset)(void *state, bool isInput);

  // One IO cycle: fill `input` (one buffer per input stream) for times.input,
  // then take `output` (one buffer per output stream, the mix of every client)
  // for times.output. `frames` is the buffer frame size.
  OSStatus (*readInput)(void *state, const CycleTimes &times, UInt32 frames, AudioBufferList *input);
  OSStatus (*writeOutput)(void *state, const CycleTimes &times, UInt32 frames, const AudioBufferList *output);
};

}  // namespace simaudio

#endif
