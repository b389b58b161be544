// CFNumber: canonical types, conversions (lossy ones report false), cross-type equality.
#include "cf_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(CFNumber, CanonicalTypesAndSizes) {
  int i = 96000;
  CFRef<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberIntType, &i));
  EXPECT_EQ(CFGetTypeID(n), CFNumberGetTypeID());
  // An int is stored as SInt32, a long as SInt64, a CGFloat as Float64 and a float as Float32, and
  // CFNumberGetType reports the stored type.
  EXPECT_EQ(CFNumberGetType(n), kCFNumberSInt32Type);
  EXPECT_FALSE(CFNumberIsFloatType(n));
  double d = 0.25;
  CFRef<CFNumberRef> f(CFNumberCreate(nullptr, kCFNumberCGFloatType, &d));
  EXPECT_EQ(CFNumberGetType(f), kCFNumberFloat64Type);
  EXPECT_TRUE(CFNumberIsFloatType(f));
  long l = 5;
  CFRef<CFNumberRef> ln(CFNumberCreate(nullptr, kCFNumberLongType, &l));
  EXPECT_EQ(CFNumberGetType(ln), kCFNumberSInt64Type);
  float fl = 1.5f;
  CFRef<CFNumberRef> fn(CFNumberCreate(nullptr, kCFNumberFloatType, &fl));
  EXPECT_EQ(CFNumberGetType(fn), kCFNumberFloat32Type);
  // The enum's numeric values are fixed, not only their names.
  EXPECT_EQ(kCFNumberSInt8Type, 1);
  EXPECT_EQ(kCFNumberFloat64Type, 6);
  EXPECT_EQ(kCFNumberCGFloatType, 16);
}

TEST(CFNumber, Conversions) {
  double rate = 48000.0;
  CFRef<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberFloat64Type, &rate));
  SInt32 i32 = 0;
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt32Type, &i32));
  EXPECT_EQ(i32, 48000);
  SInt16 i16 = 0;
  // 48000 exceeds the 16-bit maximum of 32767, so the result is false and the stored value is
  // clamped to that maximum.
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt16Type, &i16));  // out of range: lossy
  EXPECT_EQ(i16, std::numeric_limits<SInt16>::max());
  Float32 f32 = 0;
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberFloat32Type, &f32));
  EXPECT_EQ(f32, 48000.0f);

  double frac = 2.75;
  CFRef<CFNumberRef> fr(CFNumberCreate(nullptr, kCFNumberDoubleType, &frac));
  int asInt = 0;
  // 2.75 becomes 2: the fraction is lost, so false, but the truncated value is still written.
  EXPECT_FALSE(CFNumberGetValue(fr, kCFNumberIntType, &asInt));
  EXPECT_EQ(asInt, 2);  // converted value is still stored
  float asFloat = 0;
  EXPECT_TRUE(CFNumberGetValue(fr, kCFNumberFloatType, &asFloat));
  double tenth = 0.1;
  CFRef<CFNumberRef> t(CFNumberCreate(nullptr, kCFNumberFloat64Type, &tenth));
  // 0.1 has no exact Float32 form, so the conversion reports loss yet stores the nearest float.
  EXPECT_FALSE(CFNumberGetValue(t, kCFNumberFloat32Type, &asFloat));
  EXPECT_FLOAT_EQ(asFloat, 0.1f);

  SInt64 big = 300;
  CFRef<CFNumberRef> b(CFNumberCreate(nullptr, kCFNumberSInt64Type, &big));
  SInt8 i8 = 0;
  EXPECT_FALSE(CFNumberGetValue(b, kCFNumberSInt8Type, &i8));
  // 300 does not fit in SInt8; the stored value matches a plain cast, which wraps to 44.
  EXPECT_EQ(i8, static_cast<SInt8>(300));
  double asDouble = 0;
  EXPECT_TRUE(CFNumberGetValue(b, kCFNumberFloat64Type, &asDouble));
  EXPECT_EQ(asDouble, 300.0);
  SInt64 huge = (1LL << 53) + 1;
  CFRef<CFNumberRef> h(CFNumberCreate(nullptr, kCFNumberSInt64Type, &huge));
  // 2^53 + 1 is the first integer a double cannot hold exactly, so the conversion reports loss.
  EXPECT_FALSE(CFNumberGetValue(h, kCFNumberFloat64Type, &asDouble));
  UInt32 u = 0;
  // Asks for SInt32 into a UInt32 of the same size; 300 fits either way.
  EXPECT_TRUE(CFNumberGetValue(b, kCFNumberSInt32Type, &u));
}

TEST(CFNumber, EqualityAcrossRepresentations) {
  SInt32 i = 96000;
  Float64 d = 96000.0;
  Float64 half = 96000.5;
  CFRef<CFNumberRef> a(CFNumberCreate(nullptr, kCFNumberSInt32Type, &i));
  CFRef<CFNumberRef> b(CFNumberCreate(nullptr, kCFNumberFloat64Type, &d));
  CFRef<CFNumberRef> c(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half));
  EXPECT_TRUE(CFEqual(a, b));
  // Numbers equal across types must also hash equal, or a dictionary keyed by one would miss a
  // lookup by the other.
  EXPECT_EQ(CFHash(a), CFHash(b));
  EXPECT_FALSE(CFEqual(a, c));
  // A boolean never equals a number, even one whose value matches.
  EXPECT_FALSE(CFEqual(a, kCFBooleanTrue));
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
}

TEST(CFNumber, Description) {
  SInt32 i = -7;
  Float64 d = 0.1;
  Float64 whole = 44100.0;
  CFRef<CFNumberRef> a(CFNumberCreate(nullptr, kCFNumberSInt32Type, &i));
  CFRef<CFNumberRef> b(CFNumberCreate(nullptr, kCFNumberFloat64Type, &d));
  CFRef<CFNumberRef> c(CFNumberCreate(nullptr, kCFNumberFloat64Type, &whole));
  EXPECT_EQ(describe(a), "-7");
  // Doubles print in their shortest form that reads back the same, and whole ones drop the decimal
  // point, so 44100.0 prints as 44100.
  EXPECT_EQ(describe(b), "0.1");
  EXPECT_EQ(describe(c), "44100");
  EXPECT_EQ(describe(kCFBooleanTrue), "1");
}
