#include "commands/commands.h"
#include "devices.h"
#include "operands.h"
#include "output.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <unistd.h>

void runDefault() {
    // No default output device leaves the ID at 0; both reads on it then fail
    // and the answer carries empty texts.
    const AudioObjectPropertyAddress address = prop(kAudioHardwarePropertyDefaultOutputDevice);
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof(device);
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device);

    JsonObject answer = successObject();
    addText(answer, "uid", stringProp(device, kAudioDevicePropertyDeviceUID));
    addText(answer, "name", stringProp(device, kAudioObjectPropertyName));
    printLine(finish(answer));
}

// Truncation toward zero; a rate that is not finite or beyond the signed 64-bit
// range has no whole number and is reported as 0, like an unreadable one.
static std::int64_t wholeRate(Float64 rate) {
    if (!(rate >= -0x1p63 && rate < 0x1p63)) return 0;
    return static_cast<std::int64_t>(rate);
}

void runRate() {
    const std::optional<AudioObjectID> device = findDevice(args[2]);
    if (!device) jsonFailure(errorLine(kDeviceNotFound));

    const AudioObjectPropertyAddress address = prop(kAudioDevicePropertyNominalSampleRate);
    if (args.size() > 3) {
        if (const std::optional<Float64> requested = rateOperand(args[3])) {
            const Float64 value = *requested;
            const OSStatus status = AudioObjectSetPropertyData(*device, &address, 0, nullptr, sizeof(value), &value);
            if (status != noErr) jsonFailure(errorLine(withStatus("set rate failed", status)));
            // The device switches asynchronously; give it time before reading back.
            usleep(300000);
        }
    }

    Float64 rate = 0.0;
    UInt32 size = sizeof(rate);
    AudioObjectGetPropertyData(*device, &address, 0, nullptr, &size, &rate);

    JsonObject answer = successObject();
    addInteger(answer, "rate", wholeRate(rate));
    printLine(finish(answer));
}
