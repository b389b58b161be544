// A plug-in of the capture tests that holds a process inside the audio
// system's first load (where a device lookup waits), so that a test can stop
// the process at that moment: its factory, run while the server loads its
// plug-in folder, marks "<dir>/held" and waits until "<dir>/release" exists
// (at most 30 seconds), <dir> being $RINGFOLD_TEST_HOLD_DIR. It then makes
// nothing, so the server skips it with its one line.
#include <CoreFoundation/CoreFoundation.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" __attribute__((visibility("default"))) void *HoldAudio_Create(CFAllocatorRef, CFUUIDRef) {
  const char *dir = std::getenv("RINGFOLD_TEST_HOLD_DIR");
  if (dir == nullptr) return nullptr;
  const std::string held = std::string(dir) + "/held", release = std::string(dir) + "/release";
  const int marker = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (marker >= 0) ::close(marker);
  struct stat st {};
  for (int waited = 0; waited < 30000 && ::stat(release.c_str(), &st) != 0; ++waited) ::usleep(1000);
  return nullptr;
}
