// CoreFoundation stand-in: the object runtime, polymorphic functions, CFNull, CFBoolean,
// allocators, and the CFError objects the property-list reader makes.
#include "internal.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace cf {

// Writes the message to stderr with a fixed prefix, then aborts; it never returns, so code after a
// fatal() call can assume the failing case ended the process.
void fatal(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("CoreFoundation (stand-in): ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
  std::abort();
}

// Gives the display name for a type ID; unlisted IDs give nullptr, which callers print as "?" or
// "CFType".
static const char *typeName(CFTypeID t) {
  switch (t) {
    case kTypeAllocator:
      return "CFAllocator";
    case kTypeString:
      return "CFString";
    case kTypeNull:
      return "CFNull";
    case kTypeDictionary:
      return "CFDictionary";
    case kTypeArray:
      return "CFArray";
    case kTypeData:
      return "CFData";
    case kTypeBoolean:
      return "CFBoolean";
    case kTypeNumber:
      return "CFNumber";
    case kTypeURL:
      return "CFURL";
    case kTypeBundle:
      return "CFBundle";
    case kTypeUUID:
      return "CFUUID";
    case kTypeRunLoop:
      return "CFRunLoop";
    case kTypeError:
      return "CFError";
    default:
      return nullptr;
  }
}

// Aborts on a null argument or a type mismatch, naming the calling function and both types, so
// `as<>` callers can cast without further checks.
void checkType(CFTypeRef cf, CFTypeID expected, const char *function) {
  if (!cf) fatal("%s: NULL argument", function);
  CFTypeID t = CFGetTypeID(cf);
  if (t != expected) {
    const char *have = typeName(t), *want = typeName(expected);
    fatal("%s: argument %p is a %s, expected a %s", function, cf, have ? have : "?", want ? want : "?");
  }
}

// Default description, e.g. "<CFArray 0x1234>"; subclasses with better text override it.
std::u16string Object::describe() const {
  char buf[96];
  const char *n = typeName(typeID());
  std::snprintf(buf, sizeof buf, "<%s %p>", n ? n : "CFType", static_cast<const void *>(this));
  return fromUTF8(buf);
}

namespace {

// Singleton behind kCFNull: immortal, with a fixed hash and a fixed "<null>" description.
struct NullObj final : Object {
  constexpr NullObj() : Object(true) {}
  CFTypeID typeID() const override { return kTypeNull; }
  CFHashCode hash() const override { return 0x6e756c6c; }
  std::u16string describe() const override { return u"<null>"; }
};

// One object per allocator constant, told apart only by `kind` (0 to 4).
struct AllocatorObj final : Object {
  constexpr explicit AllocatorObj(int k) : Object(true), kind(k) {}
  CFTypeID typeID() const override { return kTypeAllocator; }
  int kind;
};

// constinit forces constant initialization, so these addresses are valid before any dynamic
// initializer runs and can back the exported constants below.
constinit NoDestroy<NullObj> gNull;
constinit NoDestroy<BooleanObj> gTrue(true);
constinit NoDestroy<BooleanObj> gFalse(false);
constinit NoDestroy<AllocatorObj> gSystemAllocator(0);
constinit NoDestroy<AllocatorObj> gMallocAllocator(1);
constinit NoDestroy<AllocatorObj> gMallocZoneAllocator(2);
constinit NoDestroy<AllocatorObj> gNullAllocator(3);
constinit NoDestroy<AllocatorObj> gUseContextAllocator(4);

// Reported by CFGetRetainCount for immortal objects and constant strings, which keep no real
// count.
constexpr long kImmortalRetainCount = 0x0FFFFFFFFFFFFFFFL;

}  // namespace
}  // namespace cf

using namespace cf;

