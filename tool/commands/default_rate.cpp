#include "commands/commands.h"
#include "devices.h"
#include "operands.h"
#include "output.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace {

// How long `rate` waits at most for a device to perform a rate it accepted.
// A device switches when the audio server gets round to it, which can take a
// while on a busy machine; the wait ends as soon as the device reports the
// switch, so this bound only matters for a device that never does.
constexpr auto kRateChangeWait = std::chrono::seconds(2);

// What the nominal-rate listener has heard since it was added.
struct RateChange {
  std::mutex mutex;
  std::condition_variable changed;
  bool heard = false;
};

OSStatus rateChanged(AudioObjectID, UInt32, const AudioObjectPropertyAddress *, void *context) {
  auto *change = static_cast<RateChange *>(context);
  std::lock_guard<std::mutex> lock(change->mutex);
  change->heard = true;
  change->changed.notify_all();
  return noErr;
}

// Asks the device for `value` and, unless it runs at that rate already,
// returns once its listeners were told of the change: only then has the
// device performed it (a rate read earlier may show it half done), whatever
// rate it settled on. A refusal ends the process with the JSON failure.
void setRate(AudioObjectID device, const AudioObjectPropertyAddress &address, Float64 value) {
  // Lives as long as the process, never destroyed: a notification that comes
  // after the wait gave up, or while the process exits, still finds it.
  static RateChange &change = *new RateChange;
  Float64 before = 0.0;
  readScalar(device, address, before);
  const bool listening = AudioObjectAddPropertyListener(device, &address, rateChanged, &change) == noErr;
  const OSStatus status = AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof(value), &value);
  if (status != noErr) jsonFailure(errorLine(withStatus("set rate failed", status)));
  if (listening && before != value) {
    std::unique_lock<std::mutex> lock(change.mutex);
    change.changed.wait_for(lock, kRateChangeWait, [] { return change.heard; });
  }
  if (listening) AudioObjectRemovePropertyListener(device, &address, rateChanged, &change);
}

}  // namespace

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
      setRate(*device, address, *requested);
    }
  }

  Float64 rate = 0.0;
  readScalar(*device, address, rate);

  JsonObject answer = successObject();
  addInteger(answer, "rate", wholeRate(rate));
  printLine(finish(answer));
}
