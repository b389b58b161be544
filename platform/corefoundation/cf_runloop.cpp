// CoreFoundation stand-in: CFRunLoopRun. A loop has no sources and nothing stops it, so
// running it parks the thread in poll() (a blocking call the sanitizers know, so signal
// handlers run at once and may end the process). That is what a caller sees on the main
// thread of a Mac too: there the main run loop serves the main dispatch queue, which
// counts as a source, so CFRunLoopRun does not return while nothing stops the loop.
#include "internal.h"

#include <poll.h>

extern "C" void CFRunLoopRun(void) {
  for (;;) ::poll(nullptr, 0, -1);
}
