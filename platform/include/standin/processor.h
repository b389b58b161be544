// The processor features that the stand-in's sysctlbyname reports when the
// system file doesn't say (docs/system-file.md, "sysctl"): this machine's own,
// under Darwin's names, read with the compiler's processor-feature builtins,
// which Linux's runtime provides. Not an Apple interface.
#ifndef RINGFOLD_STANDIN_PROCESSOR_H
#define RINGFOLD_STANDIN_PROCESSOR_H

#include <string.h>

// 1 or 0 for hw.optional.avx2_0, hw.optional.avx512f, hw.optional.avx512bw,
// hw.optional.avx512vl and hw.optional.avx512dq on x86-64; -1 for any other
// name, and for every name on other processors (Darwin doesn't have them there).
static inline int StandInProcessorFeature(const char *name) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (strcmp(name, "hw.optional.avx2_0") == 0) return __builtin_cpu_supports("avx2") ? 1 : 0;
  if (strcmp(name, "hw.optional.avx512f") == 0) return __builtin_cpu_supports("avx512f") ? 1 : 0;
  if (strcmp(name, "hw.optional.avx512bw") == 0) return __builtin_cpu_supports("avx512bw") ? 1 : 0;
  if (strcmp(name, "hw.optional.avx512vl") == 0) return __builtin_cpu_supports("avx512vl") ? 1 : 0;
  if (strcmp(name, "hw.optional.avx512dq") == 0) return __builtin_cpu_supports("avx512dq") ? 1 : 0;
#endif
  (void)name;
  return -1;
}

#endif
