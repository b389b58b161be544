// A plug-in of the server's tests: one device (ID 2) with a 2-channel input
// stream (3) and a 2-channel output stream (4) that counts every call the
// server makes into it while the calling thread holds a mutex. The count is
// read back as the device's property 'lock' (which counts itself too). The
// lock tracking lives in the test executable (realtime_probe.cpp), which this
// module resolves when the server loads it.
#include <CoreAudio/AudioServerPlugIn.h>
#include <mach/mach_time.h>

#include <atomic>
#include <cstring>

namespace drivertest {
long LocksHeldByThisThread();
}

namespace {

// These IDs must agree with answer(): the plug-in's device list holds only kDevice, and the
// device's stream list holds kIn and kOut.
constexpr AudioObjectID kDevice = 2, kIn = 3, kOut = 4;
constexpr AudioObjectPropertySelector kLockCount = 'lock';
// The status the host answered to the last WriteToStorage.
constexpr AudioObjectPropertySelector kWriteStatus = 'wsst';

// Incremented by enter() when LocksHeldByThisThread() returns non-zero; answer() reports it under
// kLockCount as a long of sizeof(long) bytes.
std::atomic<long> gCallsUnderALock{0};
std::atomic<long> gCalls{0};
// Starts at 48000. perform() stores the change's action here, so an action carries a rate in whole
// Hz. The nominal rate and both stream formats are read from it.
std::atomic<Float64> gRate{48000.0};
// Stays 0 until perform() runs with a host set, and then holds what WriteToStorage returned; it is
// read back through kWriteStatus.
std::atomic<OSStatus> gWriteStatus{0};
// Set to mach_absolute_time() by each successful startIO and reported as the zero timestamp's host
// time.
std::atomic<UInt64> gAnchor{0};
// A change to this rate leaves the device unable to start again.
constexpr UInt64 kBreakingRate = 11025;
// Set by perform() when the action equals kBreakingRate and never cleared, so every later startIO
// fails.
std::atomic<bool> gStartFails{false};
// Set by initialize(). perform() checks it, but setData() and startIO() call through it directly,
// so Initialize has to run before them.
AudioServerPlugInHostRef gHost = nullptr;

// Every counted entry point calls this before doing its own work, so a GetPropertyData call that
// reads kLockCount is already included in the value it returns.
void enter() {
  gCalls++;
  if (drivertest::LocksHeldByThisThread() != 0) gCallsUnderALock++;
}

// Hands back the same object for any interface ID.
HRESULT queryInterface(void *self, REFIID, LPVOID *out) {
  enter();
  *out = self;
  return S_OK;
}
// Both reference counts are fixed at 1 because the interface is a static object with no lifetime
// to manage.
ULONG addRef(void *) {
  return 1;
}
ULONG release(void *) {
  return 1;
}

OSStatus initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
  enter();
  gHost = host;
  return 0;
}
// The device set is fixed, so creating and destroying devices is refused.
OSStatus createDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo *,
                      AudioObjectID *) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus destroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
  return kAudioHardwareUnsupportedOperationError;
}
// The same function serves both AddDeviceClient and RemoveDeviceClient.
OSStatus client(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo *) {
  return 0;
}
// The action is the new rate. For example, setData with 44100.0 requests a change with action
// 44100, the host calls back here, and gRate becomes 44100.0, which is then stored under "rate".
OSStatus perform(AudioServerPlugInDriverRef, AudioObjectID, UInt64 action, void *) {
  enter();
  gRate = static_cast<Float64>(action);
  if (action == kBreakingRate) gStartFails = true;
  if (gHost) {
    Float64 rate = gRate;
    // The rate is copied out of the atomic first because CFNumberCreate needs an address. The
    // number is released once WriteToStorage has returned.
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberFloat64Type, &rate);
    gWriteStatus = gHost->WriteToStorage(gHost, CFSTR("rate"), n);
    CFRelease(n);
  }
  return 0;
}
// Nothing changes before perform(), so an abort has nothing to undo.
OSStatus abortChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void *) {
  return 0;
}

