// The object tree and property service of the plug-in and the device, and the
// stream rows' sizes, through the interface table as the server calls it.
#include "driver_host.h"

#include <unistd.h>

#include <set>

namespace drivertest {
namespace {

// ---- Which properties exist, their sizes and whether they can be set -------------

struct PropertyRowCase {
  // The object the row belongs to. The stream rows built below use the input and output stream IDs
  // here.
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  // This is both the size query's expected answer and the buffer size used for the full read. That
  // ties the two together: a buffer of exactly the reported size must be filled completely.
  UInt32 size;
  // The expected IsPropertySettable answer. The test first stores the opposite value in the
  // out-parameter, so a call that returns success without writing is caught.
  bool settable;
};

// Every property of every object, with its size query's answer in scope 'glob'.
const PropertyRowCase kAllProperties[] = {
    {kPlugIn, kAudioObjectPropertyBaseClass, 4, false},
    {kPlugIn, kAudioObjectPropertyClass, 4, false},
    {kPlugIn, kAudioObjectPropertyOwner, 4, false},
    {kPlugIn, kAudioObjectPropertyManufacturer, 8, false},
    {kPlugIn, kAudioObjectPropertyOwnedObjects, 4, false},
    {kPlugIn, kAudioPlugInPropertyDeviceList, 4, false},
    {kPlugIn, kAudioPlugInPropertyTranslateUIDToDevice, 4, false},
    {kPlugIn, kAudioPlugInPropertyResourceBundle, 8, false},

    {kDevice, kAudioObjectPropertyBaseClass, 4, false},
    {kDevice, kAudioObjectPropertyClass, 4, false},
    {kDevice, kAudioObjectPropertyOwner, 4, false},
    {kDevice, kAudioObjectPropertyName, 8, false},
    {kDevice, kAudioObjectPropertyManufacturer, 8, false},
    {kDevice, kAudioObjectPropertyElementName, 8, false},
    {kDevice, kAudioObjectPropertyOwnedObjects, 8, false},
    {kDevice, kAudioObjectPropertyControlList, 0, false},
    {kDevice, kAudioDevicePropertyDeviceUID, 8, false},
    {kDevice, kAudioDevicePropertyModelUID, 8, false},
    {kDevice, kAudioDevicePropertyTransportType, 4, false},
    {kDevice, kAudioDevicePropertyRelatedDevices, 4, false},
    {kDevice, kAudioDevicePropertyClockDomain, 4, false},
    {kDevice, kAudioDevicePropertyDeviceIsAlive, 4, false},
    {kDevice, kAudioDevicePropertyDeviceIsRunning, 4, false},
    {kDevice, kAudioDevicePropertyDeviceCanBeDefaultDevice, 4, false},
    {kDevice, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, 4, false},
    {kDevice, kAudioDevicePropertyLatency, 4, false},
    {kDevice, kAudioDevicePropertyStreams, 8, false},
    {kDevice, kAudioDevicePropertySafetyOffset, 4, false},
    {kDevice, kAudioDevicePropertyNominalSampleRate, 8, true},
    {kDevice, kAudioDevicePropertyAvailableNominalSampleRates, 96, false},
    {kDevice, kAudioDevicePropertyIsHidden, 4, false},
    {kDevice, kAudioDevicePropertyZeroTimeStampPeriod, 4, false},
    {kDevice, kAudioDevicePropertyIcon, 8, false},
    {kDevice, kAudioDevicePropertyPreferredChannelsForStereo, 8, false},
    {kDevice, kAudioDevicePropertyPreferredChannelLayout, 172, false},
};

// A stream row has no object field, because EveryProperty pairs every row with both stream IDs.
struct StreamRowCase {
  AudioObjectPropertySelector selector;
  UInt32 size;
  bool settable;
};

// Both streams have the same fourteen properties.
const StreamRowCase kStreamProperties[] = {
    {kAudioObjectPropertyBaseClass, 4, false},
    {kAudioObjectPropertyClass, 4, false},
    {kAudioObjectPropertyOwner, 4, false},
    {kAudioObjectPropertyName, 8, false},
    {kAudioObjectPropertyOwnedObjects, 0, false},
    {kAudioStreamPropertyIsActive, 4, true},
    {kAudioStreamPropertyDirection, 4, false},
    {kAudioStreamPropertyTerminalType, 4, false},
    {kAudioStreamPropertyStartingChannel, 4, false},
    {kAudioStreamPropertyLatency, 4, false},
    {kAudioStreamPropertyVirtualFormat, 40, true},
    {kAudioStreamPropertyPhysicalFormat, 40, true},
    {kAudioStreamPropertyAvailableVirtualFormats, 336, false},
    {kAudioStreamPropertyAvailablePhysicalFormats, 336, false},
};

// Builds the full expectation list: the plug-in and device table, then the fourteen stream rows
// for the input stream, then the same fourteen for the output stream. That gives 35 + 28 = 63
// rows.
std::vector<PropertyRowCase> EveryProperty() {
  std::vector<PropertyRowCase> rows(std::begin(kAllProperties), std::end(kAllProperties));
  for (AudioObjectID stream : {kInputStream, kOutputStream}) {
    for (const StreamRowCase &row : kStreamProperties) {
      // Both streams share one table, so their sizes and settability must match row for row.
      rows.push_back({stream, row.selector, row.size, row.settable});
    }
  }
  return rows;
}

// For each row, checks four things: HasProperty is true, the settable answer matches, the size
// query matches, and a read into a buffer of that size succeeds and fills it exactly.
TEST(DriverProperties, EveryPropertyExistsWithItsSizeAndSettability) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  const auto rows = EveryProperty();
  // Guards the tables against drift. There are 8 plug-in rows, 27 device rows and 14 stream rows
  // per stream. A row added or dropped in either table changes this count.
  ASSERT_EQ(rows.size(), 8u + 27u + 2u * 14u);
  for (const PropertyRowCase &row : rows) {
    SCOPED_TRACE("object " + std::to_string(row.object) + " " + FourCC(row.selector));
    const AudioObjectPropertyAddress address = Address(row.selector);
    EXPECT_TRUE(driver->HasProperty(driver.ref, row.object, 0, &address));
    // Set to the wrong answer first, so only a real write by the driver can make the next check
    // pass.
    Boolean settable = !row.settable;
    EXPECT_EQ(driver->IsPropertySettable(driver.ref, row.object, 0, &address, &settable), 0);
    EXPECT_EQ(settable != 0, row.settable);
    // An odd starting value, so a size query that succeeds without writing is caught.
    UInt32 size = 12345;
    EXPECT_EQ(driver->GetPropertyDataSize(driver.ref, row.object, 0, &address, 0, nullptr, &size), 0);
    EXPECT_EQ(size, row.size);
    // A buffer of the reported size is always answered in full (the icon too).
    const Answer answer = GetProperty(driver.ref, row.object, address, row.size);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.size, row.size);
    // The icon read hands the caller a CFURLRef it must release. The status guard keeps a failed
    // read from releasing whatever bytes the buffer held.
    if (row.selector == kAudioDevicePropertyIcon && answer.status == 0) {
      CFRelease(answer.As<CFURLRef>());
    }
  }
}

