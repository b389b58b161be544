// CoreFoundation stand-in: CFUUID.
#include "internal.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <map>

namespace cf {
namespace {

// Equality and hashing look only at the 16 bytes, so two UUIDs created separately from the same
// bytes are equal.
struct UUIDObj final : Object {
  CFTypeID typeID() const override { return kTypeUUID; }
  bool equals(const Object &o) const override { return bytes == static_cast<const UUIDObj &>(o).bytes; }
  CFHashCode hash() const override {
    CFHashCode h = 0;
    // Multiply-by-31 hash over the bytes in order; the arithmetic wraps in the unsigned
    // CFHashCode.
    for (UInt8 b : bytes) h = h * 31 + b;
    return h;
  }
  std::u16string describe() const override;
  std::array<UInt8, 16> bytes{};
};

// Writes upper-case hex in 8-4-4-4-12 groups: 36 characters plus the NUL, which fits in the
// 40-byte buffer.
std::string format(const std::array<UInt8, 16> &b) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

std::u16string UUIDObj::describe() const {
  return fromUTF8(format(bytes));
}

CFUUIDRef make(const std::array<UInt8, 16> &bytes) {
  auto *u = new UUIDObj;
  u->bytes = bytes;
  return reinterpret_cast<CFUUIDRef>(static_cast<Object *>(u));
}

// Goes through as/checkType, which aborts with the function name when the argument is not a UUID.
const UUIDObj *uuid(CFUUIDRef u, const char *fn) {
  return as<UUIDObj>(u, kTypeUUID, fn);
}

// Accepts hex letters in either case; any other character gives -1, which the caller treats as a
// parse failure.
int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace
}  // namespace cf

using namespace cf;

extern "C" {

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  std::array<UInt8, 16> b;
  // The struct's 16 bytes are copied in memory order, so CFUUIDGetUUIDBytes returns them
  // unchanged.
  std::memcpy(b.data(), &bytes, 16);
  return make(b);
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef uuidStr) {
  if (!uuidStr) return nullptr;
  std::u16string tmp;
  std::u16string_view s = strView(uuidStr, tmp);
  // The 38-character braced form "{...}" is reduced to its inner 36 characters, and any other
  // length is rejected.
  if (s.size() == 38 && s.front() == u'{' && s.back() == u'}') s = s.substr(1, 36);
  if (s.size() != 36) return nullptr;
  std::array<UInt8, 16> b{};
  size_t k = 0;
  for (size_t i = 0; i < s.size();) {
    // Dashes must sit exactly at indexes 8, 13, 18 and 23; between them, each pair of hex digits
    // fills the next byte, so 32 digits give the 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != u'-') return nullptr;
      i++;
      continue;
    }
    // Reading s[i + 1] stays in range because every group has an even length and ends just before
    // a dash or the end of the string.
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    b[k++] = static_cast<UInt8>(hi << 4 | lo);
    i += 2;
  }
  return make(b);
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef u) {
  // The output is always upper-case and unbraced, even if the UUID was parsed from a braced
  // lower-case string.
  return makeStringUTF8(format(uuid(u, "CFUUIDCreateString")->bytes));
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                         UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                         UInt8 b13, UInt8 b14, UInt8 b15) {
  // Interned for the life of the process (held by a never-destroyed table).
  static std::mutex *mu = new std::mutex;
  static auto *table = new std::map<std::array<UInt8, 16>, UUIDObj *>;
  // The lock covers both the lookup and the insertion, so concurrent callers with the same bytes
  // get one object.
  std::array<UInt8, 16> key{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  std::lock_guard<std::mutex> lock(*mu);
  auto it = table->find(key);
  if (it == table->end()) {
    auto *u = new UUIDObj;
    u->bytes = key;
    u->immortal = true;
    it = table->emplace(key, u).first;
  }
  // No extra reference is taken: every call with these bytes returns the same pointer, so callers
  // can compare by identity.
  return reinterpret_cast<CFUUIDRef>(static_cast<Object *>(it->second));
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef u) {
  CFUUIDBytes out;
  // Aborts on a non-UUID argument and returns the bytes in the order they were stored.
  std::memcpy(&out, uuid(u, "CFUUIDGetUUIDBytes")->bytes.data(), 16);
  return out;
}

}  // extern "C"
