// CoreFoundation stand-in: CFBundle (macOS layout) with a process-wide registry.
#include "internal.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cf {
namespace {

// Holds the canonical bundle directory, its file URL and the Info.plist dictionary, both released
// by the destructor, plus the dlopen handle once the executable is loaded; mu guards that handle
// across load, symbol and describe.
struct Bundle final : Object {
  ~Bundle() override {
    if (url) CFRelease(url);
    if (info) CFRelease(info);
  }
  CFTypeID typeID() const override { return kTypeBundle; }
  // Reads handle under mu because load may set it on another thread while a description is being
  // built.
  std::u16string describe() const override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "CFBundle %p <", static_cast<const void *>(this));
    std::lock_guard<std::mutex> lock(mu);
    return fromUTF8(std::string(buf) + path + (handle ? "> (executable, loaded)" : "> (not loaded)"));
  }
  std::string path;  // canonical path of the bundle directory
  CFURLRef url = nullptr;
  CFDictionaryRef info = nullptr;
  // Mutable so that the const describe can lock it.
  mutable std::mutex mu;
  // Set by the first successful load; nothing in this file ever clears or closes it.
  void *handle = nullptr;
};

// Bundles are found by a linear scan: by canonical path in CFBundleCreate and by identifier in
// CFBundleGetBundleWithIdentifier, both under mu.
struct Registry {
  std::mutex mu;
  std::vector<Bundle *> bundles;  // each holds one reference for the life of the process
  Bundle *main = nullptr;
};

Registry &registry() {
  static Registry *r = new Registry;  // never destroyed: bundles stay registered
  return *r;
}

// Every public entry point goes through as<Bundle>, passing its own name so any message names the
// caller.
Bundle *bundle(CFBundleRef b, const char *fn) {
  return as<Bundle>(b, kTypeBundle, fn);
}

// The executable named by the Info.plist, resolved: it must be a regular file
// inside the bundle's Contents/MacOS, so that a name like "../../x" or a link
// leading out of the bundle loads nothing. Empty, with the reason, otherwise.
std::string executablePath(const Bundle *b, std::string &why) {
  // A CFBundleExecutable that is missing, or is not a string, is refused before any path is built.
  const void *exe = b->info ? CFDictionaryGetValue(b->info, kCFBundleExecutableKey) : nullptr;
  if (!exe || CFGetTypeID(exe) != kTypeString) {
    why = "bundle " + b->path + " has no CFBundleExecutable";
    return {};
  }
  const std::string folder = b->path + "/Contents/MacOS/";
  const std::string named = folder + toUTF8(static_cast<CFStringRef>(exe));
  char real[PATH_MAX], realFolder[PATH_MAX];
  struct stat st {};
  // realpath resolves links and "..", so the prefix test below compares the real locations; errno
  // comes from whichever of the three calls failed.
  if (!realpath(named.c_str(), real) || !realpath(folder.c_str(), realFolder) || ::stat(real, &st) != 0) {
    why = "cannot load " + named + ": " + std::strerror(errno);
    return {};
  }
  // The trailing slash keeps a sibling from passing: with folder /b/Contents/MacOS, a resolved
  // /b/Contents/MacOS2/x does not start with "/b/Contents/MacOS/".
  const std::string inside = std::string(realFolder) + "/";
  if (std::string(real).compare(0, inside.size(), inside) != 0) {
    why = "cannot load " + named + ": the executable is outside the bundle's Contents/MacOS";
    return {};
  }
  // st was filled from the resolved path, so a directory or device reached through a link is
  // refused too.
  if (!S_ISREG(st.st_mode)) {
    why = "cannot load " + named + ": not a regular file";
    return {};
  }
  return real;
}

// Takes over the caller's reference to info, which ~Bundle releases.
Bundle *newBundle(const std::string &path, CFDictionaryRef info) {
  auto *b = new Bundle;
  b->path = path;
  b->url = makeFileURL(path, true);
  b->info = info;
  return b;
}

// `errorOut` null: a failure is reported on standard error, as Apple's logs it.
bool load(Bundle *b, std::string *errorOut) {
  // The lock is held for the whole attempt, so two threads cannot both dlopen the same bundle;
  // once handle is set, later calls return true at once.
  std::lock_guard<std::mutex> lock(b->mu);
  if (b->handle) return true;
  std::string why;
  std::string exe = executablePath(b, why);
  if (!exe.empty()) {
    // RTLD_NOW makes unresolved symbols fail here rather than at first call; RTLD_LOCAL keeps the
    // executable's symbols from resolving other libraries' references.
    if ((b->handle = dlopen(exe.c_str(), RTLD_NOW | RTLD_LOCAL))) return true;
    const char *e = dlerror();
    why = "cannot load " + exe + ": " + (e ? e : "unknown error");
  }
  if (errorOut)
    *errorOut = why;
  else
    std::fprintf(stderr, "CFBundle: %s\n", why.c_str());
  return false;
}

// load takes and drops mu itself, so the lock is taken again here to read handle.
void *symbol(CFBundleRef bundleRef, CFStringRef name, const char *fn) {
  Bundle *b = bundle(bundleRef, fn);
  if (!name) return nullptr;
  if (!load(b, nullptr)) return nullptr;
  std::lock_guard<std::mutex> lock(b->mu);
  if (!b->handle) return nullptr;
  void *found = dlsym(b->handle, toUTF8(name).c_str());
  // dlsym also searches the libraries the executable links: only a function of
  // the executable itself is the bundle's ("exit" is not a factory).
  Dl_info where{};
  // dladdr1 with RTLD_DL_LINKMAP yields the link map of the object that defines the address, and
  // dlinfo yields the bundle's own; they match only for a symbol of the executable.
  void *in = nullptr, *own = nullptr;
  if (!found || !dladdr1(found, &where, &in, RTLD_DL_LINKMAP) || dlinfo(b->handle, RTLD_DI_LINKMAP, &own) != 0 ||
      in != own)
    return nullptr;
  return found;
}

}  // namespace
}  // namespace cf

