// CoreFoundation stand-in: runtime internals shared by the implementation files.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#define CF_PRIVATE __attribute__((visibility("hidden")))

namespace cf {

enum TypeIDs : CFTypeID {
  kTypeNotAType = 0,
  kTypeAllocator = 2,
  kTypeString = 7,
  kTypeNull = 16,
  kTypeDictionary = 18,
  kTypeArray = 19,
  kTypeData = 20,
  kTypeBoolean = 21,
  kTypeNumber = 22,
  kTypeURL = 29,
  kTypeBundle = 31,
  kTypeUUID = 34,
  kTypeRunLoop = 43,
  kTypeError = 47,
};

// Every heap or static runtime object derives from Object. Constant strings made by
// CFSTR are not Objects: their first word is &__CFConstantStringClassReference.
struct Object {
  constexpr explicit Object(bool immortal_ = false) : rc(1), immortal(immortal_) {}
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;
  virtual ~Object() = default;
  virtual CFTypeID typeID() const = 0;
  // Only called with another object of the same type ID.
  virtual bool equals(const Object &other) const { return this == &other; }
  virtual CFHashCode hash() const { return static_cast<CFHashCode>(reinterpret_cast<uintptr_t>(this) >> 4); }
  // Plain (non-collection) description; collections and strings are handled in cf_description.
  virtual std::u16string describe() const;

  std::atomic<long> rc;
  bool immortal;
};

// A static object that is never destroyed (no exit-time destructor).
template <class T>
union NoDestroy {
  template <class... A>
  constexpr explicit NoDestroy(A... a) : value(a...) {}
  ~NoDestroy() {}
  T value;
};

// Constant strings (clang's __builtin___CFStringMakeConstantString layout).
struct ConstString {
  const void *isa;
  uint32_t flags;  // 0x07C8: ASCII bytes; 0x07D0: UTF-16 units
  const void *data;
  long length;
};
CF_PRIVATE bool isConstString(CFTypeRef cf);

inline Object *obj(CFTypeRef cf) {
  return static_cast<Object *>(const_cast<void *>(cf));
}

[[noreturn]] CF_PRIVATE void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Checks the type of an argument; aborts with a message naming the function on mismatch.
CF_PRIVATE void checkType(CFTypeRef cf, CFTypeID expected, const char *function);

template <class T>
T *as(CFTypeRef cf, CFTypeID expected, const char *function) {
  checkType(cf, expected, function);
  return static_cast<T *>(obj(cf));
}

// ---- strings ----
struct String final : Object {
  String() = default;
  explicit String(std::u16string s, bool mutable__ = false);
  CFTypeID typeID() const override { return kTypeString; }
  void contentChanged();  // recompute the ASCII copy (immutable strings only)