// The negative twin of the previous test. Every pair of object and selector that is not in the
// table must be unknown to all five property entry points.
TEST(DriverProperties, SelectorsAnObjectDoesNotHaveAreUnknownEverywhere) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  const auto rows = EveryProperty();
  // Selectors any object answers, asked of every object.
  std::set<AudioObjectPropertySelector> selectors = {'abcd', kAudioObjectPropertyModelName,
                                                     kAudioPlugInPropertyBoxList};
  // The union of every selector any object answers. Asking each object for all of them catches a
  // selector that leaks from one object class to another.
  for (const auto &row : rows) {
    selectors.insert(row.selector);
  }
  // IDs 0, 5 and 9 have no rows in the table, so every selector is asked of them and each must be
  // refused.
  for (AudioObjectID object : {0u, 1u, 2u, 3u, 4u, 5u, 9u}) {
    for (AudioObjectPropertySelector selector : selectors) {
      bool listed = false;
      // A linear scan of the rows for this pair. A pair found here was already checked as present
      // by the previous test.
      for (const auto &row : rows) {
        listed = listed || (row.object == object && row.selector == selector);
      }
      if (listed) {
        continue;
      }
      SCOPED_TRACE("object " + std::to_string(object) + " " + FourCC(selector));
      const AudioObjectPropertyAddress address = Address(selector);
      EXPECT_FALSE(driver->HasProperty(driver.ref, object, 0, &address));
      // Starts true, so a refused call that still wrote false would not be mistaken for a correct
      // refusal.
      Boolean settable = true;
      EXPECT_EQ(driver->IsPropertySettable(driver.ref, object, 0, &address, &settable),
                kAudioHardwareUnknownPropertyError);
      UInt32 size = 12345;
      EXPECT_EQ(driver->GetPropertyDataSize(driver.ref, object, 0, &address, 0, nullptr, &size),
                kAudioHardwareUnknownPropertyError);
      // A refused size query must leave the out-size at its starting value.
      EXPECT_EQ(size, 12345u);
      // A 64-byte buffer is large enough for any answer. The refusal must come before anything is
      // written into it.
      const Answer answer = GetProperty(driver.ref, object, address, 64);
      EXPECT_EQ(answer.status, kAudioHardwareUnknownPropertyError);
      EXPECT_TRUE(answer.Untouched());
      // A plausible four-byte value still gets unknown property. This is not unsupported operation
      // or a size error, so the existence check comes first for sets too.
      const UInt32 data = 0;
      EXPECT_EQ(driver->SetPropertyData(driver.ref, object, 0, &address, 0, nullptr, 4, &data),
                kAudioHardwareUnknownPropertyError);
    }
  }
}

// Each entry point is given a null address, out-size, buffer or data pointer. Each must fail with
// illegal operation and must not write through the pointer or crash.
TEST(DriverProperties, NullArgumentsAreRefused) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  const AudioObjectPropertyAddress name = Address(kAudioObjectPropertyName);
  const AudioObjectPropertyAddress missing = Address('abcd');
  // HasProperty returns only a Boolean, so a null address is reported as plain false.
  EXPECT_FALSE(driver->HasProperty(driver.ref, kDevice, 0, nullptr));
  Boolean settable = false;
  EXPECT_EQ(driver->IsPropertySettable(driver.ref, kDevice, 0, nullptr, &settable),
            kAudioHardwareIllegalOperationError);
  // The null check comes before the property check.
  EXPECT_EQ(driver->IsPropertySettable(driver.ref, kDevice, 0, &missing, nullptr), kAudioHardwareIllegalOperationError);
  UInt32 size = 0;
  EXPECT_EQ(driver->GetPropertyDataSize(driver.ref, kDevice, 0, nullptr, 0, nullptr, &size),
            kAudioHardwareIllegalOperationError);
  // The address is for a selector that does not exist. With a null out-size the answer is still
  // illegal operation, not unknown property, so the pointer check runs before the lookup.
  EXPECT_EQ(driver->GetPropertyDataSize(driver.ref, kDevice, 0, &missing, 0, nullptr, nullptr),
            kAudioHardwareIllegalOperationError);
  unsigned char buffer[8] = {};
  EXPECT_EQ(driver->GetPropertyData(driver.ref, kDevice, 0, nullptr, 0, nullptr, 8, &size, buffer),
            kAudioHardwareIllegalOperationError);
  // The name property exists here. A null out-size alone is enough to be refused.
  EXPECT_EQ(driver->GetPropertyData(driver.ref, kDevice, 0, &name, 0, nullptr, 8, nullptr, buffer),
            kAudioHardwareIllegalOperationError);
  // Again a missing selector with a null data pointer. The pointer check wins here as well.
  EXPECT_EQ(driver->GetPropertyData(driver.ref, kDevice, 0, &missing, 0, nullptr, 8, &size, nullptr),
            kAudioHardwareIllegalOperationError);
  const Float64 rate = 96000.0;
  EXPECT_EQ(driver->SetPropertyData(driver.ref, kDevice, 0, nullptr, 0, nullptr, 8, &rate),
            kAudioHardwareIllegalOperationError);
  const AudioObjectPropertyAddress nsrt = Address(kAudioDevicePropertyNominalSampleRate);
  // Object 9 does not exist. Elsewhere a rate set on it with real data gives unknown property.
  // With a null data pointer the answer is illegal operation, so pointer checks come before the
  // object lookup.
  EXPECT_EQ(driver->SetPropertyData(driver.ref, 9, 0, &nsrt, 0, nullptr, 8, nullptr),
            kAudioHardwareIllegalOperationError);
  // None of the refused sets may reach the host as a configuration request.
  EXPECT_TRUE(driver.host->Requests().empty());
}

