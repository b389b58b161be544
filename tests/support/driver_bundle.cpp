/*
 * Finds and loads an audio server driver from a bundle path the way the server does, for tests
 * that report failures their own way. FindDriverFactory opens the bundle, follows its Info.plist
 * from the AudioServerPlugIn type entry to a factory function name, loads the executable and looks
 * that function up. LoadDriver runs that lookup, calls the factory and asks the object it returns
 * for the driver interface. Each failed step returns at once with a message in `*error` naming the
 * step, and Text turns CF strings into readable text for those messages.
 */
#include "driver_bundle.h"

namespace testsupport {

std::string Text(CFStringRef string) {
  if (string == nullptr) {
    return "<null>";
  }
  // CFStringGetCString fails when the UTF-8 text plus its terminator does not fit, so strings
  // longer than about 1023 bytes come back as "<unconvertible>".
  char buffer[1024];
  if (!CFStringGetCString(string, buffer, sizeof(buffer), kCFStringEncodingUTF8)) {
    return "<unconvertible>";
  }
  return buffer;
}

namespace {

// Lets each failing step write its message and return false in one statement.
bool Failed(std::string *error, const std::string &what) {
  *error = what;
  return false;
}

}  // namespace

bool FindDriverFactory(const std::string &bundlePath, DriverBundle *out, std::string *error) {
  // The final true marks the path as a directory, which a bundle is.
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(bundlePath.data()),
                                                         static_cast<CFIndex>(bundlePath.size()), true);
  CFBundleRef bundle = url != nullptr ? CFBundleCreate(nullptr, url) : nullptr;
  if (url != nullptr) {
    CFRelease(url);
  }
  if (bundle == nullptr) {
    return Failed(error, "CFBundleCreate failed for " + bundlePath);
  }
  // The bundle stays registered for the process; our reference is dropped at once.
  CFRelease(bundle);

  CFDictionaryRef info = CFBundleGetInfoDictionary(bundle);
  if (info == nullptr) {
    return Failed(error, "no Info.plist dictionary");
  }
  auto types = static_cast<CFDictionaryRef>(CFDictionaryGetValue(info, CFSTR("CFPlugInTypes")));
  auto factories = static_cast<CFDictionaryRef>(CFDictionaryGetValue(info, CFSTR("CFPlugInFactories")));
  // Both keys must hold dictionaries; a plist value of another type is reported as missing instead
  // of being misread.
  if (types == nullptr || CFGetTypeID(types) != CFDictionaryGetTypeID() || factories == nullptr ||
      CFGetTypeID(factories) != CFDictionaryGetTypeID()) {
    return Failed(error, "CFPlugInTypes or CFPlugInFactories missing");
  }
  // CFPlugInTypes is keyed by the UUID in string form, so the type UUID is turned into a string
  // for the lookup.
  CFStringRef typeKey = CFUUIDCreateString(nullptr, kAudioServerPlugInTypeUUID);
  auto forType = static_cast<CFArrayRef>(CFDictionaryGetValue(types, typeKey));
  CFRelease(typeKey);
  if (forType == nullptr || CFGetTypeID(forType) != CFArrayGetTypeID() || CFArrayGetCount(forType) < 1) {
    return Failed(error, "no factory registered for the AudioServerPlugIn type");
  }
  // Only the first factory registered for the type is used; any others are ignored.
  auto factoryUUID = static_cast<CFStringRef>(CFArrayGetValueAtIndex(forType, 0));
  auto factoryName = static_cast<CFStringRef>(CFDictionaryGetValue(factories, factoryUUID));
  if (factoryName == nullptr || CFGetTypeID(factoryName) != CFStringGetTypeID()) {
    return Failed(error, "factory " + Text(factoryUUID) + " has no function name");
  }
  if (!CFBundleLoadExecutable(bundle)) {
    return Failed(error, "CFBundleLoadExecutable failed");
  }
  void *function = CFBundleGetFunctionPointerForName(bundle, factoryName);
  if (function == nullptr) {
    return Failed(error, "no function " + Text(factoryName) + " in the executable");
  }
  out->bundle = bundle;
  out->factoryUUID = Text(factoryUUID);
  out->factoryName = Text(factoryName);
  out->factory = reinterpret_cast<PlugInFactory>(function);
  return true;
}

AudioServerPlugInDriverRef LoadDriver(const std::string &bundlePath, std::string *error, DriverBundle *found) {
  DriverBundle bundle;
  if (!FindDriverFactory(bundlePath, &bundle, error)) {
    return nullptr;
  }
  // `found` is filled before the factory runs, so a caller still gets the bundle details when the
  // factory or QueryInterface fails.
  if (found != nullptr) {
    *found = bundle;
  }
  // The factory returns a COM-style object, a pointer to a vtable pointer, so calls go through
  // `(*unknown)->` with the object itself as the first argument.
  auto unknown = static_cast<IUnknownVTbl **>(bundle.factory(nullptr, kAudioServerPlugInTypeUUID));
  if (unknown == nullptr) {
    *error = "the factory refused the AudioServerPlugIn type";
    return nullptr;
  }
  void *driver = nullptr;
  const HRESULT result =
      (*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver);
  if (result != S_OK || driver == nullptr) {
    *error = "QueryInterface for the driver interface failed: " + std::to_string(result);
    return nullptr;
  }
  return static_cast<AudioServerPlugInDriverRef>(driver);
}

}  // namespace testsupport