extern "C" {

// The exported constants are the addresses of the singletons; kCFAllocatorDefault alone is null,
// and the CFString creators in this document ignore their allocator argument.
const CFNullRef kCFNull = reinterpret_cast<CFNullRef>(&gNull.value);
const CFBooleanRef kCFBooleanTrue = reinterpret_cast<CFBooleanRef>(&gTrue.value);
const CFBooleanRef kCFBooleanFalse = reinterpret_cast<CFBooleanRef>(&gFalse.value);
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorSystemDefault = reinterpret_cast<CFAllocatorRef>(&gSystemAllocator.value);
const CFAllocatorRef kCFAllocatorMalloc = reinterpret_cast<CFAllocatorRef>(&gMallocAllocator.value);
const CFAllocatorRef kCFAllocatorMallocZone = reinterpret_cast<CFAllocatorRef>(&gMallocZoneAllocator.value);
const CFAllocatorRef kCFAllocatorNull = reinterpret_cast<CFAllocatorRef>(&gNullAllocator.value);
const CFAllocatorRef kCFAllocatorUseContext = reinterpret_cast<CFAllocatorRef>(&gUseContextAllocator.value);

CFTypeID CFBooleanGetTypeID(void) {
  return kTypeBoolean;
}
Boolean CFBooleanGetValue(CFBooleanRef b) {
  return as<BooleanObj>(b, kTypeBoolean, "CFBooleanGetValue")->value;
}

// Constant strings are not Objects, so they must be recognised before obj() and the virtual
// typeID() are used.
CFTypeID CFGetTypeID(CFTypeRef cf) {
  if (!cf) fatal("CFGetTypeID: NULL argument");
  if (isConstString(cf)) return kTypeString;
  return obj(cf)->typeID();
}

// A relaxed increment is enough because the caller already holds a reference; immortal objects and
// constant strings are returned untouched.
CFTypeRef CFRetain(CFTypeRef cf) {
  if (!cf) fatal("CFRetain called with NULL");
  if (isConstString(cf)) return cf;
  Object *o = obj(cf);
  if (!o->immortal) o->rc.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

// acq_rel on the decrement makes every holder's writes visible to the thread that deletes.
// Example: a count of 1 before the decrement deletes the object; 0 or less aborts with the count
// it had.
void CFRelease(CFTypeRef cf) {
  if (!cf) fatal("CFRelease called with NULL");
  if (isConstString(cf)) return;
  Object *o = obj(cf);
  if (o->immortal) return;
  long before = o->rc.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) {
    delete o;
  } else if (before <= 0) {
    fatal("CFRelease: over-release of %p (retain count was %ld)", cf, before);
  }
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (!cf) fatal("CFGetRetainCount called with NULL");
  if (isConstString(cf)) return kImmortalRetainCount;
  Object *o = obj(cf);
  return o->immortal ? kImmortalRetainCount : o->rc.load(std::memory_order_relaxed);
}

// Identity, then type ID, decide most cases; strings compare by UTF-16 units, so a byte-based
// constant equals a runtime string with the same text. equals() is called only once both types
// match, which its static_cast relies on.
Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (!a || !b) fatal("CFEqual called with NULL");
  if (a == b) return true;
  CFTypeID ta = CFGetTypeID(a);
  if (ta != CFGetTypeID(b)) return false;
  if (ta == kTypeString) {
    std::u16string t1, t2;
    return strView(static_cast<CFStringRef>(a), t1) == strView(static_cast<CFStringRef>(b), t2);
  }
  return obj(a)->equals(*obj(b));
}

// Strings hash their UTF-16 units through hashChars regardless of representation, so strings
// CFEqual finds equal hash the same.
CFHashCode CFHash(CFTypeRef cf) {
  if (!cf) fatal("CFHash called with NULL");
  if (CFGetTypeID(cf) == kTypeString) {
    std::u16string t;
    return hashChars(strView(static_cast<CFStringRef>(cf), t));
  }
  return obj(cf)->hash();
}

// Unlike the other entry points, a null argument yields null here instead of aborting; strings
// follow copyString's rule.
CFStringRef CFCopyDescription(CFTypeRef cf) {
  if (!cf) return nullptr;
  if (CFGetTypeID(cf) == kTypeString) return copyString(static_cast<CFStringRef>(cf));
  return makeString(describe(cf, 0, false));
}

}  // extern "C"

// ---- CFError (made only by the property-list reader: a domain, a code, a description) ----
namespace cf {
namespace {
// Owns one reference to its copied domain, released in the destructor. Equality uses code and
// domain only, so two errors differing just in description are equal; the hash is the code.
struct ErrorObj final : Object {
  ~ErrorObj() override { CFRelease(domain); }
  CFTypeID typeID() const override { return kTypeError; }
  bool equals(const Object &o) const override {
    auto &e = static_cast<const ErrorObj &>(o);
    return code == e.code && CFEqual(domain, e.domain);
  }
  CFHashCode hash() const override { return static_cast<CFHashCode>(code); }
  std::u16string describe() const override { return description; }
  CFStringRef domain = nullptr;
  CFIndex code = 0;
  std::u16string description;
};
}  // namespace

// Returns a new object with one reference owned by the caller; copyString snapshots a mutable
// domain so later edits to it do not change the error.
CFErrorRef makeError(CFStringRef domain, CFIndex code, std::string_view description) {
  auto *e = new ErrorObj;
  e->domain = copyString(domain);
  e->code = code;
  e->description = fromUTF8(description);
  return reinterpret_cast<CFErrorRef>(static_cast<Object *>(e));
}
}  // namespace cf