// ---- Values ---------------------------------------------------------------------------

struct NumberCase {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  // The expected four-byte value. Class IDs, object IDs and plain numbers are all compared as
  // UInt32.
  UInt32 value;
};

// Four-byte values must be readable into a buffer of at least four bytes, whatever the scope. Only
// four bytes are written, and a smaller buffer is refused without any partial write.
TEST(DriverProperties, FourByteValuesAndTheirBufferRule) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  // The device is expected stopped because Reset left IO idle. Direction is 1 for the input stream
  // and 0 for the output stream, and both streams start at channel 1.
  const NumberCase cases[] = {
      {kPlugIn, kAudioObjectPropertyBaseClass, kAudioObjectClassID},
      {kPlugIn, kAudioObjectPropertyClass, kAudioPlugInClassID},
      {kPlugIn, kAudioObjectPropertyOwner, kAudioObjectUnknown},
      {kDevice, kAudioObjectPropertyBaseClass, kAudioObjectClassID},
      {kDevice, kAudioObjectPropertyClass, kAudioDeviceClassID},
      {kDevice, kAudioObjectPropertyOwner, kPlugIn},
      {kDevice, kAudioDevicePropertyTransportType, kAudioDeviceTransportTypeVirtual},
      {kDevice, kAudioDevicePropertyClockDomain, 0},
      {kDevice, kAudioDevicePropertyDeviceIsAlive, 1},
      {kDevice, kAudioDevicePropertyDeviceIsRunning, 0},
      {kDevice, kAudioDevicePropertyDeviceCanBeDefaultDevice, 1},
      {kDevice, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, 1},
      {kDevice, kAudioDevicePropertyLatency, 0},
      {kDevice, kAudioDevicePropertySafetyOffset, 48},
      {kDevice, kAudioDevicePropertyIsHidden, 0},
      {kDevice, kAudioDevicePropertyZeroTimeStampPeriod, 65536},
      {kInputStream, kAudioObjectPropertyBaseClass, kAudioObjectClassID},
      {kInputStream, kAudioObjectPropertyClass, kAudioStreamClassID},
      {kInputStream, kAudioObjectPropertyOwner, kDevice},
      {kInputStream, kAudioStreamPropertyIsActive, 1},
      {kInputStream, kAudioStreamPropertyDirection, 1},
      {kInputStream, kAudioStreamPropertyTerminalType, kAudioStreamTerminalTypeMicrophone},
      {kInputStream, kAudioStreamPropertyStartingChannel, 1},
      {kInputStream, kAudioStreamPropertyLatency, 0},
      {kOutputStream, kAudioObjectPropertyClass, kAudioStreamClassID},
      {kOutputStream, kAudioObjectPropertyOwner, kDevice},
      {kOutputStream, kAudioStreamPropertyIsActive, 1},
      {kOutputStream, kAudioStreamPropertyDirection, 0},
      {kOutputStream, kAudioStreamPropertyTerminalType, kAudioStreamTerminalTypeSpeaker},
      {kOutputStream, kAudioStreamPropertyStartingChannel, 1},
  };
  for (const NumberCase &row : cases) {
    SCOPED_TRACE("object " + std::to_string(row.object) + " " + FourCC(row.selector));
    // Scope and element do not matter.
    const AudioObjectPropertyScope scopes[] = {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeOutput,
                                               'zzzz'};
    // The same value comes back in global scope, in output scope and in a scope no object defines.
    for (AudioObjectPropertyScope scope : scopes) {
      const Answer exact = GetProperty(driver.ref, row.object, Address(row.selector, scope), 4);
      EXPECT_EQ(exact.status, 0);
      EXPECT_EQ(exact.size, 4u);
      EXPECT_EQ(exact.As<UInt32>(), row.value);
    }
    // With 16 bytes offered the reported size is still 4, and byte 4 keeps its sentinel.
    const Answer roomy = GetProperty(driver.ref, row.object, Address(row.selector), 16);
    EXPECT_EQ(roomy.size, 4u);
    EXPECT_EQ(roomy.As<UInt32>(), row.value);
    EXPECT_EQ(roomy.bytes[4], kSentinel) << "only the value is written";
    // Three bytes cannot hold the value. The read is refused whole rather than truncated, unlike
    // the object lists further on, which are cut to whole items.
    const Answer small = GetProperty(driver.ref, row.object, Address(row.selector), 3);
    EXPECT_EQ(small.status, kAudioHardwareBadPropertySizeError);
    EXPECT_TRUE(small.Untouched());
  }
}

struct TextCase {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  const char *text;
};

