// CoreFoundation stand-in: only the CFLocaleRef type (pass NULL where a locale is asked for).
#ifndef RINGFOLD_STANDIN_CFLOCALE_H
#define RINGFOLD_STANDIN_CFLOCALE_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN
typedef const struct __CFLocale *CFLocaleRef;
CF_EXTERN_C_END

#endif
