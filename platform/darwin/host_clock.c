// Host tick clock of the stand-in: CLOCK_MONOTONIC nanoseconds (timebase 1/1)
// unless a test froze it or chose another timebase. Called from any thread,
// including real-time IO threads: lock-free, never blocks.
#define _POSIX_C_SOURCE 200809L

#include <mach/mach_time.h>
#include <standin/host_clock.h>

#include <stdatomic.h>
#include <stdbool.h>
#include <time.h>

// Numerator in the high half, denominator in the low half, so a reader never
// sees the two halves of different settings.
static _Atomic uint64_t gTimebase = ((uint64_t)1 << 32) | 1u;
static _Atomic bool gFrozen = false;
static _Atomic uint64_t gFrozenTicks = 0;

static uint64_t monotonicNanoseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

uint64_t mach_absolute_time(void) {
  if (atomic_load(&gFrozen)) {
    return atomic_load(&gFrozenTicks);
  }
  return monotonicNanoseconds();
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info == NULL) {
    return KERN_INVALID_ARGUMENT;
  }
  uint64_t packed = atomic_load(&gTimebase);
  info->numer = (uint32_t)(packed >> 32);
  info->denom = (uint32_t)packed;
  return KERN_SUCCESS;
}

void StandInHostClockSet(uint64_t ticks) {
  atomic_store(&gFrozenTicks, ticks);
  atomic_store(&gFrozen, true);
}

void StandInHostClockAdvance(uint64_t ticks) {
  if (!atomic_load(&gFrozen)) {
    StandInHostClockSet(monotonicNanoseconds());
  }
  atomic_fetch_add(&gFrozenTicks, ticks);
}

void StandInHostClockSetTimebase(uint32_t numer, uint32_t denom) {
  atomic_store(&gTimebase, ((uint64_t)numer << 32) | denom);
}

void StandInHostClockUseReal(void) {
  atomic_store(&gFrozen, false);
  StandInHostClockSetTimebase(1, 1);
}