// Each string value arrives as an 8-byte CFStringRef that the caller owns. Every scope and element
// gives the same text, and a buffer shorter than a pointer is refused.
TEST(DriverProperties, StringValuesAndTheirBufferRule) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  // The resource bundle answers with an empty string, not with a null reference.
  const TextCase cases[] = {
      {kPlugIn, kAudioObjectPropertyManufacturer, "Kovrane Ltd"},
      {kPlugIn, kAudioPlugInPropertyResourceBundle, ""},
      {kDevice, kAudioObjectPropertyName, "Ringfold Audio 8ch"},
      {kDevice, kAudioObjectPropertyManufacturer, "Kovrane Ltd"},
      {kDevice, kAudioObjectPropertyElementName, "Ringfold Audio 8ch"},
      {kDevice, kAudioDevicePropertyDeviceUID, kDeviceUIDText},
      {kDevice, kAudioDevicePropertyModelUID, "RingfoldAudio8"},
      {kInputStream, kAudioObjectPropertyName, "Ringfold In"},
      {kOutputStream, kAudioObjectPropertyName, "Ringfold Out"},
  };
  for (const TextCase &row : cases) {
    SCOPED_TRACE("object " + std::to_string(row.object) + " " + FourCC(row.selector));
    for (AudioObjectPropertyScope scope : {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput}) {
      // Element 3 is named by no element of these objects, yet the string must be the same as for
      // element 0.
      for (AudioObjectPropertyElement element : {0u, 3u}) {
        const Answer answer =
            GetProperty(driver.ref, row.object, AudioObjectPropertyAddress{row.selector, scope, element}, 8);
        ASSERT_EQ(answer.status, 0);
        EXPECT_EQ(answer.size, 8u);
        // The buffer holds the string's reference, not its characters, which is why eight bytes
        // are enough.
        CFStringRef text = answer.As<CFStringRef>();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(CFGetTypeID(text), CFStringGetTypeID());
        EXPECT_EQ(Text(text), row.text);
        CFRelease(text);  // the caller releases what it receives
      }
    }
    // One byte short of a pointer: refused, with nothing written.
    const Answer small = GetProperty(driver.ref, row.object, Address(row.selector), 7);
    EXPECT_EQ(small.status, kAudioHardwareBadPropertySizeError);
    EXPECT_TRUE(small.Untouched());
  }
}

// ---- Lists ----------------------------------------------------------------------------

struct ListCase {
  const char *what;
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  // The bytes offered to the read. This can be less than the size query's answer, and the expected
  // items are the whole IDs that fit.
  UInt32 bufferSize;
  UInt32 sizeQuery;  // what the size query answers for this address
  // The IDs expected in the data, in order. An empty list means zero bytes come back even though
  // the status is success.
  std::vector<AudioObjectID> items;
};

// Object lists depend on the scope and are cut to whole IDs. For example, a 6-byte buffer on the
// device's two streams gets one 4-byte ID, and a 3-byte buffer gets none. In both cases the status
// is still success.
TEST(DriverProperties, ObjectListsFollowScopeAndAreCutToWholeItems) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  constexpr AudioObjectPropertyScope glob = kAudioObjectPropertyScopeGlobal;
  constexpr AudioObjectPropertyScope input = kAudioObjectPropertyScopeInput;
  constexpr AudioObjectPropertyScope output = kAudioObjectPropertyScopeOutput;
  constexpr AudioObjectPropertyScope through = kAudioObjectPropertyScopePlayThrough;
  // On the device, input scope gives stream 3, output scope gives stream 4, global gives both, and
  // any other scope gives nothing. The plug-in's owned objects ignore scope: input and output both
  // give device 2.
  const ListCase cases[] = {
      {"streams, input scope", kDevice, kAudioDevicePropertyStreams, input, 8, 4, {3}},
      {"streams, output scope", kDevice, kAudioDevicePropertyStreams, output, 8, 4, {4}},
      {"streams, global, room for two", kDevice, kAudioDevicePropertyStreams, glob, 8, 8, {3, 4}},
      {"streams, global, roomier", kDevice, kAudioDevicePropertyStreams, glob, 64, 8, {3, 4}},
      {"streams, global, 6 bytes hold one", kDevice, kAudioDevicePropertyStreams, glob, 6, 8, {3}},
      {"streams, global, 3 bytes hold none", kDevice, kAudioDevicePropertyStreams, glob, 3, 8, {}},
      {"streams, play-through scope", kDevice, kAudioDevicePropertyStreams, through, 8, 0, {}},
      {"streams, made-up scope", kDevice, kAudioDevicePropertyStreams, 'zzzz', 8, 0, {}},
      {"owned, global", kDevice, kAudioObjectPropertyOwnedObjects, glob, 8, 8, {3, 4}},
      {"owned, input", kDevice, kAudioObjectPropertyOwnedObjects, input, 8, 4, {3}},
      {"owned, output", kDevice, kAudioObjectPropertyOwnedObjects, output, 8, 4, {4}},
      {"owned, play-through scope", kDevice, kAudioObjectPropertyOwnedObjects, through, 8, 0, {}},
      {"owned, made-up scope", kDevice, kAudioObjectPropertyOwnedObjects, 'zzzz', 8, 0, {}},
      {"owned, global, 4 bytes", kDevice, kAudioObjectPropertyOwnedObjects, glob, 4, 8, {3}},
      {"controls: none", kDevice, kAudioObjectPropertyControlList, glob, 64, 0, {}},
      {"controls, no room", kDevice, kAudioObjectPropertyControlList, glob, 0, 0, {}},
      {"related devices", kDevice, kAudioDevicePropertyRelatedDevices, glob, 4, 4, {2}},
      {"related devices, 3 bytes", kDevice, kAudioDevicePropertyRelatedDevices, glob, 3, 4, {}},
      {"plug-in devices", kPlugIn, kAudioPlugInPropertyDeviceList, glob, 12, 4, {2}},
      {"plug-in devices, 2 bytes", kPlugIn, kAudioPlugInPropertyDeviceList, glob, 2, 4, {}},
      {"plug-in owned", kPlugIn, kAudioObjectPropertyOwnedObjects, output, 4, 4, {2}},
      {"plug-in owned, input scope", kPlugIn, kAudioObjectPropertyOwnedObjects, input, 8, 4, {2}},
      {"stream owns nothing in its own scope", kInputStream, kAudioObjectPropertyOwnedObjects, input, 16, 0, {}},
      {"input stream owns nothing", kInputStream, kAudioObjectPropertyOwnedObjects, glob, 16, 0, {}},
      {"output stream owns nothing", kOutputStream, kAudioObjectPropertyOwnedObjects, glob, 16, 0, {}},
  };
  for (const ListCase &row : cases) {
    SCOPED_TRACE(row.what);
    const AudioObjectPropertyAddress address = Address(row.selector, row.scope);
    UInt32 size = 12345;
    EXPECT_EQ(driver->GetPropertyDataSize(driver.ref, row.object, 0, &address, 0, nullptr, &size), 0);
    EXPECT_EQ(size, row.sizeQuery);
    const Answer answer = GetProperty(driver.ref, row.object, address, row.bufferSize);
    EXPECT_EQ(answer.status, 0);
    // The data length is counted in whole IDs. For the 6-byte case that is 1 × 4 = 4 bytes.
    ASSERT_EQ(answer.size, row.items.size() * sizeof(AudioObjectID));
    // The host sizes its buffer from the size query: with room for it, the
    // data is exactly that long.
    if (row.bufferSize >= row.sizeQuery) {
      EXPECT_EQ(answer.size, row.sizeQuery);
    }
    for (size_t i = 0; i < row.items.size(); ++i) {
      EXPECT_EQ(answer.As<AudioObjectID>(i), row.items[i]);
    }
    // Bytes past the answer keep the sentinel, so no partial ID is written into the leftover room.
    for (size_t i = answer.size; i < answer.bytes.size(); ++i) {
      ASSERT_EQ(answer.bytes[i], kSentinel) << "byte " << i << " written beyond the answer";
    }
  }
}

