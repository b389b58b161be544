// Where the stand-in's Darwin calls (proc_pidpath, sysctlbyname) get their
// answers: the simulated audio system registers itself when its library is
// loaded, since the system file describes the machine's processes and OS
// version. Without a provider every process is unknown and every name absent.
// Not an Apple interface.
#ifndef RINGFOLD_STANDIN_SYSTEM_INFO_H
#define RINGFOLD_STANDIN_SYSTEM_INFO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StandInSystemInfo {
  // Copies the executable path of `pid`, NUL-terminated, into `buffer` of
  // `size` bytes. Returns 0, or the errno value to fail with.
  int (*copyProcessPath)(int pid, char *buffer, size_t size);
  // Copies the OS product version ("14.2.1"), NUL-terminated, into `buffer`
  // of `size` bytes and sets *length to its length without the NUL; with a
  // null buffer only sets *length. Returns 0, or the errno value to fail with.
  int (*copyProductVersion)(char *buffer, size_t size, size_t *length);
  // Sets *value to the whole-number value of `name` (a sysctl name such as
  // "hw.optional.avx2_0"). Returns 0, or the errno value to fail with
  // (ENOENT: the system has no such name).
  int (*copyInteger)(const char *name, int *value);
} StandInSystemInfo;

// Installs the provider (null: none). `info` must outlive every call. Any thread.
void StandInSetSystemInfo(const StandInSystemInfo *info);

#ifdef __cplusplus
}
#endif

#endif
