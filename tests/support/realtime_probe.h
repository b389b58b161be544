// Counts what the calling thread does that a real-time path must not: allocator
// calls and mutex locks; and tells which mutexes a thread holds. The plain build
// interposes malloc, calloc, realloc, free and pthread_mutex_lock / trylock /
// unlock in the test executable; sanitizer builds, whose runtimes own those
// symbols, count allocations through the sanitizer's hooks and cannot count or
// track locks.
#ifndef RINGFOLD_TESTS_SUPPORT_REALTIME_PROBE_H
#define RINGFOLD_TESTS_SUPPORT_REALTIME_PROBE_H

#include <string>

namespace drivertest {

struct RealtimeCounts {
  long allocations;  // allocator calls, frees included
  long locks;        // pthread_mutex_lock / trylock calls
};

// Counting covers the calling thread only, between Begin and End.
void BeginRealtimeProbe();
RealtimeCounts EndRealtimeProbe();
bool ProbeCountsLocks();

// How many mutexes the calling thread holds now, counting those it locked
// through pthread_mutex_lock / trylock and not yet unlocked (plain build only;
// always 0 where ProbeCountsLocks() is false).
long LocksHeldByThisThread();

// System calls: from here on, any system call the calling thread makes ends
// the whole process with SIGSYS, except exit_group (and a write to
// `allowedWriteFd` when that is not -1, and futex when `allowFutex`). Threads
// the caller starts afterwards inherit the filter; threads that exist already
// don't. Linux only (seccomp): false where the filter can't be installed. For
// a forked child, whose death by SIGSYS its parent sees.
bool ForbidSystemCalls(int allowedWriteFd = -1, bool allowFutex = false);

// Why this system refuses ForbidSystemCalls's filter outright, tried in a forked
// child: empty when the kernel takes it, or when it fails otherwise than with
// EINVAL (an emulator's kernel interface, as qemu-user's, answers EINVAL to
// every filter). A test that needs the filter skips with the reason.
std::string SystemCallFilterRefusal();

// Makes the next calloc of exactly `bytes` bytes fail (plain build only; false
// where the allocator cannot be interposed).
bool FailNextCallocOf(unsigned long bytes);

}  // namespace drivertest

#endif
