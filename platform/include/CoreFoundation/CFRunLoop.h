// CoreFoundation stand-in: CFRunLoopRun only. The stand-in's run loop has no sources,
// timers or observers and nothing stops it: CFRunLoopRun parks the calling thread until
// the process ends. On Apple, the main thread's loop does not return either: it serves
// the main dispatch queue, which counts as a source (a loop with no source at all, on
// another thread, returns at once).
#ifndef RINGFOLD_STANDIN_CFRUNLOOP_H
#define RINGFOLD_STANDIN_CFRUNLOOP_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

CF_EXPORT void CFRunLoopRun(void);

CF_EXTERN_C_END

#endif
