// CoreFoundation stand-in: CFRunLoopRun. A loop has no sources and nothing stops it, so
// running it parks the thread in poll() (a blocking call the sanitizers know, so signal
// handlers run at once and may end the process).
#include "internal.h"

#include <poll.h>

extern "C" void CFRunLoopRun(void) {
    for (;;) ::poll(nullptr, 0, -1);
}
