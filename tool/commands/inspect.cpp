#include "commands/commands.h"
#include "devices.h"
#include "output.h"

#include <cmath>
#include <cstddef>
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
// is printed when it is a dictionary. True when the line was printed.
bool printComposition(AudioObjectID device) {
  const AudioObjectPropertyAddress address = prop(kAudioAggregateDevicePropertyComposition);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != noErr) return false;
  const CFOwner<CFDictionaryRef> composition = readCFObject<CFDictionaryRef>(device, address);
  if (!composition || CFGetTypeID(composition.get()) != CFDictionaryGetTypeID()) return false;
  const CFOwner<CFStringRef> description(CFCopyDescription(composition.get()));
  if (!description) return false;
  printLine("composition: " + cfText(description.get()));
  return true;
}

std::string streamLine(AudioObjectID stream) {
  AudioStreamBasicDescription format{};
  readScalar(stream, prop(kAudioStreamPropertyVirtualFormat), format);
  UInt32 startingChannel = 0;
  readScalar(stream, prop(kAudioStreamPropertyStartingChannel), startingChannel);

  return "output stream " + std::to_string(stream) + ": " + std::to_string(format.mChannelsPerFrame) +
         " ch, starting channel " + std::to_string(startingChannel) + ", rate " + rateText(format.mSampleRate);
}

// The nominal rates the device takes, so that a rate request can be chosen
// from them: "nominal rates: 44100.0, 48000.0", a continuous range as
// "8000.0 to 192000.0". Nothing when the device reports none.
void printNominalRates(AudioObjectID device) {
  const PropertyList<AudioValueRange> ranges =
      readList<AudioValueRange>(device, prop(kAudioDevicePropertyAvailableNominalSampleRates));
  if (ranges.status != noErr || ranges.entries.empty()) return;
  std::string line = "nominal rates: ";
  for (std::size_t i = 0; i < ranges.entries.size(); ++i) {
    const AudioValueRange &range = ranges.entries[i];
    if (i > 0) line += ", ";
    line += rateText(range.mMinimum);
    if (range.mMaximum != range.mMinimum) line += " to " + rateText(range.mMaximum);
  }
  printLine(line);
}

}  // namespace

void runInspect() {
  const std::optional<AudioObjectID> device = findDevice(args[2]);
  if (!device) jsonFailure(bareFailureLine());

  const bool composition = printComposition(*device);

  // The read's status is not examined: entries it leaves unwritten stay 0 and
  // are reported as stream 0.
  const PropertyList<AudioObjectID> streams =
      readList<AudioObjectID>(*device, prop(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput));
  for (AudioObjectID stream : streams.entries) printLine(streamLine(stream));
  // An input-only device would otherwise show nothing of its own, which reads
  // as if the command had failed.
  if (!composition && streams.entries.empty()) printLine("no aggregate composition and no output streams");

  // The rates are asked for by name, so that the report of every other call
  // stays exactly as scripts read it.
  if (args.size() > 3 && args[3] == "--rates") printNominalRates(*device);
}
