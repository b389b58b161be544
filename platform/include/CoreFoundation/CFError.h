// CoreFoundation stand-in: only the CFErrorRef type (property-list functions report
// failures through it; CFCopyDescription and CFRelease work on it).
#ifndef RINGFOLD_STANDIN_CFERROR_H
#define RINGFOLD_STANDIN_CFERROR_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef struct __CFError *CFErrorRef;

CF_EXTERN_C_END

#endif
