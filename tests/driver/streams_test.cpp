// The two streams' formats, their lists of available formats, and format sets
// as rate requests with their fixed order of checks.
#include "driver_host.h"

namespace drivertest {
namespace {

// The six rates the driver offers, in the order the available-format lists must give them: entry i
// of a list is expected to carry kTable[i].
const Float64 kTable[] = {44100, 48000, 88200, 96000, 176400, 192000};

// Builds the only shape the driver accepts: 8 interleaved channels of packed 32-bit float, so 8 ×
// 4 = 32 bytes per frame and per one-frame packet. The format-set cases start from it and change
// one field at a time.
AudioStreamBasicDescription OurFormat(Float64 rate) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 32;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 32;
  format.mChannelsPerFrame = 8;
  format.mBitsPerChannel = 32;
  return format;
}

// Checks every field of a reported format; the flags value 9 is float (1) plus packed (8), and the
// reserved field must come back zero.
void ExpectFormat(const AudioStreamBasicDescription &format, Float64 rate) {
  EXPECT_EQ(format.mSampleRate, rate);
  EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
  EXPECT_EQ(format.mFormatFlags, 9u);
  EXPECT_EQ(format.mBytesPerPacket, 32u);
  EXPECT_EQ(format.mFramesPerPacket, 1u);
  EXPECT_EQ(format.mBytesPerFrame, 32u);
  EXPECT_EQ(format.mChannelsPerFrame, 8u);
  EXPECT_EQ(format.mBitsPerChannel, 32u);
  EXPECT_EQ(format.mReserved, 0u);
}

// After each configuration change, the virtual and physical formats of both streams report the new
// rate. The answer fills exactly 40 bytes of a 64-byte buffer, so byte 40 keeps the sentinel. A
// 39-byte buffer is rejected and left untouched.
TEST(DriverStreams, CurrentFormatFollowsTheNominalRate) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  for (UInt64 rate : {48000u, 192000u, 44100u}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(driver->PerformDeviceConfigurationChange(driver.ref, kDevice, rate, nullptr), 0);
    for (AudioObjectID stream : {kInputStream, kOutputStream}) {
      for (AudioObjectPropertySelector selector :
           {kAudioStreamPropertyVirtualFormat, kAudioStreamPropertyPhysicalFormat}) {
        SCOPED_TRACE(FourCC(selector) + " on " + std::to_string(stream));
        const Answer answer = GetProperty(driver.ref, stream, Address(selector), 64);
        ASSERT_EQ(answer.status, 0);
        EXPECT_EQ(answer.size, 40u);
        ExpectFormat(answer.As<AudioStreamBasicDescription>(), static_cast<Float64>(rate));
        EXPECT_EQ(answer.bytes[40], kSentinel);
        const Answer small = GetProperty(driver.ref, stream, Address(selector), 39);
        EXPECT_EQ(small.status, kAudioHardwareBadPropertySizeError);
        EXPECT_TRUE(small.Untouched());
      }
    }
  }
  // Leaves the shared driver in its reset state for the tests that follow.
  driver.Reset();
}

// Each AudioStreamRangedDescription takes 56 bytes, and the driver writes only whole entries that
// fit. For example, 335 bytes hold 5 entries (280 bytes), 100 hold 1 and 50 hold none. A 400-byte
// buffer still gets only the 6 that exist. Even a zero-size buffer answers with status 0.
TEST(DriverStreams, AvailableFormatsAreCutToWholeEntries) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  // Independent of the current rate.
  ASSERT_EQ(driver->PerformDeviceConfigurationChange(driver.ref, kDevice, 96000, nullptr), 0);
  // Each row pairs a buffer size with the whole entries expected in it; 336 is the full list of 6
  // × 56 bytes.
  const struct {
    UInt32 bufferSize;
    UInt32 entries;
  } cases[] = {{336, 6}, {400, 6}, {335, 5}, {112, 2}, {100, 1}, {56, 1}, {50, 0}, {0, 0}};
  for (AudioObjectID stream : {kInputStream, kOutputStream}) {
    for (AudioObjectPropertySelector selector :
         {kAudioStreamPropertyAvailableVirtualFormats, kAudioStreamPropertyAvailablePhysicalFormats}) {
      for (const auto &row : cases) {
        SCOPED_TRACE(FourCC(selector) + " on " + std::to_string(stream) + ", buffer " + std::to_string(row.bufferSize));
        const Answer answer = GetProperty(driver.ref, stream, Address(selector), row.bufferSize);
        EXPECT_EQ(answer.status, 0);
        ASSERT_EQ(answer.size, row.entries * 56u);
        for (UInt32 i = 0; i < row.entries; ++i) {
          const auto entry = answer.As<AudioStreamRangedDescription>(i);
          // Each entry is one rate given as a single-point range, with minimum equal to maximum.
          // Entries follow kTable whatever the current rate, here 96000.
          ExpectFormat(entry.mFormat, kTable[i]);
          EXPECT_EQ(entry.mSampleRateRange.mMinimum, kTable[i]);
          EXPECT_EQ(entry.mSampleRateRange.mMaximum, kTable[i]);
        }
        // Bytes past the written entries must keep the sentinel, so no partial entry is ever
        // written.
        for (size_t i = answer.size; i < answer.bytes.size(); ++i) {
          ASSERT_EQ(answer.bytes[i], kSentinel);
        }
      }
    }
  }
  driver.Reset();
}