  std::u16string chars;
  std::string ascii;  // immutable, all-ASCII strings: the same text, NUL-terminated
  bool hasAscii = false;
  bool isMutable = false;
};

// Read access to any string (constant or runtime). Returns a view valid while `s` and `tmp` live.
CF_PRIVATE std::u16string_view strView(CFStringRef s, std::u16string &tmp);
CF_PRIVATE std::u16string strCopy(CFStringRef s);
CF_PRIVATE std::string toUTF8(std::u16string_view s);
CF_PRIVATE std::string toUTF8(CFStringRef s);
CF_PRIVATE std::u16string fromUTF8(std::string_view s);  // invalid sequences become U+FFFD
CF_PRIVATE CFStringRef makeString(std::u16string s);
CF_PRIVATE CFStringRef makeStringUTF8(std::string_view s);
CF_PRIVATE CFHashCode hashChars(std::u16string_view s);
CF_PRIVATE String *mutableString(CFMutableStringRef s, const char *function);
CF_PRIVATE CFStringRef copyString(CFStringRef s);  // Create rule

// ---- description ----
CF_PRIVATE std::u16string describe(CFTypeRef cf, int indent, bool nested);

// ---- numbers ----
struct Number final : Object {
  constexpr Number(CFNumberType t, bool f, int64_t iv, double dv, bool immortal_ = false)
      : Object(immortal_), type(t), isFloat(f), i(iv), d(dv) {}
  CFTypeID typeID() const override { return kTypeNumber; }
  bool equals(const Object &other) const override;
  CFHashCode hash() const override;
  std::u16string describe() const override;
  CFNumberType type;  // canonical: SInt8/16/32/64 or Float32/64
  bool isFloat;
  int64_t i;
  double d;
};

struct BooleanObj final : Object {
  constexpr explicit BooleanObj(bool v) : Object(true), value(v) {}
  CFTypeID typeID() const override { return kTypeBoolean; }
  CFHashCode hash() const override { return value ? 1 : 0; }
  std::u16string describe() const override { return value ? u"1" : u"0"; }
  bool value;
};

// ---- collections ----
struct Array final : Object {
  CFTypeID typeID() const override { return kTypeArray; }
  ~Array() override;
  bool equals(const Object &other) const override;
  CFHashCode hash() const override { return values.size(); }
  const void *retainValue(const void *v) const { return cb.retain ? cb.retain(nullptr, v) : v; }
  void releaseValue(const void *v) const {
    if (cb.release) cb.release(nullptr, v);
  }
  bool valuesEqual(const void *a, const void *b) const { return a == b || (cb.equal && cb.equal(a, b)); }

  CFArrayCallBacks cb{};
  std::vector<const void *> values;
  bool isMutable = false;
};

struct Dictionary final : Object {
  CFTypeID typeID() const override { return kTypeDictionary; }
  ~Dictionary() override;
  bool equals(const Object &other) const override;
  CFHashCode hash() const override { return live; }

  struct Entry {
    const void *key;
    const void *value;
    bool alive;
  };
  CFHashCode keyHash(const void *k) const {
    return kcb.hash ? kcb.hash(k) : static_cast<CFHashCode>(reinterpret_cast<uintptr_t>(k));
  }
  bool keysEqual(const void *a, const void *b) const { return a == b || (kcb.equal && kcb.equal(a, b)); }
  bool valuesEqual(const void *a, const void *b) const { return a == b || (vcb.equal && vcb.equal(a, b)); }
  long find(const void *key) const;  // entry index or -1
  void add(const void *key, const void *value);
  void setValueAt(size_t idx, const void *value);
  void removeAt(size_t idx);
  void clear();
  template <class F>
  void forEach(F f) const {
    for (const Entry &e : entries)
      if (e.alive) f(e.key, e.value);
  }

  CFDictionaryKeyCallBacks kcb{};
  CFDictionaryValueCallBacks vcb{};
  std::vector<Entry> entries;
  std::unordered_multimap<CFHashCode, size_t> index;
  size_t live = 0;
  bool isMutable = false;
};

struct Data final : Object {
  CFTypeID typeID() const override { return kTypeData; }
  bool equals(const Object &other) const override;
  CFHashCode hash() const override;
  std::u16string describe() const override;
  std::vector<UInt8> bytes;
  bool isMutable = false;
};

// ---- URLs ----
struct URL final : Object {
  ~URL() override;
  CFTypeID typeID() const override { return kTypeURL; }
  bool equals(const Object &other) const override;
  CFHashCode hash() const override;
  std::u16string describe() const override;
  CFStringRef string = nullptr;  // the full URL string
  bool isFile = false;
  std::string path;  // file URLs: decoded POSIX path, no trailing slash except "/"
  bool isDirectory = false;
};
CF_PRIVATE CFURLRef makeFileURL(std::string path, bool isDirectory);
CF_PRIVATE const URL *urlObj(CFURLRef url, const char *function);

// ---- errors ----
// A CFError with the given domain, code and description (Create rule).
CF_PRIVATE CFErrorRef makeError(CFStringRef domain, CFIndex code, std::string_view description);

// ---- property lists ----
CF_PRIVATE CFPropertyListRef readPropertyListFile(const std::string &path);

}  // namespace cf
