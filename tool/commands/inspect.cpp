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

void printComposition(AudioObjectID device) {
    const AudioObjectPropertyAddress address = prop(kAudioAggregateDevicePropertyComposition);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != noErr) return;
    CFDictionaryRef composition = nullptr;
    size = sizeof(composition);
    const OSStatus status = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &composition);
    if (composition == nullptr) return;
    if (status == noErr && CFGetTypeID(composition) == CFDictionaryGetTypeID()) {
        CFStringRef description = CFCopyDescription(composition);
        if (description != nullptr) {
            printLine("composition: " + cfText(description));
            CFRelease(description);
        }
    }
    CFRelease(composition);
}

std::string streamLine(AudioObjectID stream) {
    AudioStreamBasicDescription format{};
    AudioObjectPropertyAddress address = prop(kAudioStreamPropertyVirtualFormat);
    UInt32 size = sizeof(format);
    AudioObjectGetPropertyData(stream, &address, 0, nullptr, &size, &format);

    UInt32 startingChannel = 0;
    address = prop(kAudioStreamPropertyStartingChannel);
    size = sizeof(startingChannel);
    AudioObjectGetPropertyData(stream, &address, 0, nullptr, &size, &startingChannel);

    return "output stream " + std::to_string(stream) + ": " + std::to_string(format.mChannelsPerFrame) +
           " ch, starting channel " + std::to_string(startingChannel) + ", rate " + rateText(format.mSampleRate);
}

}  // namespace

void runInspect() {
    const std::optional<AudioObjectID> device = findDevice(args[2]);
    if (!device) jsonFailure(bareFailureLine());

    printComposition(*device);

    const AudioObjectPropertyAddress address = prop(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(*device, &address, 0, nullptr, &size) != noErr) return;
    // Entries the read leaves unwritten stay 0 and are reported as stream 0.
    std::vector<AudioObjectID> streams(size / sizeof(AudioObjectID), kAudioObjectUnknown);
    if (!streams.empty()) {
        UInt32 room = static_cast<UInt32>(streams.size() * sizeof(AudioObjectID));
        AudioObjectGetPropertyData(*device, &address, 0, nullptr, &room, streams.data());
    }
    for (AudioObjectID stream : streams) printLine(streamLine(stream));
}
