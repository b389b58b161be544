// Set-up of the capture command, on the main thread: operands, device
// preparation, header line, capture context, IO block, start, stop handler.
#include "capture/capture.h"
#include "devices.h"
#include "output.h"

#include <Block.h>
#include <CoreFoundation/CoreFoundation.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Ends the process at once with status 0: no stdio, no exit handlers, nothing
// that isn't safe inside a signal handler. The device and IOProc go with the process.
void stopHandler(int) { _exit(0); }

std::string errorObject(std::string_view message) {
    JsonObject object;
    addText(object, "error", message);
    return finish(object);
}

[[noreturn]] void captureFailure(std::string_view message) {
    stderrLine(errorObject(message));
    std::exit(1);
}

}  // namespace

void captureCommand() {
    std::optional<std::string_view> frames;
    if (args.size() > 4) frames = args[4];
    runCapture(args[2], captureChannelsOperand(args[3]), captureFramesOperand(frames));
}

void runCapture(const std::string &deviceText, std::int64_t wantCh, std::uint32_t frames) {
    const std::optional<AudioObjectID> found = findDevice(deviceText);
    if (!found) captureFailure(kDeviceNotFound);
    const AudioObjectID device = *found;

    const std::int64_t deviceChannels = channelCount(device, kAudioObjectPropertyScopeInput);
    if (deviceChannels <= 0) captureFailure("device has no inputs");

    // The device may refuse the size or grant another; what it reports afterwards counts.
    const AudioObjectPropertyAddress frameSize = prop(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput);
    AudioObjectSetPropertyData(device, &frameSize, 0, nullptr, sizeof(frames), &frames);
    UInt32 granted = 0;
    UInt32 size = sizeof(granted);
    AudioObjectGetPropertyData(device, &frameSize, 0, nullptr, &size, &granted);

    const AudioObjectPropertyAddress rateAddress = prop(kAudioDevicePropertyNominalSampleRate);
    Float64 rate = 0.0;
    size = sizeof(rate);
    AudioObjectGetPropertyData(device, &rateAddress, 0, nullptr, &size, &rate);

    const std::int64_t channels = std::max<std::int64_t>(std::min(deviceChannels, wantCh), 1);

    JsonObject header;
    addInteger(header, "rate", wholeRate(rate));
    addInteger(header, "channels", channels);
    addInteger(header, "deviceChannels", deviceChannels);
    addInteger(header, "frames", granted);
    stderrLine(finish(header));

    // Zero-filled, so a slot no cycle has written yet streams silence. Sized for
    // the largest cycle, so the IO block never allocates; never freed.
    auto *samples = static_cast<std::int16_t *>(
        std::calloc(static_cast<std::size_t>(channels), kCaptureFrameCap * sizeof(std::int16_t)));
    if (samples == nullptr) captureFailure("out of memory");

    // The IO block's write must never wait for a slow reader.
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags != -1) fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);

    auto context = std::make_shared<CaptureContext>();
    context->frameCap = kCaptureFrameCap;
    context->channels = channels;
    context->samples = samples;
    // Read here, before the IOProc exists: the IO thread only reads the field.
    context->variant = captureVariantOfMachine();

    AudioDeviceIOProcID procID = nullptr;
    AudioDeviceIOBlock block = makeCaptureBlock(std::move(context));
    const OSStatus created = AudioDeviceCreateIOProcIDWithBlock(&procID, device, nullptr, block);
    Block_release(block);  // the platform keeps its own copy
    if (created != noErr || procID == nullptr) {
        JsonObject line;
        addText(line, "error", withStatus("create IOProc failed", created));
        stderrLine(finish(line));
        std::exit(1);
    }

    if (AudioDeviceStart(device, procID) != noErr) captureFailure("AudioDeviceStart failed");

    signal(SIGTERM, stopHandler);
    signal(SIGINT, stopHandler);
    signal(SIGPIPE, stopHandler);

    CFRunLoopRun();
    std::exit(0);
}
