// The IO engine: the device clock (zero time stamps every 65,536 frames of the
// host tick clock) and the loopback ring that hands back on the input whatever
// was mixed into the output for the same sample time.
#include "ringfold.h"

#include <cmath>
#include <cstring>

namespace {

constexpr UInt64 kLargestCount = ~UInt64{0};
// 2^64: the first double that no unsigned 64-bit integer can hold.
constexpr Float64 kCountLimit = 18446744073709551616.0;

// Truncates a non-negative time or tick count to an unsigned 64-bit integer.
// NaN and values at or below 0 give 0; values of 2^64 and beyond give the
// largest count, where a plain conversion would be undefined.
UInt64 ToCount(Float64 value) {
  if (!(value > 0.0)) {
    return 0;
  }
  if (value >= kCountLimit) {
    return kLargestCount;
  }
  return static_cast<UInt64>(value);
}

UInt64 Smaller(UInt64 a, UInt64 b) { return a < b ? a : b; }
UInt64 Larger(UInt64 a, UInt64 b) { return a > b ? a : b; }

// Silences `count` frames (at most one ring length) from sample time `first`,
// wrapping from slot 65535 to slot 0.
void ClearFrames(UInt64 first, UInt64 count) {
  const UInt64 slot = first & kRingMask;
  const UInt64 head = Smaller(count, kRingFrames - slot);
  std::memset(gRing + slot * kChannelCount, 0, head * kBytesPerFrame);
  if (count > head) {
    std::memset(gRing, 0, (count - head) * kBytesPerFrame);
  }
}

// Mixes `frames` frames starting at sample time `start` into the ring.
void WriteMix(UInt64 start, UInt32 frames, const Float32 *buffer) {
  // Keep start + frames within 64 bits; such sample times lie millions of
  // years ahead of any real timeline.
  if (start > kLargestCount - frames) {
    start = kLargestCount - frames;
  }
  const UInt64 end = start + frames;
  UInt64 frontier = gWriteFrontier.load();
  if (end > frontier) {
    // Everything from the old frontier to the end of this write starts from
    // silence, including a gap the output time jumped over, which would
    // otherwise replay audio from an earlier pass of the ring. Only the last
    // ring length can ever be read again, so no more than that is cleared.
    const UInt64 clearFrom = Larger(frontier, end - Smaller(end, kRingFrames));
    ClearFrames(clearFrom, end - clearFrom);
    gWriteFrontier.exchange(end);
    frontier = end;
  }
  // Frames more than one ring length behind the frontier share their slots
  // with newer frames; mixing them in would corrupt audio still to be read.
  const UInt64 first = Larger(start, frontier - Smaller(frontier, kRingFrames));
  for (UInt64 time = first; time < end; ++time) {
    Float32 *slot = gRing + (time & kRingMask) * kChannelCount;
    const Float32 *source = buffer + (time - start) * kChannelCount;
    for (UInt32 channel = 0; channel < kChannelCount; ++channel) {
      slot[channel] += source[channel];
    }
  }
}

// Fills `frames` frames from sample time `start`: what the ring holds for the
// ring length before the frontier, silence for everything else.
void ReadInput(UInt64 start, UInt32 frames, Float32 *buffer) {
  const UInt64 frontier = gWriteFrontier.load();
  UInt64 available = 0;
  if (start < frontier && frontier - start <= kRingFrames) {
    available = Smaller(frontier - start, frames);
  }
  if (available > 0) {
    const UInt64 slot = start & kRingMask;
    const UInt64 head = Smaller(available, kRingFrames - slot);
    std::memcpy(buffer, gRing + slot * kChannelCount, head * kBytesPerFrame);
    if (available > head) {
      std::memcpy(buffer + head * kChannelCount, gRing, (available - head) * kBytesPerFrame);
    }
  }
  std::memset(buffer + available * kChannelCount, 0, (frames - available) * kBytesPerFrame);
}

}  // namespace

// ---- Clock ---------------------------------------------------------------------

OSStatus RF_StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                    UInt32 inClientID) {
  (void)inDriver;
  (void)inClientID;
  if (inDeviceObjectID != kDeviceObjectID) {
    return kAudioHardwareBadObjectError;
  }
  OSStatus status = 0;
  pthread_mutex_lock(&gStateMutex);
  if (gIOIsRunning == ~UInt32{0}) {
    status = kAudioHardwareIllegalOperationError;
  } else {
    if (gIOIsRunning == 0) {
      // A start from idle begins a new timeline; no IO cycle runs now, so the
      // ring may be cleared here.
      gAnchorHostTime = mach_absolute_time();
      ++gTimelineSeed;
      gWriteFrontier.exchange(0);
      if (gRing != nullptr) {
        std::memset(gRing, 0, kRingBytes);
      }
    }
    ++gIOIsRunning;
  }
  pthread_mutex_unlock(&gStateMutex);
  return status;
}

