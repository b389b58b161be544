// CoreFoundation stand-in: CFBundle for macOS-layout bundles
// (<bundle>/Contents/Info.plist, Contents/MacOS/<CFBundleExecutable>, Contents/Resources).
// Executables load with dlopen(RTLD_NOW | RTLD_LOCAL); symbols come from dlsym.
#ifndef RINGFOLD_STANDIN_CFBUNDLE_H
#define RINGFOLD_STANDIN_CFBUNDLE_H

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFError.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFURL.h>

CF_EXTERN_C_BEGIN

typedef struct __CFBundle *CFBundleRef;

CF_EXPORT const CFStringRef kCFBundleInfoDictionaryVersionKey;
CF_EXPORT const CFStringRef kCFBundleExecutableKey;
CF_EXPORT const CFStringRef kCFBundleIdentifierKey;
CF_EXPORT const CFStringRef kCFBundleVersionKey;
CF_EXPORT const CFStringRef kCFBundleDevelopmentRegionKey;
CF_EXPORT const CFStringRef kCFBundleNameKey;
CF_EXPORT const CFStringRef kCFBundleLocalizationsKey;

CF_EXPORT CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID);

// Create rule. A bundle, once created, stays registered for the life of the process;
// creating the same directory again returns the registered bundle, retained.
// NULL when <bundle>/Contents/Info.plist is missing or unreadable.
CF_EXPORT CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL) CF_RETURNS_RETAINED;

CF_EXPORT CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
CF_EXPORT CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);
CF_EXPORT CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
// Contents/Resources/[subDirName/]resourceName[.resourceType], only if the file exists.
CF_EXPORT CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType, CFStringRef subDirName) CF_RETURNS_RETAINED;

CF_EXPORT Boolean CFBundleLoadExecutable(CFBundleRef bundle);
// As CFBundleLoadExecutable; on failure *error (when given) describes why (Create rule).
CF_EXPORT Boolean CFBundleLoadExecutableAndReturnError(CFBundleRef bundle, CFErrorRef *error);
// Loads the executable first if needed.
CF_EXPORT void *CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);

CF_EXTERN_C_END

#endif
