// kq-audio's capture with a second client in the same process: a thread that
// sets the captured device's nominal rate once the device runs, as another
// program would. Arguments: <rate> <device> <channels> <frames>; what the
// capture writes and how it ends are the capture's own.
#include "capture/capture.h"
#include "devices.h"
#include "output.h"

#include <CoreAudio/AudioHardware.h>

#include <semaphore.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fputs("usage: rate_set_capture <rate> <device> <channels> <frames>\n", stderr);
    return 2;
  }
  args.assign(argv, argv + argc);
  const Float64 rate = std::strtod(argv[1], nullptr);
  const std::optional<AudioObjectID> device = findDevice(argv[2]);
  if (!device) {
    std::fputs("rate_set_capture: no such device\n", stderr);
    return 2;
  }
  static sem_t running;
  sem_init(&running, 0, 0);
  const AudioObjectPropertyAddress somewhere = prop(kAudioDevicePropertyDeviceIsRunningSomewhere);
  const AudioObjectID id = *device;
  AudioObjectAddPropertyListenerBlock(id, &somewhere, nullptr, ^(UInt32, const AudioObjectPropertyAddress *) {
    UInt32 value = 0;
    if (readScalar(id, somewhere, value) == noErr && value != 0) sem_post(&running);
  });
  std::thread([id, rate] {
    while (sem_wait(&running) != 0) {
    }
    const AudioObjectPropertyAddress nominal = prop(kAudioDevicePropertyNominalSampleRate);
    const OSStatus status = AudioObjectSetPropertyData(id, &nominal, 0, nullptr, sizeof rate, &rate);
    if (status != noErr) std::fprintf(stderr, "rate_set_capture: the set failed (%d)\n", static_cast<int>(status));
  }).detach();
  runCapture(argv[2], captureChannelsOperand(argv[3]), captureFramesOperand(std::string_view(argv[4])));
}