// A format set is treated as a rate request, never as a direct change. Each row gives the set's
// status and the rate request expected at the host, or none. A rejected set requests nothing, and
// so does a set to the current rate of 48000.
TEST(DriverStreams, FormatSetsCheckSelectorThenSizeThenFormatThenRate) {
  const SharedDriver &driver = Shared();
  // Makes a valid format at the given rate, then applies one change to it.
  const auto with = [](Float64 rate, auto change) {
    AudioStreamBasicDescription format = OurFormat(rate);
    change(format);
    return format;
  };
  const auto same = [](AudioStreamBasicDescription &) {};
  const auto stereo = [](AudioStreamBasicDescription &f) { f.mChannelsPerFrame = 2; };
  const auto sixteenBit = [](AudioStreamBasicDescription &f) { f.mBitsPerChannel = 16; };
  const auto integer = [](AudioStreamBasicDescription &f) { f.mFormatFlags = kAudioFormatFlagIsPacked; };
  const auto notPCM = [](AudioStreamBasicDescription &f) { f.mFormatID = 'aac '; };
  // Flags and byte counts beyond the float bit are not examined.
  const auto oddButAccepted = [](AudioStreamBasicDescription &f) {
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved;
    f.mBytesPerPacket = 4;
    f.mBytesPerFrame = 4;
    f.mFramesPerPacket = 7;
  };
  struct Case {
    const char *what;
    AudioObjectID stream;
    AudioObjectPropertySelector selector;
    AudioStreamBasicDescription format;
    UInt32 size;
    OSStatus status;
    std::optional<UInt64> request;
  };
  const Case cases[] = {
      {"pft  on the output at 88200", kOutputStream, kAudioStreamPropertyPhysicalFormat, with(88200, same), 40, 0,
       88200},
      {"sfmt on the input at 96000", kInputStream, kAudioStreamPropertyVirtualFormat, with(96000, same), 40, 0, 96000},
      {"the current rate asks nothing", kInputStream, kAudioStreamPropertyVirtualFormat, with(48000, same), 40, 0,
       std::nullopt},
      {"other flags and byte counts", kOutputStream, kAudioStreamPropertyVirtualFormat, with(176400, oddButAccepted),
       40, 0, 176400},
      {"two channels", kInputStream, kAudioStreamPropertyVirtualFormat, with(96000, stereo), 40,
       kAudioDeviceUnsupportedFormatError, std::nullopt},
      {"16-bit samples", kInputStream, kAudioStreamPropertyVirtualFormat, with(96000, sixteenBit), 40,
       kAudioDeviceUnsupportedFormatError, std::nullopt},
      {"integer samples", kOutputStream, kAudioStreamPropertyPhysicalFormat, with(96000, integer), 40,
       kAudioDeviceUnsupportedFormatError, std::nullopt},
      {"not linear PCM", kOutputStream, kAudioStreamPropertyPhysicalFormat, with(96000, notPCM), 40,
       kAudioDeviceUnsupportedFormatError, std::nullopt},
      {"22050 Hz", kInputStream, kAudioStreamPropertyVirtualFormat, with(22050, same), 40,
       kAudioHardwareIllegalOperationError, std::nullopt},
      {"a 36-byte value", kInputStream, kAudioStreamPropertyVirtualFormat, with(96000, same), 36,
       kAudioHardwareBadPropertySizeError, std::nullopt},
      {"a 56-byte value", kInputStream, kAudioStreamPropertyVirtualFormat, with(96000, same), 56,
       kAudioHardwareBadPropertySizeError, std::nullopt},
      {"direction is not settable", kInputStream, kAudioStreamPropertyDirection, with(96000, same), 40,
       kAudioHardwareUnsupportedOperationError, std::nullopt},
      {"available formats are not settable", kOutputStream, kAudioStreamPropertyAvailableVirtualFormats,
       with(96000, same), 56, kAudioHardwareUnsupportedOperationError, std::nullopt},
      // The order of the checks: each row fails two checks; the earlier one answers.
      {"selector before size", kOutputStream, kAudioStreamPropertyDirection, with(96000, same), 3,
       kAudioHardwareUnsupportedOperationError, std::nullopt},
      {"size before format", kOutputStream, kAudioStreamPropertyVirtualFormat, with(96000, stereo), 36,
       kAudioHardwareBadPropertySizeError, std::nullopt},
      {"format before rate", kOutputStream, kAudioStreamPropertyVirtualFormat, with(22050, stereo), 40,
       kAudioDeviceUnsupportedFormatError, std::nullopt},
      {"size before rate", kOutputStream, kAudioStreamPropertyPhysicalFormat, with(22050, same), 39,
       kAudioHardwareBadPropertySizeError, std::nullopt},
  };
  // Each row starts from a reset driver, so the rate is 48000 and no earlier request remains. The
  // 64-byte buffer keeps a 56-byte set inside its storage; the bytes past the 40-byte format are
  // zero.
  for (const Case &row : cases) {
    SCOPED_TRACE(row.what);
    driver.Reset();
    unsigned char data[64] = {};
    std::memcpy(data, &row.format, sizeof(row.format));
    const AudioObjectPropertyAddress address = Address(row.selector);
    EXPECT_EQ(driver->SetPropertyData(driver.ref, row.stream, 0, &address, 0, nullptr, row.size, data), row.status);
    // Checks the row's expected request, or none for nullopt, against what the host recorded.
    driver.host->ExpectOnlyRequest(row.request);
    // Until the host performs the change, both streams still read the old rate,
    // and the format itself never changes shape.
    for (AudioObjectID stream : {kInputStream, kOutputStream}) {
      // Even an accepted set leaves both streams at 48000 until the host performs the change.
      const Answer format = GetProperty(driver.ref, stream, Address(kAudioStreamPropertyPhysicalFormat), 40);
      ExpectFormat(format.As<AudioStreamBasicDescription>(), 48000.0);
    }
  }
  driver.Reset();
}

