// CoreFoundation stand-in: CFURL, for file URLs ("file:///path", trailing slash for directories).
// Other schemes are kept as strings; file-system accessors return NULL/false for them.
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

CF_EXPORT CFURLRef CFURLCreateWithString(CFAllocatorRef allocator, CFStringRef URLString, CFURLRef baseURL) CF_RETURNS_RETAINED;
// Relative paths are resolved against the current directory at creation.
CF_EXPORT CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath, CFURLPathStyle pathStyle, Boolean isDirectory) CF_RETURNS_RETAINED;
CF_EXPORT CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8 *buffer, CFIndex bufLen, Boolean isDirectory) CF_RETURNS_RETAINED;
CF_EXPORT CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url, CFStringRef pathComponent, Boolean isDirectory) CF_RETURNS_RETAINED;
CF_EXPORT CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef allocator, CFURLRef url) CF_RETURNS_RETAINED;
CF_EXPORT CFURLRef CFURLCreateCopyAppendingPathExtension(CFAllocatorRef allocator, CFURLRef url, CFStringRef extension) CF_RETURNS_RETAINED;
CF_EXPORT CFURLRef CFURLCreateCopyDeletingPathExtension(CFAllocatorRef allocator, CFURLRef url) CF_RETURNS_RETAINED;
CF_EXPORT CFURLRef CFURLCopyAbsoluteURL(CFURLRef relativeURL) CF_RETURNS_RETAINED;

CF_EXPORT CFStringRef CFURLGetString(CFURLRef anURL);
CF_EXPORT CFURLRef CFURLGetBaseURL(CFURLRef anURL);
CF_EXPORT CFStringRef CFURLCopyScheme(CFURLRef anURL) CF_RETURNS_RETAINED;
CF_EXPORT CFStringRef CFURLCopyPath(CFURLRef anURL) CF_RETURNS_RETAINED;
CF_EXPORT CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) CF_RETURNS_RETAINED;
CF_EXPORT Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8 *buffer, CFIndex maxBufLen);
CF_EXPORT CFStringRef CFURLCopyLastPathComponent(CFURLRef url) CF_RETURNS_RETAINED;
CF_EXPORT CFStringRef CFURLCopyPathExtension(CFURLRef url) CF_RETURNS_RETAINED;
CF_EXPORT Boolean CFURLHasDirectoryPath(CFURLRef anURL);

CF_EXTERN_C_END

#endif