// The six table rates come back as AudioValueRange entries of 16 bytes each, with minimum equal to
// maximum. The list is cut to as many whole ranges as the buffer holds.
TEST(DriverProperties, AvailableRatesAreCutToWholeRanges) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  const Float64 table[] = {44100, 48000, 88200, 96000, 176400, 192000};
  const struct {
    UInt32 bufferSize;
    UInt32 ranges;
  } cases[] = {{96, 6}, {200, 6}, {95, 5}, {40, 2}, {16, 1}, {15, 0}, {8, 0}, {0, 0}};
  for (const auto &row : cases) {
    SCOPED_TRACE("buffer " + std::to_string(row.bufferSize));
    const Answer answer =
        GetProperty(driver.ref, kDevice, Address(kAudioDevicePropertyAvailableNominalSampleRates), row.bufferSize);
    EXPECT_EQ(answer.status, 0);
    // The status is success even when no range fits. Only the length shows the cut.
    ASSERT_EQ(answer.size, row.ranges * sizeof(AudioValueRange));
    for (UInt32 i = 0; i < row.ranges; ++i) {
      const auto range = answer.As<AudioValueRange>(i);
      EXPECT_EQ(range.mMinimum, table[i]);
      EXPECT_EQ(range.mMaximum, table[i]);
    }
    for (size_t i = answer.size; i < answer.bytes.size(); ++i) {
      ASSERT_EQ(answer.bytes[i], kSentinel);
    }
  }
}

// ---- Translating a UID ------------------------------------------------------------------

TEST(DriverProperties, TranslatesOnlyTheDeviceUIDGivenAsOneStringQualifier) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  // A fresh string, so matching must compare contents rather than pointers.
  CFStringRef deviceUID =
      CFStringCreateWithCString(nullptr, kDeviceUIDText, kCFStringEncodingUTF8);  // equal, not identical
  CFStringRef modelUID = CFSTR("RingfoldAudio8");
  // Kept in a variable so its address can be passed as an 8-byte qualifier that holds a null
  // reference.
  CFStringRef nullString = nullptr;
  const Float64 notAString = 2.0;
  // A CF object of the wrong type, to check that the qualifier's type is tested before it is
  // compared as a string.
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberFloat64Type, &notAString);
  // The status is 0 in every row. A qualifier that does not match, or is malformed, is answered
  // with kAudioObjectUnknown, not with an error.
  const struct {
    const char *what;
    UInt32 qualifierSize;
    const void *qualifier;
    UInt32 bufferSize;
    OSStatus status;
    AudioObjectID device;
  } cases[] = {
      {"the device UID", 8, &deviceUID, 4, 0, kDevice},
      {"the device UID, roomy buffer", 8, &deviceUID, 16, 0, kDevice},
      {"the model UID", 8, &modelUID, 4, 0, kAudioObjectUnknown},
      {"a 4-byte qualifier", 4, &deviceUID, 4, 0, kAudioObjectUnknown},
      {"a 16-byte qualifier", 16, &deviceUID, 4, 0, kAudioObjectUnknown},
      {"no qualifier", 0, nullptr, 4, 0, kAudioObjectUnknown},
      {"size 8 but no pointer", 8, nullptr, 4, 0, kAudioObjectUnknown},
      {"a null string", 8, &nullString, 4, 0, kAudioObjectUnknown},
      {"a number", 8, &number, 4, 0, kAudioObjectUnknown},
  };
  const AudioObjectPropertyAddress address = Address(kAudioPlugInPropertyTranslateUIDToDevice);
  for (const auto &row : cases) {
    SCOPED_TRACE(row.what);
    // Only a qualifier of exactly 8 bytes that holds a non-null CFString equal to the device UID
    // translates to the device.
    const Answer answer = GetProperty(driver.ref, kPlugIn, address, row.bufferSize, row.qualifierSize, row.qualifier);
    EXPECT_EQ(answer.status, row.status);
    // Four bytes are written in every case, including the 16-byte buffer.
    EXPECT_EQ(answer.size, 4u);
    EXPECT_EQ(answer.As<AudioObjectID>(), row.device);
  }
  // A correct qualifier with a 3-byte buffer is still refused, with nothing written.
  const Answer small = GetProperty(driver.ref, kPlugIn, address, 3, 8, &deviceUID);
  EXPECT_EQ(small.status, kAudioHardwareBadPropertySizeError);
  EXPECT_TRUE(small.Untouched());
  // Both objects were created here and so are released. The CFSTR constant is not released.
  CFRelease(deviceUID);
  CFRelease(number);
}

