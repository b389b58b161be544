// Helpers for the CoreFoundation stand-in tests.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

// Owns one reference (Create rule) and releases it at scope exit.
template <class T>
class CFRef {
 public:
  // Explicit, so a raw pointer is never adopted by accident; copying is deleted below so that the
  // one reference is released once.
  explicit CFRef(T p = nullptr) : p_(p) {}
  CFRef(const CFRef &) = delete;
  CFRef &operator=(const CFRef &) = delete;
  ~CFRef() {
    if (p_) CFRelease(p_);
  }
  T get() const { return p_; }
  operator T() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T p_;
};

inline std::string utf8(CFStringRef s) {
  if (!s) return "<NULL>";
  // The +1 is for the NUL: "abc" gives 3 × 3 + 1 = 10 bytes.
  CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<size_t>(max), '\0');
  if (!CFStringGetCString(s, out.data(), max, kCFStringEncodingUTF8)) return "<unconvertible>";
  // Trims the worst-case buffer at the first NUL the conversion wrote.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Create rule: the caller owns the result, which the tests hand to CFRef.
inline CFStringRef makeCF(const char *utf8Text) {
  return CFStringCreateWithCString(nullptr, utf8Text, kCFStringEncodingUTF8);
}

inline std::string describe(CFTypeRef cf) {
  CFRef<CFStringRef> d(CFCopyDescription(cf));
  return utf8(d);
}
