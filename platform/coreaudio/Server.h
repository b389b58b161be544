// How the units of the simulated audio server reach one another. Internal to
// the stand-in. Nothing here is called with the model mutex held unless it
// says so.
#ifndef RINGFOLD_SIMAUDIO_SERVER_H
#define RINGFOLD_SIMAUDIO_SERVER_H

#include "Backend.h"
#include "Model.h"
#include "ServerFile.h"

#include <string>
#include <vector>

namespace simaudio {

// ---- Listeners.cpp ----
// Calls every listener registered for the object and a matching address.
// Takes the listener table's lock only to copy the matching entries.
void notifyPropertyChanged(AudioObjectID object, const AudioObjectPropertyAddress &address);

// ---- PlugInHost.cpp ----
// Loads the bundles of the configured plug-in folder, once per process: the
// first system file that names a folder decides. Calls plug-in code; the
// caller holds no lock.
void loadPlugIns(const ServerConfig &config, const std::string &systemPath);
// Gives the loaded plug-ins' devices and streams records of the model (with
// object IDs of the server's own): each "plugIn" entry of the file takes that
// plug-in's next device; devices no entry names follow the file's devices.
// Caller holds the model mutex; calls no plug-in code.
void attachPlugInDevices(System &system);
// Server ID of a hosted object from the plug-in's ID; 0 when unknown.
AudioObjectID serverIDOf(void *backendState, AudioObjectID plugInID);
extern const DeviceBackend kPlugInBackend;

// ---- FileDevice.cpp ----
// Gives every file device its backend (signal, recording). Caller holds the model mutex.
void attachFileDevices(System &system);
extern const DeviceBackend kFileBackend;

// ---- AggregateDevice.cpp ----
struct Aggregate;        // Aggregates.h
struct AggregateLayout;
// Gives an aggregate device (one with a composition) its backend over the
// present members' backends, which must be attached already. Caller holds
// the model mutex; calls no backend.
void attachAggregate(System &system, Device &device);
void attachAggregates(System &system);
// What each output channel of `member` plays of the aggregate's channels
// (from 0; -1: nothing): stacked, the member's output channel map; side by
// side, its slice. Empty when `member` is not a present member. Caller holds
// the model mutex.
std::vector<SInt32> memberOutputRoute(System &system, const Aggregate &aggregate, const AggregateLayout &layout,
                                      AudioObjectID member);
extern const DeviceBackend kAggregateBackend;

// ---- Hardware.cpp ----
// The loaded system under the model mutex (Simulator.h's withSystem).

// ---- IOProcs.cpp ----
// A running device's IO thread uses the new buffer frame size from its next cycle.
void ioBufferFrameSizeChanged(void *backendState, UInt32 frames);
// Stops and forgets every IOProc of a device that goes away (an aggregate
// destroyed while it runs), which stops its IO. No lock held; not from the
// device's own IO thread.
void destroyAllIOProcs(void *backendState);

}  // namespace simaudio

#endif