// The property answers: {size, bytes} of an object's property, or false.
bool answer(AudioObjectID object, const AudioObjectPropertyAddress *a, unsigned char *out, UInt32 &size) {
  // When out is null, only size is set. This lets the same answer() serve existence, size and data
  // queries.
  auto put = [&](const void *v, UInt32 n) {
    if (out) std::memcpy(out, v, n);
    size = n;
    return true;
  };
  auto u32 = [&](UInt32 v) { return put(&v, 4); };
  // The string is retained only when it is really handed out, and the caller owns that reference.
  // A size query retains nothing.
  auto str = [&](CFStringRef s) {
    CFStringRef r = out ? static_cast<CFStringRef>(CFRetain(s)) : s;
    return put(&r, sizeof r);
  };
  const bool input = a->mScope == kAudioObjectPropertyScopeInput, output = a->mScope == kAudioObjectPropertyScopeOutput;
  if (object == kAudioObjectPlugInObject && a->mSelector == kAudioPlugInPropertyDeviceList) return u32(kDevice);
  if (object == kDevice) {
    switch (a->mSelector) {
      case kAudioObjectPropertyClass:
        return u32(kAudioDeviceClassID);
      case kAudioDevicePropertyDeviceUID:
        return str(CFSTR("probe"));
      case kAudioObjectPropertyName:
        return str(CFSTR("Probe"));
      case kAudioDevicePropertyTransportType:
        return u32(kAudioDeviceTransportTypeVirtual);
      case kAudioDevicePropertySafetyOffset:
        return u32(16);
      case kAudioDevicePropertyNominalSampleRate: {
        Float64 r = gRate;
        return put(&r, 8);
      }
      // Each range is a single point, so exactly two discrete rates are offered.
      case kAudioDevicePropertyAvailableNominalSampleRates: {
        AudioValueRange r[2] = {{44100, 44100}, {48000, 48000}};
        return put(r, sizeof r);
      }
      // Input scope gives only stream 3 and output scope only stream 4, 4 bytes each. Any other
      // scope gives both IDs in 8 bytes.
      case kAudioDevicePropertyStreams: {
        AudioObjectID ids[2] = {kIn, kOut};
        if (input) return u32(kIn);
        if (output) return u32(kOut);
        return put(ids, sizeof ids);
      }
      case kLockCount: {
        long n = gCallsUnderALock;
        return put(&n, sizeof n);
      }
      case kWriteStatus: {
        OSStatus st = gWriteStatus;
        return put(&st, sizeof st);
      }
    }
  }
  // Both streams share one format that follows gRate. Each frame is 2 channels of 4-byte floats, 8
  // bytes, with one frame per packet.
  if ((object == kIn || object == kOut) && a->mSelector == kAudioStreamPropertyVirtualFormat) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = gRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 32;
    f.mBytesPerFrame = f.mBytesPerPacket = 8;
    f.mFramesPerPacket = 1;
    return put(&f, sizeof f);
  }
  // Callers turn false into kAudioHardwareUnknownPropertyError.
  return false;
}

