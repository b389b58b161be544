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
  AudioObjectID device = kAudioObjectUnknown;
  readScalar(kAudioObjectSystemObject, prop(kAudioHardwarePropertyDefaultOutputDevice), device);

  JsonObject answer = successObject();
  addText(answer, "uid", stringProp(device, kAudioDevicePropertyDeviceUID));
  addText(answer, "name", stringProp(device, kAudioObjectPropertyName));
  printLine(finish(answer));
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
  readScalar(*device, address, rate);

  JsonObject answer = successObject();
  addInteger(answer, "rate", wholeRate(rate));
  printLine(finish(answer));
}
