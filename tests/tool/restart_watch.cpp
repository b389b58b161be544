// A program that only listens: it connects to the audio system, says
// "listening" on standard output, and says "restarted" and exits 0 once the
// system object's kAudioHardwarePropertyServiceRestarted listeners are told;
// exit status 1 when that doesn't come within a minute.
#include <CoreAudio/AudioHardware.h>

#include <semaphore.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

int main() {
  static sem_t told;
  sem_init(&told, 0, 0);
  const AudioObjectPropertyAddress restarted{kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
  if (AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &restarted, nullptr,
                                          ^(UInt32, const AudioObjectPropertyAddress *) {
                                            sem_post(&told);
                                          }) != noErr)
    return 2;
  std::puts("listening");
  std::fflush(stdout);
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 60;
  while (sem_timedwait(&told, &deadline) != 0)
    if (errno != EINTR) return 1;
  std::puts("restarted");
  std::fflush(stdout);
  return 0;
}
