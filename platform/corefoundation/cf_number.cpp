// CoreFoundation stand-in: CFNumber. Values are kept as int64 or double with their
// canonical type (SInt8/16/32/64, Float32/64), as Apple's CFNumberGetType reports them.
#include "internal.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

namespace cf {

namespace {

// Maps any CFNumberType to its canonical storage type; 0 when unknown.
CFNumberType canonical(CFNumberType t) {
  // Folds the C-type aliases onto the fixed-width types: char to SInt8, short to SInt16, int to
  // SInt32. All 64-bit integer kinds go to SInt64, and double and CGFloat go to Float64. Unknown
  // types give 0, but CFNumberCreate returns NULL for them before that value is stored.
  switch (t) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      return kCFNumberSInt64Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      return kCFNumberFloat64Type;
    default:
      return static_cast<CFNumberType>(0);
  }
}

template <class I>
bool storeInt(const Number &n, void *out) {
  using L = std::numeric_limits<I>;
  I v;
  bool exact;
  if (n.isFloat) {
    double d = n.d;
    if (std::isnan(d)) {
      v = 0;
      exact = false;
    } else if (d >= static_cast<double>(L::max())) {
      v = L::max();
      exact = d == static_cast<double>(L::max()) && static_cast<double>(L::max()) == static_cast<long double>(L::max());
    } else if (d <= static_cast<double>(L::min())) {
      v = L::min();
      // A signed minimum is minus a power of two and converts to double exactly, so only d equal
      // to it counts as exact.
      exact = d == static_cast<double>(L::min());
    } else {
      v = static_cast<I>(d);
      exact = static_cast<double>(v) == d;
    }
  } else {
    v = static_cast<I>(n.i);  // truncation, as a C cast does
    exact = static_cast<int64_t>(v) == n.i;
  }
  std::memcpy(out, &v, sizeof v);
  return exact;
}

// NaN counts as exact; otherwise exactness means the stored value equals the source. 0.1 into
// float returns false, and so does integer 16777217, which rounds to 16777216.
template <class F>
bool storeFloat(const Number &n, void *out) {
  F v;
  bool exact;
  if (n.isFloat) {
    v = static_cast<F>(n.d);
    exact = std::isnan(n.d) || static_cast<double>(v) == n.d;
  } else {
    v = static_cast<F>(n.i);
    exact = static_cast<long double>(v) == static_cast<long double>(n.i);
  }
  std::memcpy(out, &v, sizeof v);
  return exact;
}

// constinit forces these to be built at compile time, so the exported constants below are valid
// before any dynamic initializer runs.
constinit NoDestroy<Number> gPosInf(kCFNumberFloat64Type, true, 0, std::numeric_limits<double>::infinity(), true);
constinit NoDestroy<Number> gNegInf(kCFNumberFloat64Type, true, 0, -std::numeric_limits<double>::infinity(), true);
constinit NoDestroy<Number> gNaN(kCFNumberFloat64Type, true, 0, std::numeric_limits<double>::quiet_NaN(), true);

// Two integers compare as int64. Any pair involving a float is compared through long double, so
// SInt64 3 equals Float64 3.0.
CFComparisonResult compareNumbers(const Number &a, const Number &b) {
  if (!a.isFloat && !b.isFloat)
    return a.i < b.i ? kCFCompareLessThan : a.i > b.i ? kCFCompareGreaterThan : kCFCompareEqualTo;
  // NaN sorts before everything and equals itself.
  bool an = a.isFloat && std::isnan(a.d), bn = b.isFloat && std::isnan(b.d);
  if (an || bn) return an && bn ? kCFCompareEqualTo : an ? kCFCompareLessThan : kCFCompareGreaterThan;
  long double x = a.isFloat ? static_cast<long double>(a.d) : static_cast<long double>(a.i);
  long double y = b.isFloat ? static_cast<long double>(b.d) : static_cast<long double>(b.i);
  return x < y ? kCFCompareLessThan : x > y ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

}  // namespace

bool Number::equals(const Object &other) const {
  return compareNumbers(*this, static_cast<const Number &>(other)) == kCFCompareEqualTo;
}

// Finite integral doubles within about ±9.2e18 hash as their int64 value, so 3 and 3.0, which
// compare equal, also hash equal. Other doubles hash by multiplying their bit pattern.
CFHashCode Number::hash() const {
  if (!isFloat) return static_cast<CFHashCode>(i);
  if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18)
    return static_cast<CFHashCode>(static_cast<int64_t>(d));
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return static_cast<CFHashCode>(bits * 0x9E3779B97F4A7C15ULL);
}

std::u16string Number::describe() const {
  char buf[64];
  if (!isFloat) {
    std::snprintf(buf, sizeof buf, "%" PRId64, i);
  } else if (std::isnan(d)) {
    std::snprintf(buf, sizeof buf, "nan");
  } else if (std::isinf(d)) {
    std::snprintf(buf, sizeof buf, d > 0 ? "inf" : "-inf");
  } else {
    // Float32 values print with 7 significant digits and Float64 values with 16. A float 0.1 held
    // as the double 0.100000001490116 therefore prints "0.1".
    std::snprintf(buf, sizeof buf, type == kCFNumberFloat32Type ? "%.7g" : "%.16g", d);
  }
  return fromUTF8(buf);
}

}  // namespace cf