Boolean hasProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress *a) {
  enter();
  UInt32 size = 0;
  return answer(object, a, nullptr, size);
}
// Only the device's nominal rate is settable, which matches what setData() accepts.
OSStatus isSettable(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress *a,
                    Boolean *out) {
  enter();
  *out = object == kDevice && a->mSelector == kAudioDevicePropertyNominalSampleRate;
  return 0;
}
OSStatus getSize(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress *a, UInt32,
                 const void *, UInt32 *out) {
  enter();
  // answer() writes the size straight into *out.
  return answer(object, a, nullptr, *out) ? 0 : static_cast<OSStatus>(kAudioHardwareUnknownPropertyError);
}
OSStatus getData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress *a, UInt32,
                 const void *, UInt32 room, UInt32 *outSize, void *out) {
  enter();
  UInt32 size = 0;
  // The size is computed first so that a buffer that is too small is rejected before anything is
  // written into out.
  if (!answer(object, a, nullptr, size)) return kAudioHardwareUnknownPropertyError;
  if (room < size) return kAudioHardwareBadPropertySizeError;
  // This second pass copies the data and sets *outSize.
  answer(object, a, static_cast<unsigned char *>(out), *outSize);
  return 0;
}
OSStatus setData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress *a, UInt32,
                 const void *, UInt32 size, const void *data) {
  enter();
  // Exactly 8 bytes are accepted, the size of one Float64.
  if (object != kDevice || a->mSelector != kAudioDevicePropertyNominalSampleRate || size != 8)
    return kAudioHardwareUnknownPropertyError;
  Float64 rate;
  std::memcpy(&rate, data, 8);
  // The rate is not applied here: the host later calls perform() with it. Converting to UInt64
  // drops any fraction, so 44100.5 becomes 44100.
  return gHost->RequestDeviceConfigurationChange(gHost, kDevice, static_cast<UInt64>(rate), nullptr);
}
// A start away from 32 kHz asks for a configuration change of its own (to
// 32 kHz), outside any property set, as a device that reconfigures when its
// IO starts would.
OSStatus startIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32) {
  enter();
  // A failing start returns before gAnchor is touched, so the previous anchor stays in place.
  if (gStartFails) return kAudioHardwareIllegalOperationError;
  gAnchor = mach_absolute_time();
  // An exact comparison works because a change performed with action 32000 stores exactly 32000.0,
  // so the next start requests nothing.
  if (gRate == 32000.0) return 0;
  return gHost->RequestDeviceConfigurationChange(gHost, kDevice, 32000, nullptr);
}
OSStatus stopIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32) {
  enter();
  return 0;
}
// Sample time 0 and seed 1 are constant, so the timestamp only moves when startIO sets a new
// anchor.
OSStatus zeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, UInt32, Float64 *sample, UInt64 *host, UInt64 *seed) {
  enter();
  *sample = 0;
  *host = gAnchor;
  *seed = 1;
  return 0;
}
// Only input reads and output mixes are taken, both in place.
OSStatus willDo(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 op, Boolean *willDo, Boolean *inPlace) {
  enter();
  *willDo = op == kAudioServerPlugInIOOperationReadInput || op == kAudioServerPlugInIOOperationWriteMix;
  *inPlace = true;
  return 0;
}
// The same function serves both BeginIOOperation and EndIOOperation.
OSStatus beginEnd(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                  const AudioServerPlugInIOCycleInfo *) {
  enter();
  return 0;
}
// No samples are moved, so the buffers are left exactly as the host passed them.
OSStatus doIO(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, UInt32, UInt32, UInt32,
              const AudioServerPlugInIOCycleInfo *, void *, void *) {
  enter();
  return 0;
}

AudioServerPlugInDriverInterface gInterface = {
    ._reserved = nullptr,
    .QueryInterface = queryInterface,
    .AddRef = addRef,
    .Release = release,
    .Initialize = initialize,
    .CreateDevice = createDevice,
    .DestroyDevice = destroyDevice,
    .AddDeviceClient = client,
    .RemoveDeviceClient = client,
    .PerformDeviceConfigurationChange = perform,
    .AbortDeviceConfigurationChange = abortChange,
    .HasProperty = hasProperty,
    .IsPropertySettable = isSettable,
    .GetPropertyDataSize = getSize,
    .GetPropertyData = getData,
    .SetPropertyData = setData,
    .StartIO = startIO,
    .StopIO = stopIO,
    .GetZeroTimeStamp = zeroTimeStamp,
    .WillDoIOOperation = willDo,
    .BeginIOOperation = beginEnd,
    .DoIOOperation = doIO,
    .EndIOOperation = beginEnd,
};
// The host works with a pointer to a pointer to the interface, so the factory returns the address
// of this pointer.
AudioServerPlugInDriverInterface *gInterfacePointer = &gInterface;

}  // namespace

// The allocator and type UUID are ignored, and every call returns the same driver reference.
extern "C" __attribute__((visibility("default"))) void *ProbeAudio_Create(CFAllocatorRef, CFUUIDRef) {
  return &gInterfacePointer;
}
