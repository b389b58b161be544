// CFString: constant strings, encodings, Unicode-aware compare/search, case mapping.
#include "cf_test_util.h"

#include <gtest/gtest.h>

extern "C" int cf_c_header_check(void);

// Passes only when the C-linkage routine returns 0; the extern "C" declaration above lets this C++
// test link to it.
TEST(CFString, HeadersWorkFromC) {
  EXPECT_EQ(cf_c_header_check(), 0);
}

// A constant string must survive more releases than retains, and must compare and hash like a
// run-time string with the same text.
TEST(CFString, ConstantStringsAreImmortalAndEqualToRuntimeStrings) {
  CFStringRef k = CFSTR("device-uid");
  EXPECT_EQ(CFGetTypeID(k), CFStringGetTypeID());
  EXPECT_EQ(CFStringGetLength(k), 10);
  EXPECT_EQ(CFRetain(k), k);
  // This release balances the CFRetain; the next one would underflow an ordinary string, so the
  // later length check shows nothing was freed.
  CFRelease(k);
  CFRelease(k);  // no-ops on constant strings
  EXPECT_EQ(CFStringGetLength(k), 10);
  CFRef<CFStringRef> runtime(makeCF("device-uid"));
  EXPECT_TRUE(CFEqual(k, runtime));
  EXPECT_TRUE(CFEqual(runtime, k));
  EXPECT_EQ(CFHash(k), CFHash(runtime));
}

TEST(CFString, NonAsciiConstantString) {
  CFStringRef k = CFSTR("Gerät ♪ 𝄞");  // 𝄞 is outside the BMP: two UTF-16 units
  // 10 UTF-16 units: five for the word, two spaces, one for the note and two for the clef.
  EXPECT_EQ(CFStringGetLength(k), 10);
  EXPECT_EQ(utf8(k), "Gerät ♪ 𝄞");
  CFRef<CFStringRef> runtime(makeCF("Gerät ♪ 𝄞"));
  EXPECT_TRUE(CFEqual(k, runtime));
  EXPECT_EQ(CFHash(k), CFHash(runtime));
}

TEST(CFString, Utf8RoundTripAndInvalidInput) {
  const char *text = "Zoë – 日本語 🎧";
  CFRef<CFStringRef> s(makeCF(text));
  ASSERT_TRUE(s);
  // 3 Latin letters, 3 spaces, the dash and 3 ideographs make 10 units, and the surrogate pair
  // brings it to 12.
  EXPECT_EQ(CFStringGetLength(s), 12);  // 🎧 counts two UTF-16 units
  EXPECT_EQ(utf8(s), text);

  // Each row is an ill-formed UTF-8 sample padded with zeros to four bytes; lens gives how many
  // bytes of the row are passed, so the padding is never read.
  const UInt8 bad[][4] = {{0xC3, 0x28}, {0xE2, 0x82}, {0xED, 0xA0, 0x80}, {0xFF}};
  const CFIndex lens[] = {2, 2, 3, 1};
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(CFStringCreateWithBytes(nullptr, bad[i], lens[i], kCFStringEncodingUTF8, false), nullptr) << i;
  // 0xE9 is above the 7-bit range, so ASCII rejects the whole buffer, while Latin-1 maps each byte
  // to one code point.
  const UInt8 high[] = {'a', 0xE9};
  EXPECT_EQ(CFStringCreateWithBytes(nullptr, high, 2, kCFStringEncodingASCII, false), nullptr);
  CFRef<CFStringRef> latin1(CFStringCreateWithBytes(nullptr, high, 2, kCFStringEncodingISOLatin1, false));
  EXPECT_EQ(utf8(latin1), "aé");
}

