// The object tree and the property service: the plug-in's and the device's
// property tables and the five property entries that answer from them.
#include "ringfold.h"

#include <cstring>

// The device UID is the bundle's identifier, so the icon lookup finds the bundle.
#define kDeviceUID CFSTR("com.kovrane.ringfold.8ch")
#define kDeviceName CFSTR("Ringfold Audio 8ch")
#define kManufacturer CFSTR("Kovrane Ltd")
#define kModelUID CFSTR("RingfoldAudio8")
// kIconResource is the resource name ReadIcon looks up inside the bundle whose identifier is
// kDeviceUID.
#define kIconResource CFSTR("Ringfold.icns")

namespace {

// ---- Readers shared by several objects --------------------------------------------

OSStatus ReadDeviceOnly(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  // Answers a one-item list holding the only device; the plug-in's owned objects and device list
  // and the device's related devices all share it, so each names just this device.
  PutAnswer<AudioObjectID>(answer, answerSize, kDeviceObjectID);
  return 0;
}

// Shared by the plug-in and device tables, so both objects report the same manufacturer string.
OSStatus ReadManufacturer(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  PutAnswer<CFStringRef>(answer, answerSize, kManufacturer);
  return 0;
}

// ---- Plug-in object -----------------------------------------------------------------

OSStatus ReadTranslateUID(const PropertyQuery &query, void *answer, UInt32 *answerSize) {
  // The answer stays kAudioObjectUnknown unless the qualifier is exactly one non-null CFStringRef
  // equal to the device UID; a wrong-sized or missing qualifier, or any other UID, is answered as
  // the unknown object with status 0, not as an error.
  AudioObjectID device = kAudioObjectUnknown;
  if (query.qualifierSize == sizeof(CFStringRef) && query.qualifier != nullptr) {
    CFStringRef uid = nullptr;
    // The qualifier holds the string reference itself; memcpy reads it without assuming the host's
    // buffer is pointer-aligned.
    std::memcpy(&uid, query.qualifier, sizeof(uid));
    if (uid != nullptr && CFEqual(uid, kDeviceUID)) {
      device = kDeviceObjectID;
    }
  }
  PutAnswer<AudioObjectID>(answer, answerSize, device);
  return 0;
}

OSStatus ReadResourceBundle(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  PutAnswer<CFStringRef>(answer, answerSize, CFSTR(""));
  return 0;
}

// No plug-in row has a writer, so RF_IsPropertySettable reports every plug-in property as not
// settable and RF_SetPropertyData refuses them all. FindProperty returns the first row with a
// matching selector, so a duplicated selector would leave the later row unreachable.
constexpr PropertyRow kPlugInRows[] = {
    {.selector = kAudioObjectPropertyBaseClass,
     .shape = kShapeValue,
     .size = sizeof(AudioClassID),
     .read = ReadConstant<kAudioObjectClassID>},
    {.selector = kAudioObjectPropertyClass,
     .shape = kShapeValue,
     .size = sizeof(AudioClassID),
     .read = ReadConstant<kAudioPlugInClassID>},
    {.selector = kAudioObjectPropertyOwner,
     .shape = kShapeValue,
     .size = sizeof(AudioObjectID),
     .read = ReadConstant<kAudioObjectUnknown>},
    {.selector = kAudioObjectPropertyManufacturer,
     .shape = kShapeValue,
     .size = sizeof(CFStringRef),
     .read = ReadManufacturer},
    {.selector = kAudioObjectPropertyOwnedObjects,
     .shape = kShapeList,
     .size = sizeof(AudioObjectID),
     .itemSize = sizeof(AudioObjectID),
     .read = ReadDeviceOnly},
    {.selector = kAudioPlugInPropertyDeviceList,
     .shape = kShapeList,
     .size = sizeof(AudioObjectID),
     .itemSize = sizeof(AudioObjectID),
     .read = ReadDeviceOnly},
    {.selector = kAudioPlugInPropertyTranslateUIDToDevice,
     .shape = kShapeValue,
     .size = sizeof(AudioObjectID),
     .read = ReadTranslateUID},
    {.selector = kAudioPlugInPropertyResourceBundle,
     .shape = kShapeValue,
     .size = sizeof(CFStringRef),
     .read = ReadResourceBundle},
};

// ---- Device object ------------------------------------------------------------------

OSStatus ReadDeviceName(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  PutAnswer<CFStringRef>(answer, answerSize, kDeviceName);
  return 0;
}

OSStatus ReadDeviceUID(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  PutAnswer<CFStringRef>(answer, answerSize, kDeviceUID);
  return 0;
}

OSStatus ReadModelUID(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  PutAnswer<CFStringRef>(answer, answerSize, kModelUID);
  return 0;
}

// The device's streams as seen from the address's scope.
OSStatus ReadStreamsInScope(const PropertyQuery &query, void *answer, UInt32 *answerSize) {
  // Writes straight into the kLargestAnswer-byte scratch buffer of RF_GetPropertyData, which two
  // IDs cannot overrun; trimming to the host's buffer happens there, afterwards.
  AudioObjectID *ids = static_cast<AudioObjectID *>(answer);
  UInt32 count = 0;
  // Example: global scope gives input then output, 8 bytes; input or output scope gives that one
  // stream, 4 bytes; any other scope gives an empty list of size 0.
  switch (query.address.mScope) {
    case kAudioObjectPropertyScopeGlobal:
      ids[count++] = kInputStreamObjectID;
      ids[count++] = kOutputStreamObjectID;
      break;
    case kAudioObjectPropertyScopeInput:
      ids[count++] = kInputStreamObjectID;
      break;
    case kAudioObjectPropertyScopeOutput:
      ids[count++] = kOutputStreamObjectID;
      break;
    default:
      break;
  }
  *answerSize = count * sizeof(AudioObjectID);
  return 0;
}

// The size of that list, for the size query: the host sizes its buffer from it.
UInt32 StreamListSize(const PropertyQuery &query) {
  // Must agree with ReadStreamsInScope case by case, or the buffer the host sizes from this answer
  // and the list actually returned would differ in length.
  switch (query.address.mScope) {
    case kAudioObjectPropertyScopeGlobal:
      return 2 * sizeof(AudioObjectID);
    case kAudioObjectPropertyScopeInput:
    case kAudioObjectPropertyScopeOutput:
      return sizeof(AudioObjectID);
    default:
      return 0;
  }
}

OSStatus ReadIsRunning(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  pthread_mutex_lock(&gDriver.stateMutex);
  // The mutex pairs this read with RF_StartIO and RF_StopIO, which change the counter under the
  // same lock; the counter counts starts, so any nonzero count reports running as 1.
  const UInt32 running = gDriver.ioIsRunning != 0 ? 1 : 0;
  pthread_mutex_unlock(&gDriver.stateMutex);
  PutAnswer<UInt32>(answer, answerSize, running);
  return 0;
}

OSStatus ReadNominalRate(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  // Read under stateMutex, the same lock RequestRateChange holds while it reads the rate.
  pthread_mutex_lock(&gDriver.stateMutex);
  const Float64 rate = gDriver.sampleRate;
  pthread_mutex_unlock(&gDriver.stateMutex);
  PutAnswer<Float64>(answer, answerSize, rate);
  return 0;
}

OSStatus WriteNominalRate(const PropertyQuery &, UInt32 dataSize, const void *data) {
  // Only an exact eight-byte Float64 is accepted; memcpy then copies it out of a host buffer that
  // may not be aligned for a double.
  if (dataSize != sizeof(Float64)) {
    return kAudioHardwareBadPropertySizeError;
  }
  Float64 rate = 0.0;
  std::memcpy(&rate, data, sizeof(rate));
  // The new rate is not applied here: RequestRateChange checks it against the table and forwards
  // it to the host.
  return RequestRateChange(rate);
}

OSStatus ReadAvailableRates(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  AudioValueRange *ranges = static_cast<AudioValueRange *>(answer);
  // Each table rate becomes a range whose minimum and maximum are equal, so the host is offered
  // discrete rates only, never a span between them.
  for (UInt32 i = 0; i < kRateCount; ++i) {
    ranges[i].mMinimum = kRateTable[i];
    ranges[i].mMaximum = kRateTable[i];
  }
  *answerSize = kRateCount * sizeof(AudioValueRange);
  return 0;
}

OSStatus ReadIcon(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  // If the bundle cannot be found by this identifier, or the icon resource is missing, the
  // property reads as unknown rather than answering a null URL.
  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(kDeviceUID);
  if (bundle == nullptr) {
    return kAudioHardwareUnknownPropertyError;
  }
  // The bundle reference comes from a Get call and is not released here; only the URL from the
  // Copy call carries a reference that is passed on.
  CFURLRef icon = CFBundleCopyResourceURL(bundle, kIconResource, nullptr, nullptr);
  if (icon == nullptr) {
    return kAudioHardwareUnknownPropertyError;
  }
  // The caller owns the new URL.
  PutAnswer<CFURLRef>(answer, answerSize, icon);
  return 0;
}

// Two channel numbers, left and right.
constexpr UInt32 kStereoPairSize = 2 * sizeof(UInt32);

OSStatus ReadStereoPair(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  UInt32 *channels = static_cast<UInt32 *>(answer);
  // Channels are numbered from 1, so the first two of the eight channels form the stereo pair.
  channels[0] = 1;
  channels[1] = 2;
  *answerSize = kStereoPairSize;
  return 0;
}

// An AudioChannelLayout that describes its eight channels one by one: a
// 12-byte header and eight 20-byte descriptions.
constexpr UInt32 kChannelLayoutSize = static_cast<UInt32>(offsetof(AudioChannelLayout, mChannelDescriptions) +
                                                          kChannelCount * sizeof(AudioChannelDescription));
// 12 + 8 × 20 = 172 bytes; the asserts stop the build if a change to kChannelCount or the header
// would outgrow the answer buffer of RF_GetPropertyData.
static_assert(kChannelLayoutSize == 172);
static_assert(kChannelLayoutSize <= kLargestAnswer);

OSStatus ReadChannelLayout(const PropertyQuery &, void *answer, UInt32 *answerSize) {
  // Clearing all 172 bytes first leaves every description field except the label at zero, so no
  // leftover bytes of the stack buffer reach the host.
  std::memset(answer, 0, kChannelLayoutSize);
  AudioChannelLayout *layout = static_cast<AudioChannelLayout *>(answer);
  layout->mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
  layout->mChannelBitmap = 0;
  layout->mNumberChannelDescriptions = kChannelCount;
  // The descriptions run past the declared one-element array; address them
  // from the header so no array bound is crossed.
  AudioChannelDescription *descriptions = reinterpret_cast<AudioChannelDescription *>(
      static_cast<unsigned char *>(answer) + offsetof(AudioChannelLayout, mChannelDescriptions));
  for (UInt32 n = 0; n < kChannelCount; ++n) {
    // Labels run Discrete_0 through Discrete_7 for n = 0 to 7, one per channel in channel order.
    descriptions[n].mChannelLabel = kAudioChannelLabel_Discrete_0 + n;
  }
  *answerSize = kChannelLayoutSize;
  return 0;
}

// Only the nominal sample rate row carries a writer. The two stream-list rows give sizeFor, so
// their size follows the scope and their fixed size of two IDs is not used; the control list
// reports size 0 and reads nothing.
constexpr PropertyRow kDeviceRows[] = {
    {.selector = kAudioObjectPropertyBaseClass,
     .shape = kShapeValue,
     .size = sizeof(AudioClassID),
     .read = ReadConstant<kAudioObjectClassID>},
    {.selector = kAudioObjectPropertyClass,
     .shape = kShapeValue,
     .size = sizeof(AudioClassID),
     .read = ReadConstant<kAudioDeviceClassID>},
    {.selector = kAudioObjectPropertyOwner,
     .shape = kShapeValue,
     .size = sizeof(AudioObjectID),
     .read = ReadConstant<kAudioObjectPlugInObject>},
    {.selector = kAudioObjectPropertyName, .shape = kShapeValue, .size = sizeof(CFStringRef), .read = ReadDeviceName},
    {.selector = kAudioObjectPropertyManufacturer,
     .shape = kShapeValue,
     .size = sizeof(CFStringRef),
     .read = ReadManufacturer},
    {.selector = kAudioObjectPropertyElementName,
     .shape = kShapeValue,
     .size = sizeof(CFStringRef),
     .read = ReadDeviceName},
    {.selector = kAudioObjectPropertyOwnedObjects,
     .shape = kShapeList,
     .size = 2 * sizeof(AudioObjectID),
     .itemSize = sizeof(AudioObjectID),
     .sizeFor = StreamListSize,
     .read = ReadStreamsInScope},
    {.selector = kAudioObjectPropertyControlList,
     .shape = kShapeList,
     .size = 0,
     .itemSize = sizeof(AudioObjectID),
     .read = ReadNothing},
    {.selector = kAudioDevicePropertyDeviceUID,
     .shape = kShapeValue,
     .size = sizeof(CFStringRef),
     .read = ReadDeviceUID},
    {.selector = kAudioDevicePropertyModelUID, .shape = kShapeValue, .size = sizeof(CFStringRef), .read = ReadModelUID},
    {.selector = kAudioDevicePropertyTransportType,
     .shape = kShapeValue,
     .size = sizeof(UInt32),
     .read = ReadConstant<kAudioDeviceTransportTypeVirtual>},
    {.selector = kAudioDevicePropertyRelatedDevices,
     .shape = kShapeList,
     .size = sizeof(AudioObjectID),
     .itemSize = sizeof(AudioObjectID),
     .read = ReadDeviceOnly},
    {.selector = kAudioDevicePropertyClockDomain,
     .shape = kShapeValue,
     .size = sizeof(UInt32),
     .read = ReadConstant<0>},
    {.selector = kAudioDevicePropertyDeviceIsAlive,
     .shape = kShapeValue,
     .size = sizeof(UInt32),
     .read = ReadConstant<1>},
    {.selector = kAudioDevicePropertyDeviceIsRunning,
     .shape = kShapeValue,
     .size = sizeof(UInt32),
     .read = ReadIsRunning},
    {.selector = kAudioDevicePropertyDeviceCanBeDefaultDevice,
     .shape = kShapeValue,
     .size = sizeof(UInt32),
     .read = ReadConstant<1>},
    {.selector = kAudioDevicePropertyDeviceCanBeDefaultSystemDevice,
     .shape = kShapeValue,
     .size = sizeof(UInt32),
     .read = ReadConstant<1>},
    {.selector = kAudioDevicePropertyLatency, .shape = kShapeValue, .size = sizeof(UInt32), .read = ReadConstant<0>},
    {.selector = kAudioDevicePropertyStreams,
     .shape = kShapeList,
     .size = 2 * sizeof(AudioObjectID),
     .itemSize = sizeof(AudioObjectID),
     .sizeFor = StreamListSize,
     .read = ReadStreamsInScope},
    {.selector = kAudioDevicePropertySafetyOffset,
     .shape = kShapeValue,
     .size = sizeof(UInt32),
     .read = ReadConstant<kSafetyOffset>},
    {.selector = kAudioDevicePropertyNominalSampleRate,
     .shape = kShapeValue,
     .size = sizeof(Float64),
     .read = ReadNominalRate,
     .write = WriteNominalRate},
    {.selector = kAudioDevicePropertyAvailableNominalSampleRates,
     .shape = kShapeList,
     .size = kRateCount * sizeof(AudioValueRange),
     .itemSize = sizeof(AudioValueRange),
     .read = ReadAvailableRates},
    {.selector = kAudioDevicePropertyIsHidden, .shape = kShapeValue, .size = sizeof(UInt32), .read = ReadConstant<0>},
    {.selector = kAudioDevicePropertyZeroTimeStampPeriod,
     .shape = kShapeValue,
     .size = sizeof(UInt32),
     .read = ReadConstant<kZeroTimeStampPeriod>},
    {.selector = kAudioDevicePropertyIcon, .shape = kShapeValue, .size = sizeof(CFURLRef), .read = ReadIcon},
    {.selector = kAudioDevicePropertyPreferredChannelsForStereo,
     .shape = kShapeValue,
     .size = kStereoPairSize,
     .read = ReadStereoPair},
    {.selector = kAudioDevicePropertyPreferredChannelLayout,
     .shape = kShapeValue,
     .size = kChannelLayoutSize,
     .read = ReadChannelLayout},
};

// Counts come from the arrays themselves, so adding or removing a row needs no separate count
// update.
constexpr PropertyTable kPlugInProperties = {.rows = kPlugInRows,
                                             .count = sizeof(kPlugInRows) / sizeof(kPlugInRows[0])};
constexpr PropertyTable kDeviceProperties = {.rows = kDeviceRows,
                                             .count = sizeof(kDeviceRows) / sizeof(kDeviceRows[0])};

// ---- Lookup -----------------------------------------------------------------------

const PropertyRow *FindProperty(AudioObjectID object, const AudioObjectPropertyAddress *address) {
  // A null address or an unknown object yields nullptr, which every entry point reports as a
  // missing or unknown property.
  if (address == nullptr) {
    return nullptr;
  }
  const PropertyTable *table = nullptr;
  switch (object) {
    case kAudioObjectPlugInObject:
      table = &kPlugInProperties;
      break;
    case kDeviceObjectID:
      table = &kDeviceProperties;
      break;
    // Both stream objects share kStreamProperties; its readers can tell them apart only through
    // the object ID carried in the query.
    case kInputStreamObjectID:
    case kOutputStreamObjectID:
      table = &kStreamProperties;
      break;
    default:
      return nullptr;
  }
  // Rows match on the selector alone: scope and element never select a row, so readers that depend
  // on scope, like the stream lists, read it from the query.
  for (UInt32 i = 0; i < table->count; ++i) {
    if (table->rows[i].selector == address->mSelector) {
      return &table->rows[i];
    }
  }
  return nullptr;
}

PropertyQuery MakeQuery(AudioObjectID object, const AudioObjectPropertyAddress *address, UInt32 qualifierSize,
                        const void *qualifier) {
  // The address is copied by value, so readers and sizeFor never hold the host's pointer; callers
  // reach this only after FindProperty has rejected a null address.
  return PropertyQuery{.object = object, .address = *address, .qualifierSize = qualifierSize, .qualifier = qualifier};
}

}  // namespace

