// The plug-in's factory, its interface table, its process-wide state,
// initialisation and the configuration change that applies a new nominal rate.
#include "ringfold.h"

#include <cstdlib>

// ---- State -------------------------------------------------------------------
// Thread rules for each field are with its declaration in ringfold.h.

constinit DriverState gDriver = {
    .interfaceTable =
        {
            ._reserved = nullptr,
            .QueryInterface = RF_QueryInterface,
            .AddRef = RF_AddRef,
            .Release = RF_Release,
            .Initialize = RF_Initialize,
            .CreateDevice = RF_CreateDevice,
            .DestroyDevice = RF_DestroyDevice,
            .AddDeviceClient = RF_AddDeviceClient,
            .RemoveDeviceClient = RF_RemoveDeviceClient,
            .PerformDeviceConfigurationChange = RF_PerformDeviceConfigurationChange,
            .AbortDeviceConfigurationChange = RF_AbortDeviceConfigurationChange,
            .HasProperty = RF_HasProperty,
            .IsPropertySettable = RF_IsPropertySettable,
            .GetPropertyDataSize = RF_GetPropertyDataSize,
            .GetPropertyData = RF_GetPropertyData,
            .SetPropertyData = RF_SetPropertyData,
            .StartIO = RF_StartIO,
            .StopIO = RF_StopIO,
            .GetZeroTimeStamp = RF_GetZeroTimeStamp,
            .WillDoIOOperation = RF_WillDoIOOperation,
            .BeginIOOperation = RF_BeginIOOperation,
            .DoIOOperation = RF_DoIOOperation,
            .EndIOOperation = RF_EndIOOperation,
        },
    .interfacePtr = &gDriver.interfaceTable,
    .stateMutex = PTHREAD_MUTEX_INITIALIZER,
    .refCount = 0,
    .host = nullptr,
    .sampleRate = 48000.0,
    .hostTicksPerFrame = 0.0,
    .requestedRate = 0.0,
    .ring = nullptr,
    .ioIsRunning = 0,
    .anchorHostTime = 0,
    .timelineSeed = 1,
    .writeFrontier = 0,
    .streamIsActive = {1, 1},
    // Until the first publication the clock reads the initial anchor, seed and
    // factor from slot 0.
    .clock = {.publications = 0,
              .slots = {{.anchorHostTime = 0, .seed = 1, .hostTicksPerFrame = 0.0},
                        {.anchorHostTime = 0, .seed = 0, .hostTicksPerFrame = 0.0}},
              // An empty range: the first time stamp asked for fills it.
              .memo = {.sequence = 0, .publication = 0, .from = 0, .until = 0, .sampleTime = 0.0, .hostTime = 0}},
};

void PublishClockLocked() {
  PublishClock(gDriver.clock, ClockSnapshot{.anchorHostTime = gDriver.anchorHostTime,
                                            .seed = gDriver.timelineSeed,
                                            .hostTicksPerFrame = gDriver.hostTicksPerFrame});
}

// The storage key of the persisted nominal rate.
#define kSampleRateKey CFSTR("sampleRate")

// ---- Rates and clock factor ----------------------------------------------------

bool IsTableRate(Float64 rate) {
  for (Float64 known : kRateTable) {
    if (rate == known) {
      return true;
    }
  }
  return false;
}

Float64 HostTicksPerFrame(Float64 rate) {
  mach_timebase_info_data_t timebase = {0, 0};
  (void)mach_timebase_info(&timebase);
  // A zero term would make the factor zero or infinite; report "no clock"
  // instead, which the zero time stamp answers soundly.
  return TicksPerFrame(timebase.numer, timebase.denom, rate);
}

// ---- Factory and IUnknown ------------------------------------------------------

// CFPlugIn's loading thread, once. Never blocks; touches no state.
extern "C" void *Ringfold_Create(CFAllocatorRef /*inAllocator*/, CFUUIDRef inRequestedTypeUUID) {
  if (inRequestedTypeUUID != nullptr && CFEqual(inRequestedTypeUUID, kAudioServerPlugInTypeUUID)) {
    return &gDriver.interfacePtr;
  }
  return nullptr;
}

// Any host thread. Lock-free; allocates (the UUID object it compares), so never
// on the IO thread.
HRESULT RF_QueryInterface(void * /*inDriver*/, REFIID inUUID, LPVOID *outInterface) {
  if (outInterface == nullptr) {
    return E_POINTER;
  }
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, inUUID);
  if (requested == nullptr) {
    return E_FAIL;
  }
  const bool known = CFEqual(requested, IUnknownUUID) || CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID);
  CFRelease(requested);
  if (!known) {
    *outInterface = nullptr;
    return E_NOINTERFACE;
  }
  gDriver.refCount.fetch_add(1);
  *outInterface = &gDriver.interfacePtr;
  return S_OK;
}

// Any host thread. Lock-free, never blocks.
ULONG RF_AddRef(void * /*inDriver*/) {
  return gDriver.refCount.fetch_add(1) + 1;
}

// Any host thread. Lock-free, never blocks.
ULONG RF_Release(void * /*inDriver*/) {
  // A release at zero leaves zero. Reaching zero frees nothing: the driver
  // lives as long as the server.
  UInt32 count = gDriver.refCount.load();
  while (count > 0 && !gDriver.refCount.compare_exchange_weak(count, count - 1)) {
  }
  return count > 0 ? count - 1 : 0;
}

// ---- Lifecycle -----------------------------------------------------------------

