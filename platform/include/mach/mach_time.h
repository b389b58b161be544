// The host tick clock, for the stand-in build: Apple's <mach/mach_time.h> subset.
// Ticks are CLOCK_MONOTONIC nanoseconds with a 1/1 timebase unless a test takes
// control of the clock through <standin/host_clock.h>.
#ifndef RINGFOLD_STANDIN_MACH_MACH_TIME_H
#define RINGFOLD_STANDIN_MACH_MACH_TIME_H

#include <stdint.h>
#include <mach/kern_return.h>

#ifdef __cplusplus
extern "C" {
#endif

// Host ticks times numer / denom are nanoseconds.
struct mach_timebase_info {
  uint32_t numer;
  uint32_t denom;
};
typedef struct mach_timebase_info *mach_timebase_info_t;
typedef struct mach_timebase_info mach_timebase_info_data_t;

kern_return_t mach_timebase_info(mach_timebase_info_t info);
uint64_t mach_absolute_time(void);

#ifdef __cplusplus
}
#endif

#endif