using namespace cf;

extern "C" {

const CFStringRef kCFBundleInfoDictionaryVersionKey = CFSTR("CFBundleInfoDictionaryVersion");
const CFStringRef kCFBundleExecutableKey = CFSTR("CFBundleExecutable");
const CFStringRef kCFBundleIdentifierKey = CFSTR("CFBundleIdentifier");
const CFStringRef kCFBundleVersionKey = CFSTR("CFBundleVersion");
const CFStringRef kCFBundleDevelopmentRegionKey = CFSTR("CFBundleDevelopmentRegion");
const CFStringRef kCFBundleNameKey = CFSTR("CFBundleName");
const CFStringRef kCFBundleLocalizationsKey = CFSTR("CFBundleLocalizations");

const CFStringRef kCFPlugInDynamicRegistrationKey = CFSTR("CFPlugInDynamicRegistration");
const CFStringRef kCFPlugInDynamicRegisterFunctionKey = CFSTR("CFPlugInDynamicRegisterFunction");
const CFStringRef kCFPlugInUnloadFunctionKey = CFSTR("CFPlugInUnloadFunction");
const CFStringRef kCFPlugInFactoriesKey = CFSTR("CFPlugInFactories");
const CFStringRef kCFPlugInTypesKey = CFSTR("CFPlugInTypes");

// Paths are canonicalized first, so different spellings of one directory share a Bundle and a
// second create returns it without rereading Info.plist; the result carries one reference beyond
// the registry's.
CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
  if (!bundleURL) return nullptr;
  const URL *u = urlObj(bundleURL, "CFBundleCreate");
  if (!u->isFile) return nullptr;
  char real[PATH_MAX];
  if (!realpath(u->path.c_str(), real)) return nullptr;
  std::string path = real;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (Bundle *b : r.bundles) {
    if (b->path == path) return reinterpret_cast<CFBundleRef>(const_cast<void *>(CFRetain(static_cast<Object *>(b))));
  }
  CFPropertyListRef info = readPropertyListFile(path + "/Contents/Info.plist");
  // A missing Info.plist, or one whose root is not a dictionary, yields null and registers
  // nothing.
  if (!info) return nullptr;
  if (CFGetTypeID(info) != kTypeDictionary) {
    CFRelease(info);
    return nullptr;
  }
  Bundle *b = newBundle(path, static_cast<CFDictionaryRef>(info));
  r.bundles.push_back(b);  // the registry's reference
  return reinterpret_cast<CFBundleRef>(const_cast<void *>(CFRetain(static_cast<Object *>(b))));
}

// Returns the first registered match without retaining it; this is safe because registered bundles
// are never removed.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID) {
  if (!bundleID) return nullptr;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (Bundle *b : r.bundles) {
    const void *id = CFDictionaryGetValue(b->info, kCFBundleIdentifierKey);
    if (id && CFEqual(id, bundleID)) return reinterpret_cast<CFBundleRef>(static_cast<Object *>(b));
  }
  return nullptr;
}

// Not retained: the bundle keeps it for its whole life.
CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef b) {
  return bundle(b, "CFBundleGetInfoDictionary")->info;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef b, CFStringRef key) {
  if (!key) return nullptr;
  return CFDictionaryGetValue(bundle(b, "CFBundleGetValueForInfoDictionaryKey")->info, key);
}

CFStringRef CFBundleGetIdentifier(CFBundleRef b) {
  const void *id = CFDictionaryGetValue(bundle(b, "CFBundleGetIdentifier")->info, kCFBundleIdentifierKey);
  return id && CFGetTypeID(id) == kTypeString ? static_cast<CFStringRef>(id) : nullptr;
}

// Builds Contents/Resources/[sub/]name[.type] and drops one leading dot from the type, so "icon"
// with ".png" or "png" gives Resources/icon.png; null unless stat finds the path.
CFURLRef CFBundleCopyResourceURL(CFBundleRef b, CFStringRef resourceName, CFStringRef resourceType,
                                 CFStringRef subDirName) {
  Bundle *bd = bundle(b, "CFBundleCopyResourceURL");
  if (!resourceName) return nullptr;
  std::string p = bd->path + "/Contents/Resources/";
  if (subDirName) {
    std::string sub = toUTF8(subDirName);
    if (!sub.empty()) p += sub + "/";
  }
  p += toUTF8(resourceName);
  if (resourceType) {
    std::string type = toUTF8(resourceType);
    if (!type.empty() && type[0] == '.') type.erase(0, 1);
    if (!type.empty()) p += "." + type;
  }
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return nullptr;
  return makeFileURL(p, S_ISDIR(st.st_mode));
}

Boolean CFBundleLoadExecutable(CFBundleRef b) {
  return load(bundle(b, "CFBundleLoadExecutable"), nullptr);
}

// Cleared first so a caller sees null on success.
Boolean CFBundleLoadExecutableAndReturnError(CFBundleRef b, CFErrorRef *error) {
  if (error) *error = nullptr;
  std::string why;
  if (load(bundle(b, "CFBundleLoadExecutableAndReturnError"), &why)) return true;
  if (error) *error = makeError(CFSTR("NSCocoaErrorDomain"), 3587, why);  // NSExecutableLoadError
  return false;
}

// Null when the name is null, the load fails, or the symbol does not belong to the executable
// itself.
void *CFBundleGetFunctionPointerForName(CFBundleRef b, CFStringRef functionName) {
  return symbol(b, functionName, "CFBundleGetFunctionPointerForName");
}

}  // extern "C"
