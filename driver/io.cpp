// The IO engine: the device clock (zero time stamps every 65,536 frames of the
// host tick clock) and the loopback ring that hands back on the input whatever
// was mixed into the output for the same sample time.
#include "ringfold.h"

#include <cstring>

namespace {

constexpr UInt64 kLargestCount = ~UInt64{0};

UInt64 Smaller(UInt64 a, UInt64 b) {
  return a < b ? a : b;
}
UInt64 Larger(UInt64 a, UInt64 b) {
  return a > b ? a : b;
}

// The ring and a client's buffer are separate blocks of memory, never
// overlapping: told so (restrict), the compiler vectorises these loops.
void StoreSamples(Float32 *__restrict to, const Float32 *__restrict from, size_t count) {
  // Adding +0.0 gives exactly what clearing the slot and adding the sample
  // gave: -0.0 still becomes +0.0. It costs nothing here, where the loop waits
  // on memory, not on the adder.
  for (size_t i = 0; i < count; ++i) {
    to[i] = from[i] + 0.0f;
  }
}

void AddSamples(Float32 *__restrict to, const Float32 *__restrict from, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    to[i] += from[i];
  }
}

// Calls run(slot, offset, frames) for the frames [first, first + count) (at
// least one, at most one ring length) as at most two contiguous runs of ring
// slots, split where the ring wraps from slot 65535 to slot 0: `slot` is the
// run's first ring sample, `offset` the run's first frame counted from `first`.
template <typename Run>
inline void ForEachRun(Float32 *ring, UInt64 first, UInt64 count, Run run) {
  const UInt64 slot = first & kRingMask;
  const UInt64 head = Smaller(count, kRingFrames - slot);
  run(ring + slot * kChannelCount, UInt64{0}, head);
  if (count > head) {
    run(ring, head, count - head);
  }
}

// Mixes `frames` frames starting at sample time `start` into the ring.
//
// Three runs of sample times, in order, each possibly empty:
//   add:   frames of this write before the old frontier, already prepared in
//          this pass of the ring: the buffer is added to what they hold;
//   clear: frames from the old frontier up to the start of this write, which
//          the output time jumped over: silenced, or they would replay audio
//          from an earlier pass of the ring;
//   store: frames of this write beyond the old frontier, exposed for the
//          first time: the buffer is stored, one pass instead of a clear and
//          an add.
// Only the last ring length before the new frontier can ever be read again,
// so nothing older is touched: frames more than a ring length behind share
// their slots with newer frames.
void WriteMix(Float32 *ring, UInt64 start, UInt32 frames, const Float32 *buffer) {
  // Keep start + frames within 64 bits; such sample times lie millions of
  // years ahead of any real timeline.
  if (start > kLargestCount - frames) {
    start = kLargestCount - frames;
  }
  const UInt64 end = start + frames;
  const UInt64 frontier = gDriver.writeFrontier.load(std::memory_order_acquire);
  const UInt64 newFrontier = Larger(frontier, end);
  const UInt64 oldest = newFrontier - Smaller(newFrontier, kRingFrames);
  const UInt64 first = Larger(start, oldest);

  const UInt64 addEnd = Smaller(end, Larger(first, frontier));
  if (addEnd > first) {
    ForEachRun(ring, first, addEnd - first, [&](Float32 *slot, UInt64 offset, UInt64 count) {
      AddSamples(slot, buffer + (first - start + offset) * kChannelCount, count * kChannelCount);
    });
  }
  const UInt64 clearFrom = Larger(frontier, oldest);
  if (first > clearFrom) {
    ForEachRun(ring, clearFrom, first - clearFrom,
               [](Float32 *slot, UInt64, UInt64 count) { std::memset(slot, 0, count * kBytesPerFrame); });
  }
  const UInt64 storeFrom = Larger(first, frontier);
  if (end > storeFrom) {
    ForEachRun(ring, storeFrom, end - storeFrom, [&](Float32 *slot, UInt64 offset, UInt64 count) {
      StoreSamples(slot, buffer + (storeFrom - start + offset) * kChannelCount, count * kChannelCount);
    });
  }
  if (end > frontier) {
    gDriver.writeFrontier.store(end, std::memory_order_release);
  }
}

// Fills `frames` frames from sample time `start`: what the ring holds for the
// ring length before the frontier, silence for everything else.
void ReadInput(const Float32 *ring, UInt64 start, UInt32 frames, Float32 *buffer) {
  const UInt64 frontier = gDriver.writeFrontier.load(std::memory_order_acquire);
  UInt64 available = 0;
  if (start < frontier && frontier - start <= kRingFrames) {
    available = Smaller(frontier - start, frames);
  }
  if (available > 0) {
    const UInt64 slot = start & kRingMask;
    const UInt64 head = Smaller(available, kRingFrames - slot);
    std::memcpy(buffer, ring + slot * kChannelCount, head * kBytesPerFrame);
    if (available > head) {
      std::memcpy(buffer + head * kChannelCount, ring, (available - head) * kBytesPerFrame);
    }
  }
  if (frames > available) {
    std::memset(buffer + available * kChannelCount, 0, (frames - available) * kBytesPerFrame);
  }
}

}  // namespace

// ---- Clock ---------------------------------------------------------------------

