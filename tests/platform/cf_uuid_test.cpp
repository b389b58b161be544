// CFUUID: parsing, canonical printing, constant interning.
#include "cf_test_util.h"

#include <gtest/gtest.h>

TEST(CFUUID, ParseAndPrint) {
  // Parsing accepts lowercase hex.
  CFRef<CFUUIDRef> u(CFUUIDCreateFromString(nullptr, CFSTR("443abab8-e7b3-491a-b985-beb9187030db")));
  ASSERT_TRUE(u);
  CFUUIDBytes b = CFUUIDGetUUIDBytes(u);
  // byte0 and byte15 are the first and last hex pairs of the text.
  EXPECT_EQ(b.byte0, 0x44);
  EXPECT_EQ(b.byte15, 0xdb);
  CFRef<CFStringRef> s(CFUUIDCreateString(nullptr, u));
  // Printing is uppercase whatever case was parsed.
  EXPECT_EQ(utf8(s), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
  CFRef<CFUUIDRef> same(CFUUIDCreateFromUUIDBytes(nullptr, b));
  EXPECT_TRUE(CFEqual(u, same));
  EXPECT_EQ(CFHash(u), CFHash(same));
  EXPECT_EQ(describe(u), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
  // Rejected: empty, one digit short, a wrong separator, a non-hex digit, one digit too many.
  for (const char *bad : {"", "443abab8-e7b3-491a-b985-beb9187030d", "443abab8xe7b3-491a-b985-beb9187030db",
                          "g43abab8-e7b3-491a-b985-beb9187030db", "443abab8-e7b3-491a-b985-beb9187030db0"}) {
    CFRef<CFStringRef> str(makeCF(bad));
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, str), nullptr) << bad;
  }
}

// The same bytes under a null or the system default allocator return one shared object, whereas
// CFUUIDCreateFromUUIDBytes returns a distinct but equal one.
TEST(CFUUID, ConstantUUIDsAreInterned) {
  CFUUIDRef a = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85,
                                               0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
  CFUUIDRef b = CFUUIDGetConstantUUIDWithBytes(kCFAllocatorSystemDefault, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49,
                                               0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
  EXPECT_EQ(a, b);
  CFRef<CFUUIDRef> created(CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDGetUUIDBytes(a)));
  EXPECT_NE(created.get(), a);
  EXPECT_TRUE(CFEqual(created, a));
  // a came from a Get call and was never retained here, yet it stays readable after a release.
  CFRelease(a);  // releasing a constant UUID is harmless
  EXPECT_EQ(CFUUIDGetUUIDBytes(a).byte0, 0x44);
  CFRef<CFStringRef> s(CFUUIDCreateString(nullptr, IUnknownUUID));
  EXPECT_EQ(utf8(s), "00000000-0000-0000-C000-000000000046");
}