using namespace cf;

extern "C" {

// Exported handles pointing straight at the static Numbers above, not at heap copies.
const CFNumberRef kCFNumberPositiveInfinity = reinterpret_cast<CFNumberRef>(static_cast<Object *>(&gPosInf.value));
const CFNumberRef kCFNumberNegativeInfinity = reinterpret_cast<CFNumberRef>(static_cast<Object *>(&gNegInf.value));
const CFNumberRef kCFNumberNaN = reinterpret_cast<CFNumberRef>(static_cast<Object *>(&gNaN.value));

CFTypeID CFNumberGetTypeID(void) {
  return kTypeNumber;
}

// Reads the value with memcpy in the size theType names, so valuePtr need not be aligned. Integers
// widen to int64 and floats to double, while canon records the width. For example,
// kCFNumberIntType 7 is stored as i=7 with type SInt32. Unknown types return NULL.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void *valuePtr) {
  if (!valuePtr) fatal("CFNumberCreate: NULL value pointer");
  CFNumberType canon = canonical(theType);
  int64_t i = 0;
  double d = 0;
  bool isFloat = false;
  switch (theType) {
    case kCFNumberSInt8Type: {
      SInt8 v;
      std::memcpy(&v, valuePtr, sizeof v);
      i = v;
      break;
    }
    case kCFNumberCharType: {
      char v;
      std::memcpy(&v, valuePtr, sizeof v);
      i = v;
      break;
    }
    case kCFNumberSInt16Type: {
      SInt16 v;
      std::memcpy(&v, valuePtr, sizeof v);
      i = v;
      break;
    }
    case kCFNumberShortType: {
      short v;
      std::memcpy(&v, valuePtr, sizeof v);
      i = v;
      break;
    }
    case kCFNumberSInt32Type: {
      SInt32 v;
      std::memcpy(&v, valuePtr, sizeof v);
      i = v;
      break;
    }
    case kCFNumberIntType: {
      int v;
      std::memcpy(&v, valuePtr, sizeof v);
      i = v;
      break;
    }
    case kCFNumberSInt64Type: {
      SInt64 v;
      std::memcpy(&v, valuePtr, sizeof v);
      i = v;
      break;
    }
    case kCFNumberLongType: {
      long v;
      std::memcpy(&v, valuePtr, sizeof v);
      i = v;
      break;
    }
    case kCFNumberLongLongType: {
      long long v;
      std::memcpy(&v, valuePtr, sizeof v);
      i = v;
      break;
    }
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType: {
      CFIndex v;
      std::memcpy(&v, valuePtr, sizeof v);
      i = v;
      break;
    }
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: {
      float v;
      std::memcpy(&v, valuePtr, sizeof v);
      d = v;
      isFloat = true;
      break;
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType: {
      double v;
      std::memcpy(&v, valuePtr, sizeof v);
      d = v;
      isFloat = true;
      break;
    }
    default:
      return nullptr;
  }
  return reinterpret_cast<CFNumberRef>(static_cast<Object *>(new Number(canon, isFloat, i, d)));
}

CFNumberType CFNumberGetType(CFNumberRef number) {
  return as<Number>(number, kTypeNumber, "CFNumberGetType")->type;
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  return as<Number>(number, kTypeNumber, "CFNumberIsFloatType")->isFloat;
}

// Converts to the requested type whatever the stored type, writes the result even when inexact,
// and returns whether it was exact. An unknown theType returns false and writes nothing.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr) {
  const Number &n = *as<Number>(number, kTypeNumber, "CFNumberGetValue");
  if (!valuePtr) fatal("CFNumberGetValue: NULL value pointer");
  switch (theType) {
    case kCFNumberSInt8Type:
      return storeInt<SInt8>(n, valuePtr);
    case kCFNumberCharType:
      return storeInt<char>(n, valuePtr);
    case kCFNumberSInt16Type:
      return storeInt<SInt16>(n, valuePtr);
    case kCFNumberShortType:
      return storeInt<short>(n, valuePtr);
    case kCFNumberSInt32Type:
      return storeInt<SInt32>(n, valuePtr);
    case kCFNumberIntType:
      return storeInt<int>(n, valuePtr);
    case kCFNumberSInt64Type:
      return storeInt<SInt64>(n, valuePtr);
    case kCFNumberLongType:
      return storeInt<long>(n, valuePtr);
    case kCFNumberLongLongType:
      return storeInt<long long>(n, valuePtr);
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      return storeInt<CFIndex>(n, valuePtr);
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return storeFloat<float>(n, valuePtr);
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      return storeFloat<double>(n, valuePtr);
    default:
      return false;
  }
}

}  // extern "C"
