// A capture follows its device: against a scripted audio system whose
// listeners the test calls, as the platform would after another program
// changed the device, each change ends the capture with its reason, and what
// changes nothing the header promised ends nothing.
#include "capture/capture.h"
#include "scripted_platform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace {

constexpr AudioObjectID kDevice = 10;
constexpr AudioObjectID kFirst = 21;   // input stream of 2 channels
constexpr AudioObjectID kSecond = 22;  // input stream of 6 channels

template <class T>
FakeProperty value(const T &data) {
  FakeProperty property;
  property.size = sizeof(T);
  property.bytes.resize(sizeof(T));
  std::memcpy(property.bytes.data(), &data, sizeof(T));
  return property;
}

FakeProperty idList(const std::vector<AudioObjectID> &ids) {
  FakeProperty property;
  property.size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  property.bytes.resize(property.size);
  std::memcpy(property.bytes.data(), ids.data(), property.size);
  return property;
}

AudioStreamBasicDescription floatFormat(Float64 rate, UInt32 channels) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 4 * channels;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4 * channels;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  return format;
}

FakeProperty &property(AudioObjectID object, AudioObjectPropertySelector selector,
                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return gProperties[{object, selector, scope}];
}

void setRate(Float64 rate) {
  property(kDevice, kAudioDevicePropertyNominalSampleRate) = value(rate);
}

void setFormat(AudioObjectID stream, const AudioStreamBasicDescription &format) {
  property(stream, kAudioStreamPropertyVirtualFormat) = value(format);
}

// A device of two input streams at 48 kHz.
void scriptDevice() {
  gProperties.clear();
  setRate(48000.0);
  property(kDevice, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput) = idList({kFirst, kSecond});
  setFormat(kFirst, floatFormat(48000.0, 2));
  setFormat(kSecond, floatFormat(48000.0, 6));
}

std::vector<CaptureEnd> gEnds;
void recordEnd(CaptureEnd why) {
  gEnds.push_back(why);
}

// Follows the scripted device with what set-up reads from it now, or with
// the header's `rate` when given (nullopt: a read that failed).
void follow(std::optional<std::optional<Float64>> rate = std::nullopt) {
  gEnds.clear();
  clearListeners();
  CaptureDeviceState promised = readCaptureDeviceState(kDevice);
  if (rate) promised.rate = *rate;
  followCaptureDevice(kDevice, std::make_shared<const CaptureDeviceState>(promised), recordEnd);
}

struct Announce {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal;
};
constexpr Announce kRate{kDevice, kAudioDevicePropertyNominalSampleRate};
constexpr Announce kStreams{kDevice, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput};

TEST(CaptureFollow, ChangesEndTheCaptureWithTheirReason) {
  const AudioStreamBasicDescription first = floatFormat(48000.0, 2);
  const struct {
    const char *what;
    std::function<void()> change;
    Announce told;
    std::vector<CaptureEnd> ends;
  } cases[] = {
      {"a new rate", [] { setRate(96000.0); }, kRate, {kCaptureRateChanged}},
      {"a rate a fraction away", [] { setRate(48000.5); }, kRate, {kCaptureRateChanged}},
      {"a new rate, told first by a stream's format",
       [] {
         setRate(44100.0);
         setFormat(kFirst, floatFormat(44100.0, 2));
         setFormat(kSecond, floatFormat(44100.0, 6));
       },
       {kFirst, kAudioStreamPropertyVirtualFormat},
       {kCaptureRateChanged}},
      {"the same rate told again", [] {}, kRate, {}},
      {"a stream's channels",
       [] { setFormat(kSecond, floatFormat(48000.0, 4)); },
       {kSecond, kAudioStreamPropertyVirtualFormat},
       {kCaptureFormatChanged}},
      {"a stream's sample type",
       [&] {
         AudioStreamBasicDescription integer = first;
         integer.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
         integer.mBitsPerChannel = 16;
         integer.mBytesPerFrame = integer.mBytesPerPacket = 4;
         setFormat(kFirst, integer);
       },
       {kFirst, kAudioStreamPropertyVirtualFormat},
       {kCaptureFormatChanged}},
      {"a stream's own rate under the same nominal rate",
       [] { setFormat(kFirst, floatFormat(96000.0, 2)); },
       {kFirst, kAudioStreamPropertyVirtualFormat},
       {kCaptureFormatChanged}},
      {"a stream fewer",
       [] { property(kDevice, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput) = idList({kFirst}); },
       kStreams,
       {kCaptureFormatChanged}},
      {"the streams in another order",
       [] {
         property(kDevice, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput) = idList({kSecond, kFirst});
       },
       kStreams,
       {kCaptureFormatChanged}},
      // A device that no longer answers has gone: that end is the 'livn' listener's.
      {"the rate no longer read",
       [] {
         FakeProperty gone;
         gone.sizeStatus = gone.getStatus = kAudioHardwareBadObjectError;
         property(kDevice, kAudioDevicePropertyNominalSampleRate) = gone;
       },
       kRate,
       {}},
      {"a stream's format no longer read",
       [] { property(kFirst, kAudioStreamPropertyVirtualFormat).getStatus = kAudioHardwareBadObjectError; },
       {kFirst, kAudioStreamPropertyVirtualFormat},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    scriptDevice();
    follow();
    EXPECT_EQ(gEnds, std::vector<CaptureEnd>{}) << "the device was as promised when the listeners came";
    c.change();
    EXPECT_EQ(announceChange(c.told.object, c.told.selector, c.told.scope), 1) << "nobody listens there";
    EXPECT_EQ(gEnds, c.ends);
  }
  clearListeners();
}

// A change between the header's read and the listeners' arrival would be
// told to nobody: following checks the device once the listeners are there.
TEST(CaptureFollow, AChangeBeforeTheListenersEndsTheCaptureAtOnce) {
  scriptDevice();
  follow(std::optional<Float64>(44100.0));  // the header said 44100; the device is at 48000 by now
  EXPECT_EQ(gEnds, std::vector<CaptureEnd>{kCaptureRateChanged});
  clearListeners();
}

// A header that could show no rate (the read failed) promised none, and a
// device that answers NaN twice has not changed.
TEST(CaptureFollow, ARateThatWasNeverKnownPromisesNothing) {
  const struct {
    const char *what;
    std::optional<Float64> header;
    Float64 before, after;
    std::vector<CaptureEnd> ends;
  } cases[] = {
      {"unread at set-up", std::nullopt, 48000.0, 96000.0, {}},
      {"NaN, then NaN",
       std::numeric_limits<Float64>::quiet_NaN(),
       std::numeric_limits<Float64>::quiet_NaN(),
       std::numeric_limits<Float64>::quiet_NaN(),
       {}},
      {"NaN, then a number",
       std::numeric_limits<Float64>::quiet_NaN(),
       std::numeric_limits<Float64>::quiet_NaN(),
       48000.0,
       {kCaptureRateChanged}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    scriptDevice();
    setRate(c.before);
    follow(std::optional<std::optional<Float64>>(c.header));
    setRate(c.after);
    announceChange(kRate.object, kRate.selector, kRate.scope);
    EXPECT_EQ(gEnds, c.ends);
  }
  clearListeners();
}

}  // namespace
