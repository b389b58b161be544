// Test control of the stand-in host clock (mach_absolute_time, mach_timebase_info).
// Not an Apple interface: only tests include it. All functions are thread-safe.
#ifndef RINGFOLD_STANDIN_HOST_CLOCK_H
#define RINGFOLD_STANDIN_HOST_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Freezes the clock: mach_absolute_time() answers `ticks` until the next call.
void StandInHostClockSet(uint64_t ticks);
// Moves a frozen clock forward by `ticks` (a running clock is frozen at its
// current reading first).
void StandInHostClockAdvance(uint64_t ticks);
// The timebase mach_timebase_info() reports from now on (0 values allowed, to
// exercise callers' guards).
void StandInHostClockSetTimebase(uint32_t numer, uint32_t denom);
// Back to the running clock: CLOCK_MONOTONIC nanoseconds, timebase 1/1.
void StandInHostClockUseReal(void);

#ifdef __cplusplus
}
#endif

#endif