// ---- Rate requests ----------------------------------------------------------------

OSStatus RequestRateChange(Float64 rate) {
  // A rate missing from the table is refused with an error; everything past this check returns 0.
  if (!IsTableRate(rate)) {
    return kAudioHardwareIllegalOperationError;
  }
  AudioServerPlugInHostRef host = gDriver.host;
  // With no host reference there is no one to ask, so the set succeeds and changes nothing.
  if (host == nullptr) {
    return 0;
  }
  // Compare with where the device is headed: while a request is outstanding
  // the rate in force is about to change, so sets A, B, A before the host
  // performs anything must ask for A again.
  pthread_mutex_lock(&gDriver.stateMutex);
  const Float64 earlier = gDriver.requestedRate;
  // A requestedRate of 0.0 means no request is outstanding. Example: sampleRate 48000 and nothing
  // requested; setting 44100 records it and asks; setting 48000 before the host acts compares with
  // 44100, so it asks again instead of being dropped as unchanged.
  const Float64 target = earlier != 0.0 ? earlier : gDriver.sampleRate;
  const bool ask = rate != target;
  if (ask) {
    gDriver.requestedRate = rate;
  }
  pthread_mutex_unlock(&gDriver.stateMutex);
  if (!ask) {
    return 0;
  }
  // The rate changes only when the host performs the change. A refused request
  // is not outstanding; the set still succeeds.
  const OSStatus status =
      host->RequestDeviceConfigurationChange(host, kDeviceObjectID, static_cast<UInt64>(rate), nullptr);
  if (status != 0) {
    pthread_mutex_lock(&gDriver.stateMutex);
    // Restores the earlier request only if no later set replaced it while the lock was released; a
    // newer outstanding request is left alone.
    if (gDriver.requestedRate == rate) {
      gDriver.requestedRate = earlier;
    }
    pthread_mutex_unlock(&gDriver.stateMutex);
  }
  return 0;
}

