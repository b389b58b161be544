#include "commands/commands.h"
#include "devices.h"
#include "output.h"

#include <cstdlib>
#include <optional>

// Ends the process in every case. Only UIDs match, exactly: no names, no
// letter-case folding. The platform decides whether the device may go.
void runRemove() {
  const std::string &uid = args[2];
  std::optional<AudioObjectID> match;
  for (AudioObjectID device : allDevices()) {
    if (stringProp(device, kAudioDevicePropertyDeviceUID) == uid) {
      match = device;
      break;
    }
  }
  if (!match) jsonFailure(errorLine(kDeviceNotFound));

  const OSStatus status = AudioHardwareDestroyAggregateDevice(*match);
  if (status != noErr) jsonFailure(errorLine(withStatus("destroy failed", status)));
  printLine(finish(successObject()));
  std::exit(0);
}