TEST(CFString, Utf16BytesAndGetBytes) {
  const UInt8 le[] = {'h', 0, 0xE9, 0, 0x3D, 0xD8, 0xA7, 0xDE};  // "hé🚧"
  CFRef<CFStringRef> s(CFStringCreateWithBytes(nullptr, le, sizeof le, kCFStringEncodingUTF16LE, false));
  ASSERT_TRUE(s);
  // 4 units: h, é and a surrogate pair; as UTF-8 these take 1 + 2 + 4 bytes.
  EXPECT_EQ(CFStringGetLength(s), 4);
  EXPECT_EQ(utf8(s), "hé🚧");
  const UInt8 bom[] = {0xFE, 0xFF, 0, 'h', 0, 'i'};
  CFRef<CFStringRef> be(CFStringCreateWithBytes(nullptr, bom, sizeof bom, kCFStringEncodingUTF16, true));
  EXPECT_EQ(utf8(be), "hi");

  CFIndex used = 0;
  // A null buffer only measures: the return counts the UTF-16 units consumed, and used gets the
  // UTF-8 bytes needed.
  EXPECT_EQ(CFStringGetBytes(s, CFRangeMake(0, 4), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used), 4);
  EXPECT_EQ(used, 1 + 2 + 4);
  UInt8 ascii[8] = {};
  // Loss byte 0 means no substitution, so conversion stops at é after writing only "h".
  EXPECT_EQ(CFStringGetBytes(s, CFRangeMake(0, 4), kCFStringEncodingASCII, 0, false, ascii, 8, &used), 1);
  // With '?' all 4 units are consumed, but the surrogate pair yields a single '?', so used is 3.
  EXPECT_EQ(CFStringGetBytes(s, CFRangeMake(0, 4), kCFStringEncodingASCII, '?', false, ascii, 8, &used), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ascii), static_cast<size_t>(used)), "h??");  // one per code point
}

TEST(CFString, GetCStringNeedsRoomForTerminator) {
  CFStringRef s = CFSTR("abc");
  char buf[4];
  EXPECT_TRUE(CFStringGetCString(s, buf, 4, kCFStringEncodingUTF8));
  EXPECT_STREQ(buf, "abc");
  // 3 bytes hold the text but not the NUL, so the call fails; the size must be at least bytes + 1.
  EXPECT_FALSE(CFStringGetCString(s, buf, 3, kCFStringEncodingUTF8));
  char small[3];
  EXPECT_FALSE(CFStringGetCString(CFSTR("é"), small, 2, kCFStringEncodingUTF8));
  EXPECT_TRUE(CFStringGetCString(CFSTR("é"), small, 3, kCFStringEncodingUTF8));
  // The worst case is 3 bytes per UTF-16 unit with the terminator excluded, which is why utf8()
  // adds 1.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(3, kCFStringEncodingUTF8), 9);
}

TEST(CFString, EqualityIsLiteralButNonliteralCompareIsCanonical) {
  CFRef<CFStringRef> composed(makeCF("caf\u00e9"));     // é precomposed
  CFRef<CFStringRef> decomposed(makeCF("cafe\u0301"));  // e + combining acute
  EXPECT_FALSE(CFEqual(composed, decomposed));
  EXPECT_NE(CFStringCompare(composed, decomposed, 0), kCFCompareEqualTo);
  EXPECT_EQ(CFStringCompare(composed, decomposed, kCFCompareNonliteral), kCFCompareEqualTo);
  CFRef<CFStringRef> upper(makeCF("CAF\u00c9"));
  EXPECT_EQ(CFStringCompare(upper, decomposed, kCFCompareNonliteral | kCFCompareCaseInsensitive), kCFCompareEqualTo);
  EXPECT_EQ(CFStringCompare(CFSTR("abc"), CFSTR("abd"), 0), kCFCompareLessThan);
  EXPECT_EQ(CFStringCompare(CFSTR("B"), CFSTR("a"), kCFCompareCaseInsensitive), kCFCompareGreaterThan);
  EXPECT_EQ(CFStringCompare(CFSTR("Strasse"), CFSTR("STRASSE"), kCFCompareCaseInsensitive), kCFCompareEqualTo);
  // Digit runs compare as numbers, 9 < 10; compared literally, "file10" would sort first because
  // '1' < '9'.
  EXPECT_EQ(CFStringCompare(CFSTR("file9"), CFSTR("file10"), kCFCompareNumerically), kCFCompareLessThan);
}

