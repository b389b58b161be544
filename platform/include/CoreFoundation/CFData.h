// CoreFoundation stand-in: CFData and CFMutableData.
#ifndef RINGFOLD_STANDIN_CFDATA_H
#define RINGFOLD_STANDIN_CFDATA_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFData *CFDataRef;
// The mutable type only drops the const, so a CFMutableDataRef passes wherever a CFDataRef is
// wanted, but not the other way round.
typedef struct __CFData *CFMutableDataRef;

CF_EXPORT CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8 *bytes, CFIndex length) CF_RETURNS_RETAINED;
CF_EXPORT CFIndex CFDataGetLength(CFDataRef theData);
CF_EXPORT const UInt8 *CFDataGetBytePtr(CFDataRef theData);

CF_EXTERN_C_END

#endif
