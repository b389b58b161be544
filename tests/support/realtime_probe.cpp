/*
 * Counts the heap allocations and mutex acquisitions the calling thread makes between
 * BeginRealtimeProbe and EndRealtimeProbe. The counters are shared atomics, but each hook adds to
 * them only while the thread-local flag is set, so other threads' calls are not counted. In
 * sanitizer builds only allocations are counted, through the sanitizer's malloc and free hooks.
 * Other builds interpose malloc, calloc, realloc, free and the pthread mutex calls, forward them
 * to the real functions, and also let a test make one calloc of a chosen size fail. On Linux,
 * ForbidSystemCalls installs a seccomp filter, and SystemCallFilterRefusal checks in a forked
 * child whether the kernel accepts one.
 */
#include "realtime_probe.h"

#include <atomic>
#include <cstddef>

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RINGFOLD_SANITIZED_BUILD 1
#endif
#endif

namespace {
// Constant-initialised, so reading it inside malloc allocates nothing.
thread_local bool tProbing = false;
std::atomic<long> gAllocations{0};
std::atomic<long> gLocks{0};

// Frees count as well as allocations, so the total is every allocator call made while probing.
void CountAllocation() {
  if (tProbing) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

#if defined(RINGFOLD_SANITIZED_BUILD)

#include <sanitizer/allocator_interface.h>

namespace {
void OnMalloc(const volatile void *, size_t) {
  CountAllocation();
}
void OnFree(const volatile void *) {
  CountAllocation();
}
// Runs before main, so allocations from the start of the process pass through the hooks.
__attribute__((constructor)) void InstallAllocatorHooks() {
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}
}  // namespace

namespace drivertest {
// Sanitizers provide their own malloc and mutex interceptors, so this build neither counts locks
// nor injects calloc failures, and these report that.
bool ProbeCountsLocks() {
  return false;
}
long LocksHeldByThisThread() {
  return 0;
}
bool FailNextCallocOf(unsigned long) {
  return false;
}
}  // namespace drivertest

#else

// glibc's allocator entry points, which the interposed functions forward to.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void __libc_free(void *block);

extern "C" void *malloc(size_t size) noexcept {
  CountAllocation();
  return __libc_malloc(size);
}

namespace {
// Byte size of the next calloc to fail; zero means no failure is armed.
std::atomic<size_t> gFailingCallocBytes{0};
}  // namespace

extern "C" void *calloc(size_t count, size_t size) noexcept {
  CountAllocation();
  size_t failing = gFailingCallocBytes.load();
  // The compare-exchange disarms the failure, and only the caller whose exchange succeeds gets
  // null. Example: after FailNextCallocOf(64), calloc(8, 8) returns null and the next calloc(8, 8)
  // succeeds.
  if (failing != 0 && count * size == failing && gFailingCallocBytes.compare_exchange_strong(failing, 0)) {
    return nullptr;
  }
  return __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, size_t size) noexcept {
  CountAllocation();
  return __libc_realloc(block, size);
}

extern "C" void free(void *block) noexcept {
  CountAllocation();
  __libc_free(block);
}

namespace {
using LockFunction = int (*)(pthread_mutex_t *);
std::atomic<LockFunction> gRealLock{nullptr};
std::atomic<LockFunction> gRealTryLock{nullptr};
std::atomic<LockFunction> gRealUnlock{nullptr};
// Mutexes this thread holds, whether or not a probe runs.
thread_local long tHeldLocks = 0;

// The real function is looked up with dlsym on first use and then cached in the slot.
LockFunction Resolve(std::atomic<LockFunction> &slot, const char *name) {
  LockFunction function = slot.load();
  if (function == nullptr) {
    function = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, name));
    slot.store(function);
  }
  return function;
}
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t *mutex) noexcept {
  if (tProbing) {
    // Each attempt is counted, even one that fails, while only a successful lock raises this
    // thread's held count.
    gLocks.fetch_add(1, std::memory_order_relaxed);
  }
  const int result = Resolve(gRealLock, "pthread_mutex_lock")(mutex);
  if (result == 0) {
    ++tHeldLocks;
  }
  return result;
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t *mutex) noexcept {
  if (tProbing) {
    gLocks.fetch_add(1, std::memory_order_relaxed);
  }
  const int result = Resolve(gRealTryLock, "pthread_mutex_trylock")(mutex);
  if (result == 0) {
    ++tHeldLocks;
  }
  return result;
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t *mutex) noexcept {
  const int result = Resolve(gRealUnlock, "pthread_mutex_unlock")(mutex);
  // The guard keeps the count from going negative when an unlock has no counted lock to match.
  if (result == 0 && tHeldLocks > 0) {
    --tHeldLocks;
  }
  return result;
}

namespace drivertest {
bool ProbeCountsLocks() {
  return true;
}
long LocksHeldByThisThread() {
  return tHeldLocks;
}
bool FailNextCallocOf(unsigned long bytes) {
  gFailingCallocBytes.store(bytes);
  return true;
}
}  // namespace drivertest

#endif

#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace drivertest {
// Filter trace: load the call number; exit_group jumps to ALLOW; futex jumps to ALLOW when
// allowed; write falls through to the argument check, and anything else jumps to KILL. A write is
// allowed only when its first argument equals `fd`. A disabled futex or write test compares
// against exit_group again, which was already matched, so it never allows anything new.
bool ForbidSystemCalls(int allowedWriteFd, bool allowFutex) {
  const auto fd = static_cast<unsigned>(allowedWriteFd);
  const bool writes = allowedWriteFd >= 0;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(allowFutex ? SYS_futex : SYS_exit_group), 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(writes ? SYS_write : SYS_exit_group), 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fd, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without no_new_privs an unprivileged process may not install a filter, and the && skips the
  // filter when that first prctl fails.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

std::string SystemCallFilterRefusal() {
  const pid_t child = fork();
  if (child == 0) {
    // The child's only calls after the filter are exit_group's.
    if (ForbidSystemCalls()) syscall(SYS_exit_group, 0);
    // Exit code 1 means prctl reported EINVAL and 2 means another failure, so the parent can tell
    // the two apart.
    syscall(SYS_exit_group, errno == EINVAL ? 1 : 2);
  }
  int status = 0;
  // An empty result covers both an accepted filter and a fork or wait that could not be done.
  if (child < 0 || waitpid(child, &status, 0) != child) return "";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1)
    return "the kernel interface refuses a seccomp filter (prctl(PR_SET_SECCOMP): EINVAL), as under qemu-user";
  return "";
}
}  // namespace drivertest
#else
namespace drivertest {
bool ForbidSystemCalls(int, bool) {
  return false;
}
std::string SystemCallFilterRefusal() {
  return "";
}
}  // namespace drivertest
#endif

namespace drivertest {

void BeginRealtimeProbe() {
  // Counters are reset before the flag is set, so the probe starts from zero.
  gAllocations.store(0);
  gLocks.store(0);
  tProbing = true;
}

RealtimeCounts EndRealtimeProbe() {
  // The flag is cleared before the counters are read, so this thread adds nothing more after the
  // end.
  tProbing = false;
  return RealtimeCounts{gAllocations.load(), gLocks.load()};
}

}  // namespace drivertest