// ---- Entry points -----------------------------------------------------------------

// The property entries run on any host thread, concurrently with each other
// and with the IO thread, which never calls them.

// Any host thread. Lock-free, never blocks.
Boolean RF_HasProperty(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID inObjectID, pid_t /*inClientProcessID*/,
                       const AudioObjectPropertyAddress *inAddress) {
  // Presence is decided by object and selector alone, with scope and element ignored.
  return FindProperty(inObjectID, inAddress) != nullptr;
}

// Any host thread. Lock-free, never blocks.
OSStatus RF_IsPropertySettable(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID inObjectID,
                               pid_t /*inClientProcessID*/, const AudioObjectPropertyAddress *inAddress,
                               Boolean *outIsSettable) {
  if (inAddress == nullptr || outIsSettable == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  const PropertyRow *row = FindProperty(inObjectID, inAddress);
  if (row == nullptr) {
    return kAudioHardwareUnknownPropertyError;
  }
  *outIsSettable = row->write != nullptr;
  return 0;
}

// Any host thread. Lock-free, never blocks.
OSStatus RF_GetPropertyDataSize(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID inObjectID,
                                pid_t /*inClientProcessID*/, const AudioObjectPropertyAddress *inAddress,
                                UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 *outDataSize) {
  if (inAddress == nullptr || outDataSize == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  const PropertyRow *row = FindProperty(inObjectID, inAddress);
  if (row == nullptr) {
    return kAudioHardwareUnknownPropertyError;
  }
  const PropertyQuery query = MakeQuery(inObjectID, inAddress, inQualifierDataSize, inQualifierData);
  *outDataSize = row->sizeFor != nullptr ? row->sizeFor(query) : row->size;
  return 0;
}

// Any host thread. May take the lock for one read ('goin', 'nsrt', the formats)
// and allocate (the icon's URL); never calls the host.
OSStatus RF_GetPropertyData(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID inObjectID,
                            pid_t /*inClientProcessID*/, const AudioObjectPropertyAddress *inAddress,
                            UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 inDataSize,
                            UInt32 *outDataSize, void *outData) {
  if (inAddress == nullptr || outDataSize == nullptr || outData == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  const PropertyRow *row = FindProperty(inObjectID, inAddress);
  if (row == nullptr) {
    return kAudioHardwareUnknownPropertyError;
  }
  // A value must fit whole; check before reading so nothing is made (the
  // icon's URL) that could not be handed over.
  if (row->shape == kShapeValue && inDataSize < row->size) {
    return kAudioHardwareBadPropertySizeError;
  }
  const PropertyQuery query = MakeQuery(inObjectID, inAddress, inQualifierDataSize, inQualifierData);
  // The 16-byte alignment lets readers store Float64 values, pointers and AudioValueRange structs
  // straight into the scratch buffer; each reader's answer must fit kLargestAnswer.
  alignas(16) unsigned char answer[kLargestAnswer];
  UInt32 answerSize = 0;
  // Readers set answerSize themselves; a reader that fails returns its status and nothing is
  // copied.
  const OSStatus status = row->read(query, answer, &answerSize);
  if (status != 0) {
    return status;
  }
  UInt32 written = answerSize;
  if (row->shape == kShapeList) {
    // Whole items only, as many as fit.
    const UInt32 fits = inDataSize / row->itemSize * row->itemSize;
    written = fits < answerSize ? fits : answerSize;
  }
  if (written > 0) {
    std::memcpy(outData, answer, written);
  }
  *outDataSize = written;
  return 0;
}

// Any host thread. May take the lock for one read of the rate; calls the host
// (the rate request) only after unlocking.
OSStatus RF_SetPropertyData(AudioServerPlugInDriverRef /*inDriver*/, AudioObjectID inObjectID,
                            pid_t /*inClientProcessID*/, const AudioObjectPropertyAddress *inAddress,
                            UInt32 inQualifierDataSize, const void *inQualifierData, UInt32 inDataSize,
                            const void *inData) {
  // The qualifier is passed through unchecked; writers that need it must check its size
  // themselves.
  if (inAddress == nullptr || inData == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  const PropertyRow *row = FindProperty(inObjectID, inAddress);
  if (row == nullptr) {
    return kAudioHardwareUnknownPropertyError;
  }
  if (row->write == nullptr) {
    // A known property without a writer is reported as unsupported, not unknown, so callers can
    // tell read-only from missing.
    return kAudioHardwareUnsupportedOperationError;
  }
  const PropertyQuery query = MakeQuery(inObjectID, inAddress, inQualifierDataSize, inQualifierData);
  // The writer's status is returned unchanged; for the rate that is a size error, a rate outside
  // the table, or 0 even when the host refused the change.
  return row->write(query, inDataSize, inData);
}