// Any host thread (the server's, when a client starts IO); never the IO
// thread. Holds the lock for its whole work, which includes clearing the ring
// on a start from idle; never calls the host.
OSStatus RF_StartIO(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID inDeviceObjectID, UInt32 /*inClientID*/) {
  if (inDeviceObjectID != kDeviceObjectID) {
    return kAudioHardwareBadObjectError;
  }
  OSStatus status = 0;
  pthread_mutex_lock(&gDriver.stateMutex);
  if (gDriver.ioIsRunning == ~UInt32{0}) {
    status = kAudioHardwareIllegalOperationError;
  } else {
    if (gDriver.ioIsRunning == 0) {
      // A start from idle begins a new timeline; no IO cycle runs now, so the
      // ring may be cleared here.
      gDriver.anchorHostTime = mach_absolute_time();
      ++gDriver.timelineSeed;
      PublishClockLocked();
      gDriver.writeFrontier.store(0, std::memory_order_release);
      if (gDriver.ring != nullptr) {
        std::memset(gDriver.ring, 0, kRingBytes);
      }
    }
    ++gDriver.ioIsRunning;
  }
  pthread_mutex_unlock(&gDriver.stateMutex);
  return status;
}

// Any host thread; never the IO thread. Holds the lock briefly; never calls
// the host.
OSStatus RF_StopIO(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID inDeviceObjectID, UInt32 /*inClientID*/) {
  if (inDeviceObjectID != kDeviceObjectID) {
    return kAudioHardwareBadObjectError;
  }
  // Stopping keeps the timeline, ring and frontier until the next start from idle.
  OSStatus status = 0;
  pthread_mutex_lock(&gDriver.stateMutex);
  if (gDriver.ioIsRunning == 0) {
    status = kAudioHardwareIllegalOperationError;
  } else {
    --gDriver.ioIsRunning;
  }
  pthread_mutex_unlock(&gDriver.stateMutex);
  return status;
}

// The real-time IO thread, once per cycle (other host threads may ask too).
// May not lock, allocate, block or call the host: it reads the published
// clock, which never waits for a writer, and the host clock.
OSStatus RF_GetZeroTimeStamp(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID inDeviceObjectID,
                             UInt32 /*inClientID*/, Float64 *outSampleTime, UInt64 *outHostTime, UInt64 *outSeed) {
  if (inDeviceObjectID != kDeviceObjectID) {
    return kAudioHardwareBadObjectError;
  }
  if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  const ZeroTimeStamp stamp = ReadZeroTimeStamp(gDriver.clock, [] { return mach_absolute_time(); });
  *outSampleTime = stamp.sampleTime;
  *outHostTime = stamp.hostTime;
  *outSeed = stamp.seed;
  return 0;
}

// ---- IO operations ---------------------------------------------------------------

// A host thread, while IO starts: the host asks once per operation which of
// them the device performs. It is not called during the IO cycle. Lock-free,
// never blocks; the answers are constants.
OSStatus RF_WillDoIOOperation(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID inDeviceObjectID,
                              UInt32 /*inClientID*/, UInt32 inOperationID, Boolean *outWillDo,
                              Boolean *outWillDoInPlace) {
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

// The real-time IO thread. Does nothing; may not lock, allocate, block or call
// the host.
OSStatus RF_BeginIOOperation(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID /*inDeviceObjectID*/,
                             UInt32 /*inClientID*/, UInt32 /*inOperationID*/, UInt32 /*inIOBufferFrameSize*/,
                             const AudioServerPlugInIOCycleInfo * /*inIOCycleInfo*/) {
  return 0;
}

// The real-time IO thread. May not lock, allocate, block or call the host: it
// moves frames between the server's buffer and the ring allocated at set-up.
OSStatus RF_DoIOOperation(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID inDeviceObjectID,
                          AudioObjectID /*inStreamObjectID*/, UInt32 /*inClientID*/, UInt32 inOperationID,
                          UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo *inIOCycleInfo,
                          void *ioMainBuffer, void * /*ioSecondaryBuffer*/) {
  Float32 *ring = gDriver.ring;
  if (inDeviceObjectID != kDeviceObjectID || inIOCycleInfo == nullptr || ioMainBuffer == nullptr || ring == nullptr) {
    return kAudioHardwareBadObjectError;
  }
  if (inOperationID == kAudioServerPlugInIOOperationWriteMix) {
    WriteMix(ring, ToCount(inIOCycleInfo->mOutputTime.mSampleTime), inIOBufferFrameSize,
             static_cast<const Float32 *>(ioMainBuffer));
  } else if (inOperationID == kAudioServerPlugInIOOperationReadInput) {
    ReadInput(ring, ToCount(inIOCycleInfo->mInputTime.mSampleTime), inIOBufferFrameSize,
              static_cast<Float32 *>(ioMainBuffer));
  }
  return 0;
}

// The real-time IO thread. Does nothing; may not lock, allocate, block or call
// the host.
OSStatus RF_EndIOOperation(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID /*inDeviceObjectID*/,
                           UInt32 /*inClientID*/, UInt32 /*inOperationID*/, UInt32 /*inIOBufferFrameSize*/,
                           const AudioServerPlugInIOCycleInfo * /*inIOCycleInfo*/) {
  return 0;
}
