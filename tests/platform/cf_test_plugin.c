// Loaded by cf_bundle_test.cpp from a bundle built at test time. It uses the same CF
// runtime as its host, as the loopback driver does inside the audio server.
#include <CoreFoundation/CoreFoundation.h>

__attribute__((visibility("default"))) int CFTestPluginAnswer(void);
__attribute__((visibility("default"))) CFStringRef CFTestPluginCopyResourcePath(void);

int CFTestPluginAnswer(void) {
  return 42;
}

// Finds its own bundle by identifier and a resource in it (get rule for the bundle).
CFStringRef CFTestPluginCopyResourcePath(void) {
  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR("com.ringfold.test.plugin"));
  if (!bundle) return NULL;
  CFURLRef url = CFBundleCopyResourceURL(bundle, CFSTR("settings"), CFSTR("txt"), NULL);
  if (!url) return NULL;
  CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
  CFRelease(url);
  return path;
}