OSStatus RF_StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                   UInt32 inClientID) {
  (void)inDriver;
  (void)inClientID;
  if (inDeviceObjectID != kDeviceObjectID) {
    return kAudioHardwareBadObjectError;
  }
  // Stopping keeps the timeline, ring and frontier until the next start from idle.
  OSStatus status = 0;
  pthread_mutex_lock(&gStateMutex);
  if (gIOIsRunning == 0) {
    status = kAudioHardwareIllegalOperationError;
  } else {
    --gIOIsRunning;
  }
  pthread_mutex_unlock(&gStateMutex);
  return status;
}

OSStatus RF_GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             UInt32 inClientID, Float64 *outSampleTime, UInt64 *outHostTime,
                             UInt64 *outSeed) {
  (void)inDriver;
  (void)inClientID;
  if (inDeviceObjectID != kDeviceObjectID) {
    return kAudioHardwareBadObjectError;
  }
  if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  pthread_mutex_lock(&gStateMutex);
  const Float64 period = gHostTicksPerFrame * static_cast<Float64>(kZeroTimeStampPeriod);
  const UInt64 anchor = gAnchorHostTime;
  const UInt64 seed = gTimelineSeed;
  // Without a clock factor (never initialised, or no usable timebase) there is
  // no period to count: the timeline stays at its anchor.
  Float64 sampleTime = 0.0;
  UInt64 hostTime = anchor;
  if (period > 0.0 && std::isfinite(period)) {
    const Float64 elapsed = static_cast<Float64>(mach_absolute_time() - anchor);
    const UInt64 periods = ToCount(elapsed / period);
    const Float64 wholePeriods = static_cast<Float64>(periods);
    sampleTime = static_cast<Float64>(kZeroTimeStampPeriod) * wholePeriods;
    // Unsigned addition wraps like the host clock itself.
    hostTime = anchor + ToCount(wholePeriods * period);
  }
  pthread_mutex_unlock(&gStateMutex);
  *outSampleTime = sampleTime;
  *outHostTime = hostTime;
  *outSeed = seed;
  return 0;
}

// ---- IO operations ---------------------------------------------------------------

OSStatus RF_WillDoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              UInt32 inClientID, UInt32 inOperationID, Boolean *outWillDo,
                              Boolean *outWillDoInPlace) {
  (void)inDriver;
  (void)inClientID;
  if (inDeviceObjectID != kDeviceObjectID) {
    return kAudioHardwareBadObjectError;
  }
  if (outWillDo != nullptr) {
    *outWillDo = inOperationID == kAudioServerPlugInIOOperationReadInput ||
                 inOperationID == kAudioServerPlugInIOOperationWriteMix;
  }
  if (outWillDoInPlace != nullptr) {
    *outWillDoInPlace = true;
  }
  return 0;
}

OSStatus RF_BeginIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo *inIOCycleInfo) {
  (void)inDriver;
  (void)inDeviceObjectID;
  (void)inClientID;
  (void)inOperationID;
  (void)inIOBufferFrameSize;
  (void)inIOCycleInfo;
  return 0;
}

OSStatus RF_DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                          AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                          UInt32 inIOBufferFrameSize,
                          const AudioServerPlugInIOCycleInfo *inIOCycleInfo, void *ioMainBuffer,
                          void *ioSecondaryBuffer) {
  (void)inDriver;
  (void)inStreamObjectID;
  (void)inClientID;
  (void)ioSecondaryBuffer;
  if (inDeviceObjectID != kDeviceObjectID || inIOCycleInfo == nullptr || ioMainBuffer == nullptr ||
      gRing == nullptr) {
    return kAudioHardwareBadObjectError;
  }
  if (inOperationID == kAudioServerPlugInIOOperationWriteMix) {
    WriteMix(ToCount(inIOCycleInfo->mOutputTime.mSampleTime), inIOBufferFrameSize,
             static_cast<const Float32 *>(ioMainBuffer));
  } else if (inOperationID == kAudioServerPlugInIOOperationReadInput) {
    ReadInput(ToCount(inIOCycleInfo->mInputTime.mSampleTime), inIOBufferFrameSize,
              static_cast<Float32 *>(ioMainBuffer));
  }
  return 0;
}

OSStatus RF_EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                           UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                           const AudioServerPlugInIOCycleInfo *inIOCycleInfo) {
  (void)inDriver;
  (void)inDeviceObjectID;
  (void)inClientID;
  (void)inOperationID;
  (void)inIOBufferFrameSize;
  (void)inIOCycleInfo;
  return 0;
}
