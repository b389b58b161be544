// The plug-in's factory, its interface table, its process-wide state,
// initialisation and the configuration change that applies a new nominal rate.
#include "ringfold.h"

#include <cstdlib>

// ---- State -------------------------------------------------------------------
// Thread rules for each field are with its declaration in ringfold.h.

pthread_mutex_t gStateMutex = PTHREAD_MUTEX_INITIALIZER;
UInt32 gRefCount = 0;
AudioServerPlugInHostRef gHost = nullptr;
Float64 gSampleRate = 48000.0;
Float64 gHostTicksPerFrame = 0.0;
Float32 *gRing = nullptr;
UInt32 gIOIsRunning = 0;
UInt64 gAnchorHostTime = 0;
UInt64 gTimelineSeed = 1;
std::atomic<UInt64> gWriteFrontier{0};

// The function table, in the order the interface declares its entries.
// Constant after load; read by the host from any thread.
static AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    RF_QueryInterface,
    RF_AddRef,
    RF_Release,
    RF_Initialize,
    RF_CreateDevice,
    RF_DestroyDevice,
    RF_AddDeviceClient,
    RF_RemoveDeviceClient,
    RF_PerformDeviceConfigurationChange,
    RF_AbortDeviceConfigurationChange,
    RF_HasProperty,
    RF_IsPropertySettable,
    RF_GetPropertyDataSize,
    RF_GetPropertyData,
    RF_SetPropertyData,
    RF_StartIO,
    RF_StopIO,
    RF_GetZeroTimeStamp,
    RF_WillDoIOOperation,
    RF_BeginIOOperation,
    RF_DoIOOperation,
    RF_EndIOOperation,
};

// The address of this pointer is the driver reference handed to the host.
static AudioServerPlugInDriverInterface *gInterfacePtr = &gInterface;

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
  if (timebase.numer == 0 || timebase.denom == 0) {
    return 0.0;
  }
  return static_cast<Float64>(timebase.denom) * 1e9 / static_cast<Float64>(timebase.numer) / rate;
}

// ---- Factory and IUnknown ------------------------------------------------------

extern "C" void *Ringfold_Create(CFAllocatorRef inAllocator, CFUUIDRef inRequestedTypeUUID) {
  (void)inAllocator;
  if (inRequestedTypeUUID != nullptr && CFEqual(inRequestedTypeUUID, kAudioServerPlugInTypeUUID)) {
    return &gInterfacePtr;
  }
  return nullptr;
}

HRESULT RF_QueryInterface(void *inDriver, REFIID inUUID, LPVOID *outInterface) {
  (void)inDriver;
  if (outInterface == nullptr) {
    return E_POINTER;
  }
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, inUUID);
  if (requested == nullptr) {
    return E_FAIL;
  }
  const bool known = CFEqual(requested, IUnknownUUID) ||
                     CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID);
  CFRelease(requested);
  if (!known) {
    *outInterface = nullptr;
    return E_NOINTERFACE;
  }
  pthread_mutex_lock(&gStateMutex);
  ++gRefCount;
  pthread_mutex_unlock(&gStateMutex);
  *outInterface = &gInterfacePtr;
  return S_OK;
}

ULONG RF_AddRef(void *inDriver) {
  (void)inDriver;
  pthread_mutex_lock(&gStateMutex);
  const ULONG count = ++gRefCount;
  pthread_mutex_unlock(&gStateMutex);
  return count;
}

ULONG RF_Release(void *inDriver) {
  (void)inDriver;
  // Reaching zero frees nothing: the driver lives as long as the server.
  pthread_mutex_lock(&gStateMutex);
  if (gRefCount > 0) {
    --gRefCount;
  }
  const ULONG count = gRefCount;
  pthread_mutex_unlock(&gStateMutex);
  return count;
}

// ---- Lifecycle -----------------------------------------------------------------

OSStatus RF_Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost) {
  (void)inDriver;
  gHost = inHost;

  // The ring is the driver's one allocation; a repeated initialisation keeps it.
  if (gRing == nullptr) {
    gRing = static_cast<Float32 *>(calloc(kRingSamples, sizeof(Float32)));
  }
  if (gRing == nullptr) {
    return kAudioHardwareUnspecifiedError;
  }

  if (inHost != nullptr) {
    CFPropertyListRef stored = nullptr;
    const OSStatus status = inHost->CopyFromStorage(inHost, kSampleRateKey, &stored);
    if (status == 0 && stored != nullptr) {
      if (CFGetTypeID(stored) == CFNumberGetTypeID()) {
        Float64 rate = 0.0;
        (void)CFNumberGetValue(static_cast<CFNumberRef>(stored), kCFNumberFloat64Type, &rate);
        if (IsTableRate(rate)) {
          gSampleRate = rate;
        }
      }
      CFRelease(stored);
    }
  }

  gHostTicksPerFrame = HostTicksPerFrame(gSampleRate);
  return 0;
}

OSStatus RF_CreateDevice(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                         const AudioServerPlugInClientInfo *inClientInfo,
                         AudioObjectID *outDeviceObjectID) {
  (void)inDriver;
  (void)inDescription;
  (void)inClientInfo;
  (void)outDeviceObjectID;
  // The device is fixed.
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus RF_DestroyDevice(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID) {
  (void)inDriver;
  (void)inDeviceObjectID;
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus RF_AddDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            const AudioServerPlugInClientInfo *inClientInfo) {
  (void)inDriver;
  (void)inDeviceObjectID;
  (void)inClientInfo;
  return 0;
}

OSStatus RF_RemoveDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               const AudioServerPlugInClientInfo *inClientInfo) {
  (void)inDriver;
  (void)inDeviceObjectID;
  (void)inClientInfo;
  return 0;
}

// ---- Configuration change ------------------------------------------------------

OSStatus RF_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                             AudioObjectID inDeviceObjectID,
                                             UInt64 inChangeAction, void *inChangeInfo) {
  (void)inDriver;
  (void)inChangeInfo;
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
  // The anchor stays: the next start from idle begins a new timeline.
  pthread_mutex_lock(&gStateMutex);
  gSampleRate = rate;
  gHostTicksPerFrame = HostTicksPerFrame(rate);
  pthread_mutex_unlock(&gStateMutex);

  // Persist after unlocking: a host call never runs under the lock. A failed
  // write leaves the new rate in effect, just not remembered.
  if (gHost != nullptr) {
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberFloat64Type, &rate);
    if (number != nullptr) {
      (void)gHost->WriteToStorage(gHost, kSampleRateKey, number);
      CFRelease(number);
    }
  }
  return 0;
}

OSStatus RF_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                           AudioObjectID inDeviceObjectID,
                                           UInt64 inChangeAction, void *inChangeInfo) {
  (void)inDriver;
  (void)inDeviceObjectID;
  (void)inChangeAction;
  (void)inChangeInfo;
  return 0;
}
