// System information by name, for the stand-in build: Darwin's sysctlbyname
// with its signature. Linux has no such header; the stand-in answers the
// names listed in docs/system-file.md ("kern.osproductversion", the
// processor's "hw.optional." features and any whole number the file names)
// from the system file and refuses every other name with ENOENT.
#ifndef RINGFOLD_STANDIN_SYS_SYSCTL_H
#define RINGFOLD_STANDIN_SYS_SYSCTL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int sysctlbyname(const char *, void *, size_t *, void *, size_t);

#ifdef __cplusplus
}
#endif

#endif