// The host's set-up thread, once per load, before any other traffic. Calls the
// host's storage, so it never holds the lock while doing so.
OSStatus RF_Initialize(AudioServerPlugInDriverRef /*inDriver*/, AudioServerPlugInHostRef inHost) {
  gDriver.host = inHost;

  // The ring is the driver's one allocation; a repeated initialisation keeps it.
  if (gDriver.ring == nullptr) {
    gDriver.ring = static_cast<Float32 *>(calloc(kRingSamples, sizeof(Float32)));
  }
  if (gDriver.ring == nullptr) {
    return kAudioHardwareUnspecifiedError;
  }

  Float64 rate = 0.0;
  bool restored = false;
  if (inHost != nullptr) {
    CFPropertyListRef stored = nullptr;
    const OSStatus status = inHost->CopyFromStorage(inHost, kSampleRateKey, &stored);
    if (status == 0 && stored != nullptr) {
      if (CFGetTypeID(stored) == CFNumberGetTypeID()) {
        (void)CFNumberGetValue(static_cast<CFNumberRef>(stored), kCFNumberFloat64Type, &rate);
        restored = IsTableRate(rate);
      }
      CFRelease(stored);
    }
  }

  // Rate and factor are written under the lock, like every other writer of
  // them, so that the clock has one publisher at a time.
  pthread_mutex_lock(&gDriver.stateMutex);
  if (restored) {
    gDriver.sampleRate = rate;
  }
  gDriver.hostTicksPerFrame = HostTicksPerFrame(gDriver.sampleRate);
  PublishClockLocked();
  pthread_mutex_unlock(&gDriver.stateMutex);
  return 0;
}

// Any host thread. Do nothing; never block.
OSStatus RF_CreateDevice(AudioServerPlugInDriverRef /*inDriver*/, CFDictionaryRef /*inDescription*/,
                         const AudioServerPlugInClientInfo * /*inClientInfo*/, AudioObjectID * /*outDeviceObjectID*/) {
  // The device is fixed.
  return kAudioHardwareUnsupportedOperationError;
}

// Any host thread. Do nothing; never block.
OSStatus RF_DestroyDevice(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID /*inDeviceObjectID*/) {
  return kAudioHardwareUnsupportedOperationError;
}

// Any host thread. Do nothing; never block.
OSStatus RF_AddDeviceClient(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID /*inDeviceObjectID*/,
                            const AudioServerPlugInClientInfo * /*inClientInfo*/) {
  return 0;
}

// Any host thread. Do nothing; never block.
OSStatus RF_RemoveDeviceClient(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID /*inDeviceObjectID*/,
                               const AudioServerPlugInClientInfo * /*inClientInfo*/) {
  return 0;
}

// ---- Configuration change ------------------------------------------------------

// The host's configuration-change thread, after the driver asked for the
// change. Holds the lock only for the update; the storage write, a host call,
// comes after unlocking.
OSStatus RF_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID inDeviceObjectID,
                                             UInt64 inChangeAction, void * /*inChangeInfo*/) {
  if (inDeviceObjectID != kDeviceObjectID) {
    return kAudioHardwareBadObjectError;
  }
  // The action is the new rate in whole Hz, as the rate request sent it. The
  // table's rates are whole numbers far below 2^53, so an action converts to
  // one of them exactly when it equals it as an integer.
  Float64 rate = static_cast<Float64>(inChangeAction);
  if (!IsTableRate(rate)) {
    return kAudioHardwareIllegalOperationError;
  }

  // Rate and factor change together so a reader holding the lock sees a pair.
  // A new factor is a new timeline: sample times counted from the old anchor
  // at the new factor would jump, so the clock starts over from now under a
  // new seed, which tells the host to resynchronise. With IO stopped, as the
  // host stops it around a change, the frontier goes back to 0 too, so that
  // nothing mixed on the old timeline is read on the new one; while IO runs
  // (a host that did not stop it) the IO thread owns the frontier.
  // A performed request is no longer outstanding; a later one still is.
  pthread_mutex_lock(&gDriver.stateMutex);
  const Float64 factor = HostTicksPerFrame(rate);
  const bool newTimeline = factor != gDriver.hostTicksPerFrame;
  gDriver.sampleRate = rate;
  gDriver.hostTicksPerFrame = factor;
  if (gDriver.requestedRate == rate) {
    gDriver.requestedRate = 0.0;
  }
  if (newTimeline) {
    gDriver.anchorHostTime = mach_absolute_time();
    ++gDriver.timelineSeed;
    if (gDriver.ioIsRunning == 0) {
      gDriver.writeFrontier.store(0, std::memory_order_release);
    }
  }
  PublishClockLocked();
  pthread_mutex_unlock(&gDriver.stateMutex);

  // Persist after unlocking: a host call never runs under the lock. A failed
  // write leaves the new rate in effect, just not remembered.
  AudioServerPlugInHostRef host = gDriver.host;
  if (host != nullptr) {
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberFloat64Type, &rate);
    if (number != nullptr) {
      (void)host->WriteToStorage(host, kSampleRateKey, number);
      CFRelease(number);
    }
  }
  return 0;
}

// The host's configuration-change thread, when it will not perform a change the
// driver asked for. Holds the lock for one update; never blocks otherwise.
OSStatus RF_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID inDeviceObjectID,
                                           UInt64 inChangeAction, void * /*inChangeInfo*/) {
  // The aborted request is no longer outstanding: the next set compares with
  // the rate in force again. Any other action changes nothing.
  if (inDeviceObjectID == kDeviceObjectID) {
    pthread_mutex_lock(&gDriver.stateMutex);
    if (gDriver.requestedRate != 0.0 && static_cast<UInt64>(gDriver.requestedRate) == inChangeAction) {
      gDriver.requestedRate = 0.0;
    }
    pthread_mutex_unlock(&gDriver.stateMutex);
  }
  return 0;
}
