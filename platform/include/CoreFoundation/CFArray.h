// CoreFoundation stand-in: CFArray and CFMutableArray.
#ifndef RINGFOLD_STANDIN_CFARRAY_H
#define RINGFOLD_STANDIN_CFARRAY_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const void *(*CFArrayRetainCallBack)(CFAllocatorRef allocator, const void *value);
typedef void (*CFArrayReleaseCallBack)(CFAllocatorRef allocator, const void *value);
typedef CFStringRef (*CFArrayCopyDescriptionCallBack)(const void *value);
typedef Boolean (*CFArrayEqualCallBack)(const void *value1, const void *value2);

// The callbacks an array runs on its elements: retain when a value is added, release when it
// leaves, plus description and equality.
typedef struct {
    CFIndex version;
    CFArrayRetainCallBack retain;
    CFArrayReleaseCallBack release;
    CFArrayCopyDescriptionCallBack copyDescription;
    CFArrayEqualCallBack equal;
} CFArrayCallBacks;

CF_EXPORT const CFArrayCallBacks kCFTypeArrayCallBacks;

typedef const struct __CFArray *CFArrayRef;
typedef struct __CFArray *CFMutableArrayRef;

CF_EXPORT CFTypeID CFArrayGetTypeID(void);

// The result is retained, so the caller owns it and must call CFRelease.
CF_EXPORT CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity, const CFArrayCallBacks *callBacks) CF_RETURNS_RETAINED;

CF_EXPORT CFIndex CFArrayGetCount(CFArrayRef theArray);
// A Get function, so by the CoreFoundation naming rule the caller receives no ownership of the
// returned value.
CF_EXPORT const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);

CF_EXPORT void CFArrayAppendValue(CFMutableArrayRef theArray, const void *value);

CF_EXTERN_C_END

#endif
