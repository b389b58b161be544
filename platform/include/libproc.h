// Process information, for the stand-in build: the one call of Darwin's
// <libproc.h> that we use, with its signature. The simulated machine answers
// it from the system file's process objects (docs/system-file.md).
#ifndef RINGFOLD_STANDIN_LIBPROC_H
#define RINGFOLD_STANDIN_LIBPROC_H

#include <stdint.h>
#include <sys/types.h>

// Room a caller gives proc_pidpath: at least one path (1024 bytes on Darwin),
// at most four.
#define PROC_PIDPATHINFO_SIZE 1024
#define PROC_PIDPATHINFO_MAXSIZE (4 * PROC_PIDPATHINFO_SIZE)

#ifdef __cplusplus
extern "C" {
#endif

// Writes the executable path of process `pid`, NUL-terminated, into `buffer`
// and returns its length; 0 with errno set when it can't (ENOMEM or EOVERFLOW
// for a size outside the range above, ESRCH for an unknown process).
int proc_pidpath(int pid, void *buffer, uint32_t buffersize);

#ifdef __cplusplus
}
#endif

#endif
