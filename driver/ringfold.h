// Shared declarations of the RingfoldAudio8 driver: its process-wide state,
// its entry points and the property tables the objects answer from.
//
// Threads: the audio server calls the entry points from several threads of its
// own, the IO entries and the zero time stamp from its real-time IO thread.
// gDriver.stateMutex is the one lock; the IO thread never takes it.
#ifndef RINGFOLD_DRIVER_RINGFOLD_H
#define RINGFOLD_DRIVER_RINGFOLD_H

#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach_time.h>
#include <pthread.h>

#include "clock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- Objects ---------------------------------------------------------------

// The plug-in is kAudioObjectPlugInObject (1); it owns the one device, which owns
// the two streams. Nothing is created or destroyed at run time.
constexpr AudioObjectID kDeviceObjectID = 2;
constexpr AudioObjectID kInputStreamObjectID = 3;
constexpr AudioObjectID kOutputStreamObjectID = 4;

// ---- Audio layout ------------------------------------------------------------

constexpr UInt32 kChannelCount = 8;
constexpr UInt32 kBytesPerFrame = kChannelCount * sizeof(Float32);  // 32
// The loopback ring holds 65,536 frames; a power of two, so a frame's slot is
// its sample time masked with kRingMask.
constexpr UInt64 kRingFrames = 65536;
constexpr UInt64 kRingMask = kRingFrames - 1;
constexpr size_t kRingSamples = kRingFrames * kChannelCount;   // 524,288 floats
constexpr size_t kRingBytes = kRingSamples * sizeof(Float32);  // 2,097,152 bytes
// The clock's period (kZeroTimeStampPeriod, clock.h) is one pass of the ring.
static_assert(kZeroTimeStampPeriod == kRingFrames);
constexpr UInt32 kSafetyOffset = 48;

// The nominal rates the device runs at, in the order every list reports them.
constexpr Float64 kRateTable[] = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};
constexpr UInt32 kRateCount = sizeof(kRateTable) / sizeof(kRateTable[0]);

bool IsTableRate(Float64 rate);

// Host clock ticks per frame at `rate` from the current host timebase; 0.0 when
// the timebase has a zero term, which the clock treats as "no clock".
// Any thread; does not block.
Float64 HostTicksPerFrame(Float64 rate);

// ---- Process-wide state ------------------------------------------------------
// One record, defined in entry.cpp. Each field says who writes it and under what.

struct DriverState {
  // The function table, in the order the interface declares its entries, and
  // the pointer whose address is the driver reference. Constant after load;
  // the host reads them from any thread.
  AudioServerPlugInDriverInterface interfaceTable;
  AudioServerPlugInDriverInterface *interfacePtr;
  // The one lock. Statically initialised, never destroyed; held only for short,
  // non-blocking work, never across a host call, never on the IO thread.
  pthread_mutex_t stateMutex;
  // COM reference count; any thread, lock-free.
  std::atomic<UInt32> refCount;
  // Saved by RF_Initialize before any other traffic; read-only afterwards.
  AudioServerPlugInHostRef host;
  // Nominal rate, always a rate-table value, and the host ticks per frame at
  // it (0.0 until RF_Initialize computes it). Written together under
  // stateMutex, and published with the clock below.
  Float64 sampleRate;
  Float64 hostTicksPerFrame;
  // The rate of the latest configuration-change request the host has not yet
  // performed or aborted; 0.0 when none is outstanding. Under stateMutex.
  Float64 requestedRate;
  // The loopback ring (kRingSamples floats); allocated by RF_Initialize before
  // any IO, then touched only by the IO thread and by RF_StartIO from idle,
  // when no IO cycle runs.
  Float32 *ring;
  // Outstanding RF_StartIO calls; under stateMutex.
  UInt32 ioIsRunning;
  // Host time of sample time 0 of the current timeline, and its seed, bumped
  // at each start from idle and at each change of the clock factor; under
  // stateMutex, and published with the clock.
  UInt64 anchorHostTime;
  UInt64 timelineSeed;
  // End (exclusive) of the span most recently prepared by a mix write. Stored
  // by RF_StartIO from idle, by a configuration change that starts a new
  // timeline (IO stopped) and by mix writes, read by the IO operations.
  std::atomic<UInt64> writeFrontier;
  // Each stream's kAudioStreamPropertyIsActive, as the host last set it (1 at
  // load): [0] the input stream, [1] the output stream. Any host thread,
  // lock-free; a set that changes it is announced through the host's
  // PropertiesChanged.
  std::atomic<UInt32> streamIsActive[2];
  // The latest anchor, seed and clock factor as one snapshot, which the zero
  // time stamp reads without a lock. Published under stateMutex by every
  // writer of those three fields.
  PublishedClock clock;
};

extern DriverState gDriver;

// Publishes anchor, seed and factor as they stand. Caller holds stateMutex.
void PublishClockLocked();

// ---- Entry points ------------------------------------------------------------
// All are reached through the interface table; none examines the driver
// reference, the client's process ID or the client information. Next to each
// definition: which thread calls it and what it may not do there.