// ---- Device values with structure -------------------------------------------------------

TEST(DriverProperties, StereoPairAndChannelLayout) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  // The preferred stereo pair is channels 1 and 2, as two UInt32 values.
  const Answer pair = GetProperty(driver.ref, kDevice, Address(kAudioDevicePropertyPreferredChannelsForStereo), 8);
  ASSERT_EQ(pair.status, 0);
  EXPECT_EQ(pair.size, 8u);
  EXPECT_EQ(pair.As<UInt32>(0), 1u);
  EXPECT_EQ(pair.As<UInt32>(1), 2u);
  // Seven bytes cannot hold both channels, so the read is refused rather than half filled.
  const Answer smallPair = GetProperty(driver.ref, kDevice, Address(kAudioDevicePropertyPreferredChannelsForStereo), 7);
  EXPECT_EQ(smallPair.status, kAudioHardwareBadPropertySizeError);
  EXPECT_TRUE(smallPair.Untouched());

  const AudioObjectPropertyAddress srnd = Address(kAudioDevicePropertyPreferredChannelLayout);
  // A 200-byte buffer gets 172 bytes: a 12-byte header (tag, bitmap, description count), then 8
  // descriptions of 20 bytes each, so 12 + 8 × 20 = 172.
  const Answer layout = GetProperty(driver.ref, kDevice, srnd, 200);
  ASSERT_EQ(layout.status, 0);
  ASSERT_EQ(layout.size, 172u);
  EXPECT_EQ(layout.As<UInt32>(0), kAudioChannelLayoutTag_UseChannelDescriptions);
  EXPECT_EQ(layout.As<UInt32>(1), 0u);  // bitmap
  EXPECT_EQ(layout.As<UInt32>(2), 8u);  // descriptions
  for (UInt32 n = 0; n < 8; ++n) {
    AudioChannelDescription description;
    // Description n starts at byte 12 + 20n. Copying it out avoids reading a struct at an
    // unaligned offset in the byte buffer.
    std::memcpy(&description, layout.bytes.data() + 12 + 20 * n, sizeof(description));
    // Each channel has its own label, counting up from 65536. Flags and coordinates are all zero.
    EXPECT_EQ(description.mChannelLabel, 65536u + n);
    EXPECT_EQ(description.mChannelFlags, 0u);
    EXPECT_EQ(description.mCoordinates[0], 0.0f);
    EXPECT_EQ(description.mCoordinates[1], 0.0f);
    EXPECT_EQ(description.mCoordinates[2], 0.0f);
  }
  // The byte just past the layout keeps its sentinel.
  EXPECT_EQ(layout.bytes[172], kSentinel);
  // One byte short of the full layout: refused whole. There is no partial layout.
  const Answer small = GetProperty(driver.ref, kDevice, srnd, 171);
  EXPECT_EQ(small.status, kAudioHardwareBadPropertySizeError);
  EXPECT_TRUE(small.Untouched());
}

// The icon URL must point into the bundle's Resources folder at a file that exists. Each call must
// return a new URL that the caller owns.
TEST(DriverProperties, IconIsFoundThroughTheBundle) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  const AudioObjectPropertyAddress icon = Address(kAudioDevicePropertyIcon);
  const Answer first = GetProperty(driver.ref, kDevice, icon, 8);
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.size, 8u);
  CFURLRef url = first.As<CFURLRef>();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(CFGetTypeID(url), CFURLGetTypeID());
  // The path copy is owned here and released right after it is turned into text.
  CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
  const std::string text = Text(path);
  CFRelease(path);
  EXPECT_EQ(text, std::string(BundlePath()) + "/Contents/Resources/Ringfold.icns");
  // The file must exist and be readable, not merely have a well-formed path.
  EXPECT_EQ(access(text.c_str(), R_OK), 0) << text;
  // A new URL for each call.
  const Answer second = GetProperty(driver.ref, kDevice, icon, 16);
  ASSERT_EQ(second.status, 0);
  // A different reference with equal contents, so the caller can release each one on its own.
  EXPECT_NE(second.As<CFURLRef>(), url);
  EXPECT_TRUE(CFEqual(second.As<CFURLRef>(), url));
  CFRelease(url);
  CFRelease(second.As<CFURLRef>());
  // Seven bytes cannot hold the URL reference, so the read is refused with nothing written.
  const Answer small = GetProperty(driver.ref, kDevice, icon, 7);
  EXPECT_EQ(small.status, kAudioHardwareBadPropertySizeError);
  EXPECT_TRUE(small.Untouched());
}

// The device counts IO starts. It reports running while the count is above zero, whichever
// client's stop comes first.
TEST(DriverProperties, RunningStateFollowsTheIOCount) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  const AudioObjectPropertyAddress goin = Address(kAudioDevicePropertyDeviceIsRunning);
  const auto running = [&] { return GetProperty(driver.ref, kDevice, goin, 4).As<UInt32>(); };
  EXPECT_EQ(running(), 0u);
  ASSERT_EQ(driver->StartIO(driver.ref, kDevice, 0), 0);
  EXPECT_EQ(running(), 1u);
  ASSERT_EQ(driver->StartIO(driver.ref, kDevice, 1), 0);
  EXPECT_EQ(running(), 1u);
  // Client 0 stops first, yet client 1's start keeps the device running.
  ASSERT_EQ(driver->StopIO(driver.ref, kDevice, 0), 0);
  EXPECT_EQ(running(), 1u);
  ASSERT_EQ(driver->StopIO(driver.ref, kDevice, 1), 0);
  EXPECT_EQ(running(), 0u);
}

