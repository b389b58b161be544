// CoreFoundation stand-in: CFURL, for file URLs ("file:///path", trailing slash for directories).
#ifndef RINGFOLD_STANDIN_CFURL_H
#define RINGFOLD_STANDIN_CFURL_H

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFString.h>

CF_EXTERN_C_BEGIN

typedef CF_ENUM(CFIndex, CFURLPathStyle) {
    kCFURLPOSIXPathStyle = 0,
    kCFURLHFSPathStyle = 1,
    kCFURLWindowsPathStyle = 2
};

typedef const struct __CFURL *CFURLRef;

CF_EXPORT CFTypeID CFURLGetTypeID(void);

// bufLen bytes of buffer are the path, so no NUL is needed; isDirectory is taken as given, not
// checked on disk.
CF_EXPORT CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8 *buffer, CFIndex bufLen, Boolean isDirectory) CF_RETURNS_RETAINED;

// Copy rule: the caller releases the string; pathStyle picks the separator convention of the
// result.
CF_EXPORT CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) CF_RETURNS_RETAINED;

CF_EXTERN_C_END

#endif