TEST(CFString, NonliteralAndCaseInsensitiveSearch) {
  CFRef<CFStringRef> hay(makeCF("Le Cafe\u0301 Noir"));  // decomposed é at 6..7
  CFRef<CFStringRef> needle(makeCF("caf\u00e9"));
  EXPECT_EQ(CFStringFind(hay, needle, kCFCompareCaseInsensitive).location, kCFNotFound);
  CFRange r = CFStringFind(hay, needle, kCFCompareCaseInsensitive | kCFCompareNonliteral);
  // 3 is the C; the match runs through the combining mark at 7, so 5 units match a 4-unit needle.
  EXPECT_EQ(r.location, 3);
  EXPECT_EQ(r.length, 5);  // covers the combining mark
  // A base letter alone does not match inside a composed character.
  EXPECT_EQ(CFStringFind(hay, CFSTR("Cafe"), kCFCompareNonliteral).location, kCFNotFound);
  EXPECT_EQ(CFStringFind(hay, CFSTR("Cafe"), 0).location, 3);  // literal search sees the base letter

  CFRange f = CFStringFind(CFSTR("Built-in Output, BUILT-IN speakers"), CFSTR("built-in"), kCFCompareCaseInsensitive);
  EXPECT_EQ(f.location, 0);
  EXPECT_EQ(f.length, 8);
  f = CFStringFind(CFSTR("Built-in Output, BUILT-IN speakers"), CFSTR("built-in"),
                   kCFCompareCaseInsensitive | kCFCompareBackwards);
  // "Built-in Output, " is 17 units long, so the last occurrence starts at 17.
  EXPECT_EQ(f.location, 17);
  EXPECT_EQ(CFStringFind(CFSTR("abcabc"), CFSTR("bc"), kCFCompareAnchored).location, kCFNotFound);
  // Anchored together with backwards tries only the end, where "bc" sits at 4..5.
  EXPECT_EQ(CFStringFind(CFSTR("abcabc"), CFSTR("bc"), kCFCompareAnchored | kCFCompareBackwards).location, 4);
  // Case folding that changes length: "ß" matches "SS".
  f = CFStringFind(CFSTR("Große Halle"), CFSTR("GROSSE"), kCFCompareCaseInsensitive);
  EXPECT_EQ(f.location, 0);
  // The range is in the haystack's units: "Große" is 5 long, while the needle is 6.
  EXPECT_EQ(f.length, 5);
}

// Goes through a mutable copy because CFStringLowercase changes its argument in place; the null
// locale selects the default mapping.
static std::string lowercased(const char *in) {
  CFRef<CFStringRef> s(makeCF(in));
  CFRef<CFMutableStringRef> m(CFStringCreateMutableCopy(nullptr, 0, s));
  CFStringLowercase(m, nullptr);
  return utf8(m);
}

TEST(CFString, DefaultCaseMappingIsLocaleIndependent) {
  EXPECT_EQ(lowercased("İstanbul"), "i\u0307stanbul");  // root rules, not Turkish
  EXPECT_EQ(lowercased("TITLE"), "title");              // no dotless ı
  EXPECT_EQ(lowercased("ẞ"), "ß");
  EXPECT_EQ(lowercased("ΟΔΟΣ"), "οδος");  // final sigma
}

TEST(CFString, DescriptionOfAStringFollowsTheCopyRule) {
  CFRef<CFMutableStringRef> m(CFStringCreateMutableCopy(nullptr, 0, CFSTR("IN-x")));
  CFRef<CFStringRef> copy(CFCopyDescription(m));
  CFStringLowercase(m, nullptr);
  EXPECT_EQ(utf8(m), "in-x");
  EXPECT_EQ(utf8(copy), "IN-x");  // a copy of a mutable string is independent
  CFRef<CFStringRef> immutable(makeCF("same"));
  CFRef<CFStringRef> copy2(CFCopyDescription(immutable));
  EXPECT_EQ(copy2.get(), immutable.get());  // immutable copies share, as Apple's do
}