// ---- Setting properties -------------------------------------------------------------------

TEST(DriverProperties, RateSetsAreValidatedAndRequestedOnlyWhenTheRateDiffers) {
  // No Reset here, because every case below resets the driver before it runs.
  const SharedDriver &driver = Shared();
  // A 4-byte value used for the plug-in sets at the end. Its size does not matter because each
  // plug-in property refuses the set first.
  const UInt32 word = 1;
  struct Case {
    const char *what;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    Float64 rate;
    UInt32 size;
    OSStatus status;
    // The action expected in the one request to the host. nullopt means no request. The action is
    // the rate itself in hertz.
    std::optional<UInt64> request;
  };
  // Only the exact table rates of exactly 8 bytes are accepted, and setting the current rate
  // succeeds without a request. An existing unsettable property gives unsupported operation. A
  // selector the object lacks gives unknown property.
  const Case cases[] = {
      {"96000 while at 48000", kDevice, kAudioDevicePropertyNominalSampleRate, 96000.0, 8, 0, 96000},
      {"every table rate: 44100", kDevice, kAudioDevicePropertyNominalSampleRate, 44100.0, 8, 0, 44100},
      {"192000", kDevice, kAudioDevicePropertyNominalSampleRate, 192000.0, 8, 0, 192000},
      {"the current rate", kDevice, kAudioDevicePropertyNominalSampleRate, 48000.0, 8, 0, std::nullopt},
      {"22050 is no table rate", kDevice, kAudioDevicePropertyNominalSampleRate, 22050.0, 8,
       kAudioHardwareIllegalOperationError, std::nullopt},
      {"48000.5", kDevice, kAudioDevicePropertyNominalSampleRate, 48000.5, 8, kAudioHardwareIllegalOperationError,
       std::nullopt},
      {"a 4-byte value", kDevice, kAudioDevicePropertyNominalSampleRate, 96000.0, 4, kAudioHardwareBadPropertySizeError,
       std::nullopt},
      {"a 16-byte value", kDevice, kAudioDevicePropertyNominalSampleRate, 96000.0, 16,
       kAudioHardwareBadPropertySizeError, std::nullopt},
      {"the device name", kDevice, kAudioObjectPropertyName, 96000.0, 8, kAudioHardwareUnsupportedOperationError,
       std::nullopt},
      {"the available rates", kDevice, kAudioDevicePropertyAvailableNominalSampleRates, 96000.0, 8,
       kAudioHardwareUnsupportedOperationError, std::nullopt},
      {"a property of object 9", 9, kAudioDevicePropertyNominalSampleRate, 96000.0, 8,
       kAudioHardwareUnknownPropertyError, std::nullopt},
      {"a stream selector on the device", kDevice, kAudioStreamPropertyVirtualFormat, 96000.0, 8,
       kAudioHardwareUnknownPropertyError, std::nullopt},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.what);
    // Each case starts at 48000 with an empty request log, so requests from earlier cases cannot
    // be counted.
    driver.Reset();
    const AudioObjectPropertyAddress address = Address(row.selector);
    // A 16-byte buffer, so the 16-byte case reads within bounds. The rate fills only the first 8
    // bytes.
    unsigned char data[16] = {};
    std::memcpy(data, &row.rate, sizeof(row.rate));
    EXPECT_EQ(driver->SetPropertyData(driver.ref, row.object, 0, &address, 0, nullptr, row.size, data), row.status);
    driver.host->ExpectOnlyRequest(row.request);
    // A set never changes the rate itself.
    EXPECT_EQ(NominalRate(driver.ref), 48000.0);
    // A set only asks the host. Nothing is stored until the host performs the change.
    EXPECT_TRUE(driver.host->WrittenKeys().empty());
  }
  // Every plug-in property exists but none can be set.
  for (const PropertyRowCase &row : kAllProperties) {
    if (row.object != kPlugIn) {
      continue;
    }
    SCOPED_TRACE(FourCC(row.selector));
    const AudioObjectPropertyAddress address = Address(row.selector);
    // The manufacturer property is 8 bytes but is given 4, and is still refused as unsupported, so
    // for these properties the settability check comes before the size check.
    EXPECT_EQ(driver->SetPropertyData(driver.ref, kPlugIn, 0, &address, 0, nullptr, 4, &word),
              kAudioHardwareUnsupportedOperationError);
  }
  // Leaves the shared driver at its default state for the tests that follow.
  driver.Reset();
}

TEST(DriverProperties, RateChangeTakesEffectWhenTheHostPerformsIt) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  // A failing request is ignored: the set still succeeds.
  driver.host->requestStatus = kAudioHardwareUnspecifiedError;
  const AudioObjectPropertyAddress nsrt = Address(kAudioDevicePropertyNominalSampleRate);
  const Float64 rate = 88200.0;
  // Succeeds even though the request failed.
  ASSERT_EQ(driver->SetPropertyData(driver.ref, kDevice, 0, &nsrt, 0, nullptr, 8, &rate), 0);
  const auto requests = driver.host->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Neither the rate in force nor the stored rate changes until the host performs the change.
  EXPECT_EQ(NominalRate(driver.ref), 48000.0);
  EXPECT_FALSE(driver.host->StoredRate() == 88200.0);
  // The host performs what it was asked.
  ASSERT_EQ(
      driver->PerformDeviceConfigurationChange(driver.ref, requests[0].device, requests[0].action, requests[0].info),
      0);
  EXPECT_EQ(NominalRate(driver.ref), 88200.0);
  EXPECT_EQ(driver.host->StoredRate(), 88200.0);
  // The stream's virtual format follows the new device rate.
  const Answer format = GetProperty(driver.ref, kOutputStream, Address(kAudioStreamPropertyVirtualFormat), 40);
  EXPECT_EQ(format.As<AudioStreamBasicDescription>().mSampleRate, 88200.0);
  // Setting the now-current rate asks nothing more.
  ASSERT_EQ(driver->SetPropertyData(driver.ref, kDevice, 0, &nsrt, 0, nullptr, 8, &rate), 0);
  // Still one request: the rate now in force counts as current.
  EXPECT_EQ(driver.host->Requests().size(), 1u);
  // Restores 48000 and clears the log, because this test changed the shared driver's rate.
  driver.Reset();
}