// The host deactivates a stream no client uses: the driver keeps each stream's
// state apart, reads it back and tells the host of each change (a stream's
// state is no IO configuration, so it is announced, not requested).
TEST(DriverStreams, IsActiveKeepsWhatTheHostSetsAndAnnouncesChanges) {
  // The rows run in sequence on one reset driver, so each row starts from the previous row's
  // state. Both streams start active, so the first row expects input 0 and output 1. Setting the
  // same value again succeeds but announces nothing. A 2-byte or 8-byte value is rejected and
  // leaves both states unchanged.
  const SharedDriver &driver = Shared();
  driver.Reset();
  const AudioObjectPropertyAddress sact = Address(kAudioStreamPropertyIsActive);
  // Reads a stream's IsActive as a 4-byte UInt32.
  const auto active = [&](AudioObjectID stream) {
    const Answer answer = GetProperty(driver.ref, stream, sact, 4);
    EXPECT_EQ(answer.status, 0);
    return answer.As<UInt32>();
  };
  struct Case {
    const char *what;
    AudioObjectID stream;
    UInt32 value;
    UInt32 size;
    OSStatus status;
    UInt32 input, output;  // what the streams read afterwards
    bool announced;        // one PropertiesChanged(stream, 'sact')
  };
  const Case cases[] = {
      {"input off", kInputStream, 0, 4, 0, 0, 1, true},
      {"input off again: no change", kInputStream, 0, 4, 0, 0, 1, false},
      {"output off too", kOutputStream, 0, 4, 0, 0, 0, true},
      {"a 2-byte value", kInputStream, 1, 2, kAudioHardwareBadPropertySizeError, 0, 0, false},
      {"an 8-byte value", kOutputStream, 1, 8, kAudioHardwareBadPropertySizeError, 0, 0, false},
      {"input on again", kInputStream, 1, 4, 0, 1, 0, true},
      {"output on again", kOutputStream, 1, 4, 0, 1, 1, true},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.what);
    // Clears what the host recorded, so Changes() below shows only this row's announcement.
    driver.host->ClearRecords();
    // Eight bytes, so the 8-byte case reads within the buffer.
    unsigned char data[8] = {};
    std::memcpy(data, &row.value, sizeof(row.value));
    EXPECT_EQ(driver->SetPropertyData(driver.ref, row.stream, 0, &sact, 0, nullptr, row.size, data), row.status);
    EXPECT_EQ(active(kInputStream), row.input);
    EXPECT_EQ(active(kOutputStream), row.output);
    const std::vector<PropertyChange> expected =
        row.announced ? std::vector<PropertyChange>{{row.stream, {kAudioStreamPropertyIsActive}}}
                      : std::vector<PropertyChange>{};
    EXPECT_EQ(driver.host->Changes(), expected);
  }
  // Across all rows, the host was never called while the driver held a lock.
  EXPECT_EQ(driver.host->CallsUnderALock(), 0);
  // Nothing else: no rate request, and the formats stay.
  EXPECT_TRUE(driver.host->Requests().empty());
  driver.Reset();
}

}  // namespace
}  // namespace drivertest
