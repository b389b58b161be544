#include "commands/commands.h"
#include "devices.h"
#include "output.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The shortest fixed-point text that reads back as the same double, always
// with a fractional part: 48000 -> "48000.0", 22050.5 -> "22050.5".
// printf and strtod round correctly, so the first number of decimals whose
// text reads back is the shortest form. Not-a-number and the infinities have
// no digits and are written "nan", "inf" and "-inf".
std::string rateText(Float64 rate) {
  if (std::isnan(rate)) return "nan";
  char text[1200];  // the longest fixed form of a double is under 1100 characters
  for (int decimals = 0; decimals <= 1100; ++decimals) {
    std::snprintf(text, sizeof(text), "%.*f", decimals, rate);
    if (std::strtod(text, nullptr) != rate) continue;
    std::string written = text;
    if (decimals == 0 && written.find_first_of("0123456789") != std::string::npos) written += ".0";
    return written;
  }
  return text;  // not reached for finite values; NaN never reads back equal
}

// Only a device that reports the composition's size is asked for it; the value
// is printed when it is a dictionary.
void printComposition(AudioObjectID device) {
  const AudioObjectPropertyAddress address = prop(kAudioAggregateDevicePropertyComposition);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != noErr) return;
  const CFOwner<CFDictionaryRef> composition = readCFObject<CFDictionaryRef>(device, address);
  if (!composition || CFGetTypeID(composition.get()) != CFDictionaryGetTypeID()) return;
  const CFOwner<CFStringRef> description(CFCopyDescription(composition.get()));
  if (description) printLine("composition: " + cfText(description.get()));
}

std::string streamLine(AudioObjectID stream) {
  AudioStreamBasicDescription format{};
  readScalar(stream, prop(kAudioStreamPropertyVirtualFormat), format);
  UInt32 startingChannel = 0;
  readScalar(stream, prop(kAudioStreamPropertyStartingChannel), startingChannel);

  return "output stream " + std::to_string(stream) + ": " + std::to_string(format.mChannelsPerFrame) +
         " ch, starting channel " + std::to_string(startingChannel) + ", rate " + rateText(format.mSampleRate);
}

}  // namespace

void runInspect() {
  const std::optional<AudioObjectID> device = findDevice(args[2]);
  if (!device) jsonFailure(bareFailureLine());

  printComposition(*device);

  // The read's status is not examined: entries it leaves unwritten stay 0 and
  // are reported as stream 0.
  const PropertyList<AudioObjectID> streams =
      readList<AudioObjectID>(*device, prop(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput));
  for (AudioObjectID stream : streams.entries) printLine(streamLine(stream));
}