// Rate sets that come faster than the host performs them: each set compares
// with the rate the device is headed for, the outstanding request's if there
// is one, so the device ends at the rate set last.
TEST(DriverProperties, RateSetsCompareWithTheOutstandingRequest) {
  const SharedDriver &driver = Shared();
  // kSet sets the device rate. kSetFormat sets the input stream's virtual format. kPerform and
  // kAbort act on a request as the host would. kRefuse makes later requests fail and kAccept makes
  // them succeed.
  enum Kind { kSet, kSetFormat, kPerform, kAbort, kRefuse, kAccept };
  struct Step {
    Kind kind;
    // The rate for sets, and the action for performs and aborts. kRefuse and kAccept ignore it.
    UInt64 rate;
  };
  struct Case {
    const char *what;
    std::vector<Step> steps;
    std::vector<UInt64> requests;  // the actions asked of the host, in order
    Float64 finalRate;
  };
  // A trace of the fifth case. Set 96000 asks for 96000. Set 88200 differs from that outstanding
  // request, so it asks for 88200. After 96000 is performed, setting 96000 again is compared with
  // the outstanding 88200, so 96000 is asked once more. The performs then end at 96000.
  const Case cases[] = {
      {"A, B, A ends at A",
       {{kSet, 96000}, {kSet, 48000}, {kPerform, 96000}, {kPerform, 48000}},
       {96000, 48000},
       48000},
      {"A, B, A through the stream format",
       {{kSet, 96000}, {kSetFormat, 48000}, {kPerform, 96000}, {kPerform, 48000}},
       {96000, 48000},
       48000},
      {"the outstanding rate again asks nothing", {{kSet, 96000}, {kSet, 96000}, {kPerform, 96000}}, {96000}, 96000},
      {"once performed, the rate in force counts",
       {{kSet, 96000}, {kPerform, 96000}, {kSet, 96000}, {kSet, 48000}, {kPerform, 48000}},
       {96000, 48000},
       48000},
      {"B, C, B performed, B again: C is still ahead",
       {{kSet, 96000}, {kSet, 88200}, {kPerform, 96000}, {kSet, 96000}, {kPerform, 88200}, {kPerform, 96000}},
       {96000, 88200, 96000},
       96000},
      {"an aborted request is not outstanding",
       {{kSet, 96000}, {kAbort, 96000}, {kSet, 96000}, {kPerform, 96000}},
       {96000, 96000},
       96000},
      {"aborting another action keeps the request",
       {{kSet, 96000}, {kAbort, 88200}, {kSet, 96000}, {kPerform, 96000}},
       {96000},
       96000},
      {"a refused request is not outstanding",
       {{kRefuse, 0}, {kSet, 96000}, {kAccept, 0}, {kSet, 96000}, {kPerform, 96000}},
       {96000, 96000},
       96000},
  };
  const AudioObjectPropertyAddress nsrt = Address(kAudioDevicePropertyNominalSampleRate);
  const AudioObjectPropertyAddress sfmt = Address(kAudioStreamPropertyVirtualFormat);
  for (const Case &row : cases) {
    SCOPED_TRACE(row.what);
    driver.Reset();
    for (const Step &step : row.steps) {
      const Float64 rate = static_cast<Float64>(step.rate);
      // Only the kSetFormat step uses this format. It carries the step's rate with 8 channels of
      // packed 32-bit float.
      AudioStreamBasicDescription format{};
      format.mSampleRate = rate;
      format.mFormatID = kAudioFormatLinearPCM;
      format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
      format.mChannelsPerFrame = 8;
      format.mBitsPerChannel = 32;
      switch (step.kind) {
        case kSet:
          EXPECT_EQ(driver->SetPropertyData(driver.ref, kDevice, 0, &nsrt, 0, nullptr, 8, &rate), 0);
          break;
        case kSetFormat:
          EXPECT_EQ(driver->SetPropertyData(driver.ref, kInputStream, 0, &sfmt, 0, nullptr, sizeof(format), &format),
                    0);
          break;
        case kPerform:
          // The action is the rate in hertz and the info is null, matching what the driver puts in
          // its requests.
          EXPECT_EQ(driver->PerformDeviceConfigurationChange(driver.ref, kDevice, step.rate, nullptr), 0);
          break;
        case kAbort:
          EXPECT_EQ(driver->AbortDeviceConfigurationChange(driver.ref, kDevice, step.rate, nullptr), 0);
          break;
        case kRefuse:
          driver.host->requestStatus = kAudioHardwareUnspecifiedError;
          break;
        case kAccept:
          driver.host->requestStatus = 0;
          break;
      }
    }
    std::vector<UInt64> asked;
    // Refused requests are recorded as well, so the log lists everything the driver asked, in
    // order.
    for (const ConfigurationRequest &request : driver.host->Requests()) {
      EXPECT_EQ(request.device, kDevice);
      EXPECT_EQ(request.info, nullptr);
      asked.push_back(request.action);
    }
    EXPECT_EQ(asked, row.requests);
    EXPECT_EQ(NominalRate(driver.ref), row.finalRate);
  }
  // Leaves the driver at 48000 with an empty log for later tests.
  driver.Reset();
}

}  // namespace
}  // namespace drivertest