HRESULT RF_QueryInterface(void *inDriver, REFIID inUUID, LPVOID *outInterface);
ULONG RF_AddRef(void *inDriver);
ULONG RF_Release(void *inDriver);
OSStatus RF_Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
OSStatus RF_CreateDevice(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                         const AudioServerPlugInClientInfo *inClientInfo, AudioObjectID *outDeviceObjectID);
OSStatus RF_DestroyDevice(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
OSStatus RF_AddDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            const AudioServerPlugInClientInfo *inClientInfo);
OSStatus RF_RemoveDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               const AudioServerPlugInClientInfo *inClientInfo);
OSStatus RF_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                             UInt64 inChangeAction, void *inChangeInfo);
OSStatus RF_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                           UInt64 inChangeAction, void *inChangeInfo);

Boolean RF_HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                       const AudioObjectPropertyAddress *inAddress);
OSStatus RF_IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                               const AudioObjectPropertyAddress *inAddress, Boolean *outIsSettable);
OSStatus RF_GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                                const AudioObjectPropertyAddress *inAddress, UInt32 inQualifierDataSize,
                                const void *inQualifierData, UInt32 *outDataSize);
OSStatus RF_GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                            const AudioObjectPropertyAddress *inAddress, UInt32 inQualifierDataSize,
                            const void *inQualifierData, UInt32 inDataSize, UInt32 *outDataSize, void *outData);
OSStatus RF_SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                            const AudioObjectPropertyAddress *inAddress, UInt32 inQualifierDataSize,
                            const void *inQualifierData, UInt32 inDataSize, const void *inData);

OSStatus RF_StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
OSStatus RF_StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
OSStatus RF_GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                             Float64 *outSampleTime, UInt64 *outHostTime, UInt64 *outSeed);
OSStatus RF_WillDoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                              UInt32 inOperationID, Boolean *outWillDo, Boolean *outWillDoInPlace);
OSStatus RF_BeginIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                             UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo *inIOCycleInfo);
OSStatus RF_DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                          AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                          UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo *inIOCycleInfo,
                          void *ioMainBuffer, void *ioSecondaryBuffer);
OSStatus RF_EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                           UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                           const AudioServerPlugInIOCycleInfo *inIOCycleInfo);

// The factory, the bundle's one exported symbol: CFPlugIn calls it on the
// server's loading thread. Never blocks.
extern "C" __attribute__((visibility("default"))) void *Ringfold_Create(CFAllocatorRef inAllocator,
                                                                        CFUUIDRef inRequestedTypeUUID);

// ---- Property tables -----------------------------------------------------------

// What one property query is about.
struct PropertyQuery {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  UInt32 qualifierSize;
  const void *qualifier;
};

// Values have one fixed size: a smaller buffer is refused. Lists are cut to the
// whole items that fit.
enum PropertyShape : UInt8 { kShapeValue, kShapeList };

// The largest answer any property gives: six available formats, 336 bytes.
constexpr UInt32 kLargestAnswer = 6 * sizeof(AudioStreamRangedDescription);

// One property of one object. HasProperty, IsPropertySettable,
// GetPropertyDataSize, GetPropertyData and SetPropertyData all answer from these
// rows, so they cannot disagree. A row names its members and leaves out those
// that keep their defaults: no item size, a fixed size, read-only.
struct PropertyRow {
  AudioObjectPropertySelector selector;
  PropertyShape shape;
  UInt32 size;          // what the size query answers; a value's smallest buffer
  UInt32 itemSize = 0;  // lists: the unit of truncation
  // Non-null where the size depends on the address (the device's stream lists).
  UInt32 (*sizeFor)(const PropertyQuery &query) = nullptr;
  // Writes the whole answer into `answer` (kLargestAnswer bytes, suitably
  // aligned) and its length into `answerSize`; a failure writes nothing.
  OSStatus (*read)(const PropertyQuery &query, void *answer, UInt32 *answerSize);
  // Null when the property cannot be set.
  OSStatus (*write)(const PropertyQuery &query, UInt32 dataSize, const void *data) = nullptr;
};

struct PropertyTable {
  const PropertyRow *rows;
  UInt32 count;
};

// Both streams answer from one table; its readers tell them apart by object ID.
extern const PropertyTable kStreamProperties;

// Stores `value` at the start of a property answer.
template <typename T>
inline void PutAnswer(void *answer, UInt32 *answerSize, const T &value) {
  static_assert(sizeof(T) <= kLargestAnswer);
  *static_cast<T *>(answer) = value;
  *answerSize = sizeof(T);
}

// Readers shared by every object: a constant 32-bit value, and the empty list.
template <UInt32 Value>
inline OSStatus ReadConstant(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  PutAnswer<UInt32>(answer, answerSize, Value);
  return 0;
}

inline OSStatus ReadNothing(const PropertyQuery &, void *, UInt32 *answerSize) {
  *answerSize = 0;
  return 0;
}

// A rate set's shared tail: validates the rate and, when it differs from the
// rate the device is headed for (the outstanding request's, else the current
// one), asks the host to perform the change. Host threads; takes
// gDriver.stateMutex briefly and calls the host only after unlocking.
OSStatus RequestRateChange(Float64 rate);

#endif
