// The two stream objects: "Ringfold In" (3) and "Ringfold Out" (4), both eight
// interleaved 32-bit float channels at the device's nominal rate.
#include "ringfold.h"

#include <cstring>

namespace {

// The one format both streams carry, virtual and physical alike.
AudioStreamBasicDescription StreamFormat(Float64 rate) {
  AudioStreamBasicDescription format;
  std::memset(&format, 0, sizeof(format));
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = kBytesPerFrame;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = kBytesPerFrame;
  format.mChannelsPerFrame = kChannelCount;
  format.mBitsPerChannel = 32;
  return format;
}

bool IsInput(const PropertyQuery &query) {
  return query.object == kInputStreamObjectID;
}

OSStatus ReadStreamName(const PropertyQuery &query, void *answer, UInt32 *answerSize) {
  PutAnswer<CFStringRef>(answer, answerSize, IsInput(query) ? CFSTR("Ringfold In") : CFSTR("Ringfold Out"));
  return 0;
}

OSStatus ReadDirection(const PropertyQuery &query, void *answer, UInt32 *answerSize) {
  PutAnswer<UInt32>(answer, answerSize, IsInput(query) ? 1 : 0);
  return 0;
}

OSStatus ReadTerminalType(const PropertyQuery &query, void *answer, UInt32 *answerSize) {
  PutAnswer<UInt32>(answer, answerSize,
                    IsInput(query) ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker);
  return 0;
}

// The host deactivates a stream that no client uses and activates it again;
// the driver keeps what it was told and reports it back. IO does not depend on it.
std::atomic<UInt32> &IsActiveOf(const PropertyQuery &query) {
  return gDriver.streamIsActive[IsInput(query) ? 0 : 1];
}

OSStatus ReadIsActive(const PropertyQuery &query, void *answer, UInt32 *answerSize) {
  PutAnswer<UInt32>(answer, answerSize, IsActiveOf(query).load());
  return 0;
}

OSStatus WriteIsActive(const PropertyQuery &query, UInt32 dataSize, const void *data) {
  if (dataSize != sizeof(UInt32)) {
    return kAudioHardwareBadPropertySizeError;
  }
  UInt32 active = 0;
  std::memcpy(&active, data, sizeof(active));
  const UInt32 before = IsActiveOf(query).exchange(active);
  // A stream's state is no IO configuration of the device: the driver tells
  // the host itself, so that every listener of the stream hears of it.
  AudioServerPlugInHostRef host = gDriver.host;
  if (before != active && host != nullptr) {
    const AudioObjectPropertyAddress changed = {kAudioStreamPropertyIsActive, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    (void)host->PropertiesChanged(host, query.object, 1, &changed);
  }
  return 0;
}

OSStatus ReadFormat(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  pthread_mutex_lock(&gDriver.stateMutex);
  const AudioStreamBasicDescription format = StreamFormat(gDriver.sampleRate);
  pthread_mutex_unlock(&gDriver.stateMutex);
  PutAnswer<AudioStreamBasicDescription>(answer, answerSize, format);
  return 0;
}

// One entry per table rate; independent of the current rate, so no lock.
OSStatus ReadAvailableFormats(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  AudioStreamRangedDescription *formats = static_cast<AudioStreamRangedDescription *>(answer);
  for (UInt32 i = 0; i < kRateCount; ++i) {
    formats[i].mFormat = StreamFormat(kRateTable[i]);
    formats[i].mSampleRateRange.mMinimum = kRateTable[i];
    formats[i].mSampleRateRange.mMaximum = kRateTable[i];
  }
  *answerSize = kRateCount * sizeof(AudioStreamRangedDescription);
  return 0;
}

// A format set is a rate request in disguise: the shape must be ours (8
// channels of 32-bit float PCM); only its rate can change anything.
OSStatus WriteFormat(const PropertyQuery &, UInt32 dataSize, const void *data) {
  if (dataSize != sizeof(AudioStreamBasicDescription)) {
    return kAudioHardwareBadPropertySizeError;
  }
  AudioStreamBasicDescription format;
  std::memcpy(&format, data, sizeof(format));
  if (format.mFormatID != kAudioFormatLinearPCM || format.mChannelsPerFrame != kChannelCount ||
      format.mBitsPerChannel != 32 || (format.mFormatFlags & kAudioFormatFlagIsFloat) == 0) {
    return kAudioDeviceUnsupportedFormatError;
  }
  return RequestRateChange(format.mSampleRate);
}

constexpr UInt32 kFormatSize = sizeof(AudioStreamBasicDescription);
constexpr UInt32 kRangedFormatSize = sizeof(AudioStreamRangedDescription);
static_assert(kFormatSize == 40 && kRangedFormatSize == 56);

constexpr PropertyRow kStreamRows[] = {
    {.selector = kAudioObjectPropertyBaseClass,
     .shape = kShapeValue,
     .size = sizeof(AudioClassID),
     .read = ReadConstant<kAudioObjectClassID>},
    {.selector = kAudioObjectPropertyClass,
     .shape = kShapeValue,
     .size = sizeof(AudioClassID),
     .read = ReadConstant<kAudioStreamClassID>},
    {.selector = kAudioObjectPropertyOwner,
     .shape = kShapeValue,
     .size = sizeof(AudioObjectID),
     .read = ReadConstant<kDeviceObjectID>},
    {.selector = kAudioObjectPropertyName, .shape = kShapeValue, .size = sizeof(CFStringRef), .read = ReadStreamName},
    {.selector = kAudioObjectPropertyOwnedObjects,
     .shape = kShapeList,
     .size = 0,
     .itemSize = sizeof(AudioObjectID),
     .read = ReadNothing},
    {.selector = kAudioStreamPropertyIsActive,
     .shape = kShapeValue,
     .size = sizeof(UInt32),
     .read = ReadIsActive,
     .write = WriteIsActive},
    {.selector = kAudioStreamPropertyDirection, .shape = kShapeValue, .size = sizeof(UInt32), .read = ReadDirection},
    {.selector = kAudioStreamPropertyTerminalType,
     .shape = kShapeValue,
     .size = sizeof(UInt32),
     .read = ReadTerminalType},
    {.selector = kAudioStreamPropertyStartingChannel,
     .shape = kShapeValue,
     .size = sizeof(UInt32),
     .read = ReadConstant<1>},
    {.selector = kAudioStreamPropertyLatency, .shape = kShapeValue, .size = sizeof(UInt32), .read = ReadConstant<0>},
    {.selector = kAudioStreamPropertyVirtualFormat,
     .shape = kShapeValue,
     .size = kFormatSize,
     .read = ReadFormat,
     .write = WriteFormat},
    {.selector = kAudioStreamPropertyPhysicalFormat,
     .shape = kShapeValue,
     .size = kFormatSize,
     .read = ReadFormat,
     .write = WriteFormat},
    {.selector = kAudioStreamPropertyAvailableVirtualFormats,
     .shape = kShapeList,
     .size = kRateCount * kRangedFormatSize,
     .itemSize = kRangedFormatSize,
     .read = ReadAvailableFormats},
    {.selector = kAudioStreamPropertyAvailablePhysicalFormats,
     .shape = kShapeList,
     .size = kRateCount * kRangedFormatSize,
     .itemSize = kRangedFormatSize,
     .read = ReadAvailableFormats},
};

}  // namespace

const PropertyTable kStreamProperties = {.rows = kStreamRows, .count = sizeof(kStreamRows) / sizeof(kStreamRows[0])};
