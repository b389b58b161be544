// proc_pidpath and sysctlbyname of the stand-in, answered by the registered
// provider (the simulated audio system). Any thread; never blocks beyond what
// the provider does.
#include <libproc.h>
#include <standin/system_info.h>
#include <sys/sysctl.h>

#include <errno.h>
#include <stdatomic.h>
#include <string.h>

static _Atomic(const StandInSystemInfo *) gInfo = NULL;

void StandInSetSystemInfo(const StandInSystemInfo *info) {
  atomic_store(&gInfo, info);
}

int proc_pidpath(int pid, void *buffer, uint32_t buffersize) {
  if (buffersize < PROC_PIDPATHINFO_SIZE) {
    errno = ENOMEM;
    return 0;
  }
  if (buffersize > PROC_PIDPATHINFO_MAXSIZE) {
    errno = EOVERFLOW;
    return 0;
  }
  const StandInSystemInfo *info = atomic_load(&gInfo);
  if (buffer == NULL || info == NULL || info->copyProcessPath == NULL) {
    errno = buffer == NULL ? EFAULT : ESRCH;
    return 0;
  }
  int error = info->copyProcessPath(pid, (char *)buffer, buffersize);
  if (error != 0) {
    errno = error;
    return 0;
  }
  return (int)strlen((const char *)buffer);
}

// A whole-number name, answered as an int.
static int integerValue(const StandInSystemInfo *info, const char *name, void *oldp, size_t *oldlenp,
                        const void *newp) {
  int value = 0;
  int error = info == NULL || info->copyInteger == NULL ? ENOENT : info->copyInteger(name, &value);
  if (error == 0 && newp != NULL) error = EPERM;
  if (error == 0 && oldp != NULL) {
    if (*oldlenp < sizeof value)
      error = ENOMEM;
    else
      memcpy(oldp, &value, sizeof value);
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  *oldlenp = sizeof value;
  return 0;
}

// Read-only: "kern.osproductversion" as a text, every other name as a whole
// number, as far as the provider knows it. As on Darwin: a null old pointer
// asks for the size, too little room is ENOMEM.
int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, void *newp, size_t newlen) {
  (void)newlen;
  if (name == NULL || oldlenp == NULL) {
    errno = EINVAL;
    return -1;
  }
  const StandInSystemInfo *info = atomic_load(&gInfo);
  if (strcmp(name, "kern.osproductversion") != 0) return integerValue(info, name, oldp, oldlenp, newp);
  if (newp != NULL) {
    errno = EPERM;
    return -1;
  }
  if (info == NULL || info->copyProductVersion == NULL) {
    errno = ENOENT;
    return -1;
  }
  size_t length = 0;
  int error = info->copyProductVersion(NULL, 0, &length);
  if (error == 0 && oldp != NULL) {
    if (*oldlenp < length + 1)
      error = ENOMEM;
    else
      error = info->copyProductVersion((char *)oldp, *oldlenp, &length);
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  *oldlenp = length + 1;
  return 0;
}
