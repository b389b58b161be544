// Loading a driver bundle the way the audio server does: the bundle's
// Info.plist names, under CFPlugInTypes, the factory registered for the
// AudioServerPlugIn type and, under CFPlugInFactories, that factory's function
// in the executable; the factory's result answers QueryInterface for the driver
// interface. For the driver tests and the driver fuzz targets. No test
// framework here: each caller reports a failed step its own way.
#ifndef RINGFOLD_TESTS_SUPPORT_DRIVER_BUNDLE_H
#define RINGFOLD_TESTS_SUPPORT_DRIVER_BUNDLE_H

#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace testsupport {

using PlugInFactory = void *(*)(CFAllocatorRef, CFUUIDRef);

struct DriverBundle {
  CFBundleRef bundle = nullptr;  // registered for the process; never released
  std::string factoryUUID;       // the factory registered for the plug-in type
  std::string factoryName;       // its function name
  PlugInFactory factory = nullptr;
};

// CFBundleCreate, the CFPlugInTypes entry for the AudioServerPlugIn type, its
// CFPlugInFactories function name, the executable loaded, the function looked
// up; the factory is not called. False on a failed step, with `*error` saying
// which.
bool FindDriverFactory(const std::string &bundlePath, DriverBundle *out, std::string *error);

// FindDriverFactory, then the factory called for the AudioServerPlugIn type and
// its result asked for the driver interface (the driver is not initialised).
// Null on a failed step, with `*error` saying which; `found`, when given,
// receives what FindDriverFactory found.
AudioServerPlugInDriverRef LoadDriver(const std::string &bundlePath, std::string *error, DriverBundle *found = nullptr);

// A CFString as UTF-8 for messages: "<null>" or "<unconvertible>" when it can't be.
std::string Text(CFStringRef string);

}  // namespace testsupport

#endif
