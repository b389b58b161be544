// A capture follows its device: the header line promised a rate and, through
// the device's input streams, a layout of float samples. When another program
// changes either while the stream runs, the stream's samples no longer are
// what the header says, so the capture ends instead of going on silently.
#include "capture/capture.h"
#include "devices.h"

#include <cmath>

namespace {

// Equal as numbers, and a NaN equal to a NaN: a device that answers NaN
// twice has not changed.
bool sameRate(Float64 a, Float64 b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

bool sameFormat(const AudioStreamBasicDescription &a, const AudioStreamBasicDescription &b) {
  return sameRate(a.mSampleRate, b.mSampleRate) && a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
         a.mBytesPerPacket == b.mBytesPerPacket && a.mFramesPerPacket == b.mFramesPerPacket &&
         a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
         a.mBitsPerChannel == b.mBitsPerChannel;
}

}  // namespace

CaptureDeviceState readCaptureDeviceState(AudioObjectID device) {
  CaptureDeviceState state;
  Float64 rate = 0.0;
  if (readScalar(device, prop(kAudioDevicePropertyNominalSampleRate), rate) == noErr) state.rate = rate;
  const PropertyList<AudioObjectID> streams =
      readList<AudioObjectID>(device, prop(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput));
  if (streams.status != noErr) return state;
  state.streams = streams.entries;
  for (AudioObjectID stream : streams.entries) {
    AudioStreamBasicDescription format{};
    if (readScalar(stream, prop(kAudioStreamPropertyVirtualFormat), format) == noErr)
      state.formats.emplace_back(format);
    else
      state.formats.emplace_back(std::nullopt);
  }
  return state;
}

CaptureEnd captureDeviceChange(const CaptureDeviceState &promised, const CaptureDeviceState &now) {
  if (promised.rate && now.rate && !sameRate(*promised.rate, *now.rate)) return kCaptureRateChanged;
  if (!promised.streams || !now.streams) return kCaptureRunning;
  if (*promised.streams != *now.streams) return kCaptureFormatChanged;
  for (std::size_t i = 0; i < promised.formats.size() && i < now.formats.size(); ++i) {
    const auto &was = promised.formats[i];
    const auto &is = now.formats[i];
    if (was && is && !sameFormat(*was, *is)) return kCaptureFormatChanged;
  }
  return kCaptureRunning;
}

void followCaptureDevice(AudioObjectID device, std::shared_ptr<const CaptureDeviceState> promised,
                         void (*end)(CaptureEnd)) {
  // One check for every listener: whichever hears of a change first reads
  // the whole device, so that a new rate is told as such even when a stream's
  // format announces it first.
  const auto check = [device, promised, end] {
    const CaptureEnd why = captureDeviceChange(*promised, readCaptureDeviceState(device));
    if (why != kCaptureRunning) end(why);
  };
  AudioObjectPropertyListenerBlock listener = ^(UInt32, const AudioObjectPropertyAddress *) {
    check();
  };
  const AudioObjectPropertyAddress rate = prop(kAudioDevicePropertyNominalSampleRate);
  AudioObjectAddPropertyListenerBlock(device, &rate, nullptr, listener);
  const AudioObjectPropertyAddress streams = prop(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
  AudioObjectAddPropertyListenerBlock(device, &streams, nullptr, listener);
  const AudioObjectPropertyAddress format = prop(kAudioStreamPropertyVirtualFormat);
  if (promised->streams)
    for (AudioObjectID stream : *promised->streams)
      AudioObjectAddPropertyListenerBlock(stream, &format, nullptr, listener);
  // Changed before the listeners were there.
  check();
}
