// CFString: constant strings, encodings, Unicode-aware compare/search/case mapping, format.
#include "cf_test_util.h"

#include <gtest/gtest.h>

extern "C" int cf_c_header_check(void);

TEST(CFString, HeadersWorkFromC) { EXPECT_EQ(cf_c_header_check(), 0); }

TEST(CFString, ConstantStringsAreImmortalAndEqualToRuntimeStrings) {
    CFStringRef k = CFSTR("device-uid");
    EXPECT_EQ(CFGetTypeID(k), CFStringGetTypeID());
    EXPECT_EQ(CFStringGetLength(k), 10);
    EXPECT_EQ(CFRetain(k), k);
    CFRelease(k);
    CFRelease(k);  // no-ops on constant strings
    EXPECT_EQ(CFStringGetLength(k), 10);
    EXPECT_STREQ(CFStringGetCStringPtr(k, kCFStringEncodingUTF8), "device-uid");
    CFRef<CFStringRef> runtime(makeCF("device-uid"));
    EXPECT_TRUE(CFEqual(k, runtime));
    EXPECT_TRUE(CFEqual(runtime, k));
    EXPECT_EQ(CFHash(k), CFHash(runtime));
}

TEST(CFString, NonAsciiConstantString) {
    CFStringRef k = CFSTR("Gerät ♪ 𝄞");  // 𝄞 is outside the BMP: two UTF-16 units
    EXPECT_EQ(CFStringGetLength(k), 10);
    EXPECT_EQ(CFStringGetCharacterAtIndex(k, 3), 0x00E4);
    EXPECT_EQ(CFStringGetCharacterAtIndex(k, 8), 0xD834);
    EXPECT_EQ(CFStringGetCStringPtr(k, kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(utf8(k), "Gerät ♪ 𝄞");
    CFRef<CFStringRef> runtime(makeCF("Gerät ♪ 𝄞"));
    EXPECT_TRUE(CFEqual(k, runtime));
    EXPECT_EQ(CFHash(k), CFHash(runtime));
}

TEST(CFString, Utf8RoundTripAndInvalidInput) {
    const char *text = "Zoë – 日本語 🎧";
    CFRef<CFStringRef> s(makeCF(text));
    ASSERT_TRUE(s);
    EXPECT_EQ(CFStringGetLength(s), 12);  // 🎧 counts two UTF-16 units
    EXPECT_EQ(utf8(s), text);

    const UInt8 bad[][4] = {{0xC3, 0x28}, {0xE2, 0x82}, {0xED, 0xA0, 0x80}, {0xFF}};
    const CFIndex lens[] = {2, 2, 3, 1};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(CFStringCreateWithBytes(nullptr, bad[i], lens[i], kCFStringEncodingUTF8, false), nullptr) << i;
    const UInt8 high[] = {'a', 0xE9};
    EXPECT_EQ(CFStringCreateWithBytes(nullptr, high, 2, kCFStringEncodingASCII, false), nullptr);
    CFRef<CFStringRef> latin1(CFStringCreateWithBytes(nullptr, high, 2, kCFStringEncodingISOLatin1, false));
    EXPECT_EQ(utf8(latin1), "aé");
}

TEST(CFString, Utf16BytesAndGetBytes) {
    const UInt8 le[] = {'h', 0, 0xE9, 0, 0x3D, 0xD8, 0xA7, 0xDE};  // "hé🚧"
    CFRef<CFStringRef> s(CFStringCreateWithBytes(nullptr, le, sizeof le, kCFStringEncodingUTF16LE, false));
    ASSERT_TRUE(s);
    EXPECT_EQ(CFStringGetLength(s), 4);
    EXPECT_EQ(utf8(s), "hé🚧");
    const UInt8 bom[] = {0xFE, 0xFF, 0, 'h', 0, 'i'};
    CFRef<CFStringRef> be(CFStringCreateWithBytes(nullptr, bom, sizeof bom, kCFStringEncodingUTF16, true));
    EXPECT_EQ(utf8(be), "hi");

    CFIndex used = 0;
    EXPECT_EQ(CFStringGetBytes(s, CFRangeMake(0, 4), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used), 4);
    EXPECT_EQ(used, 1 + 2 + 4);
    UInt8 ascii[8] = {};
    EXPECT_EQ(CFStringGetBytes(s, CFRangeMake(0, 4), kCFStringEncodingASCII, 0, false, ascii, 8, &used), 1);
    EXPECT_EQ(CFStringGetBytes(s, CFRangeMake(0, 4), kCFStringEncodingASCII, '?', false, ascii, 8, &used), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ascii), static_cast<size_t>(used)), "h??");  // one per code point
}

TEST(CFString, GetCStringNeedsRoomForTerminator) {
    CFStringRef s = CFSTR("abc");
    char buf[4];
    EXPECT_TRUE(CFStringGetCString(s, buf, 4, kCFStringEncodingUTF8));
    EXPECT_STREQ(buf, "abc");
    EXPECT_FALSE(CFStringGetCString(s, buf, 3, kCFStringEncodingUTF8));
    char small[3];
    EXPECT_FALSE(CFStringGetCString(CFSTR("é"), small, 2, kCFStringEncodingUTF8));
    EXPECT_TRUE(CFStringGetCString(CFSTR("é"), small, 3, kCFStringEncodingUTF8));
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
    EXPECT_EQ(CFStringCompare(CFSTR("file9"), CFSTR("file10"), kCFCompareNumerically), kCFCompareLessThan);
}

TEST(CFString, NonliteralAndCaseInsensitiveSearch) {
    CFRef<CFStringRef> hay(makeCF("Le Cafe\u0301 Noir"));  // decomposed é at 6..7
    CFRef<CFStringRef> needle(makeCF("caf\u00e9"));
    CFRange r;
    EXPECT_FALSE(CFStringFindWithOptions(hay, needle, CFRangeMake(0, CFStringGetLength(hay)), kCFCompareCaseInsensitive, &r));
    ASSERT_TRUE(CFStringFindWithOptions(hay, needle, CFRangeMake(0, CFStringGetLength(hay)),
                                        kCFCompareCaseInsensitive | kCFCompareNonliteral, &r));
    EXPECT_EQ(r.location, 3);
    EXPECT_EQ(r.length, 5);  // covers the combining mark
    // A base letter alone does not match inside a composed character.
    EXPECT_EQ(CFStringFind(hay, CFSTR("Cafe"), kCFCompareNonliteral).location, kCFNotFound);
    EXPECT_EQ(CFStringFind(hay, CFSTR("Cafe"), 0).location, 3);  // literal search sees the base letter

    CFRange f = CFStringFind(CFSTR("Built-in Output, BUILT-IN speakers"), CFSTR("built-in"), kCFCompareCaseInsensitive);
    EXPECT_EQ(f.location, 0);
    EXPECT_EQ(f.length, 8);
    f = CFStringFind(CFSTR("Built-in Output, BUILT-IN speakers"), CFSTR("built-in"), kCFCompareCaseInsensitive | kCFCompareBackwards);
    EXPECT_EQ(f.location, 17);
    EXPECT_EQ(CFStringFind(CFSTR("abcabc"), CFSTR("bc"), kCFCompareAnchored).location, kCFNotFound);
    EXPECT_EQ(CFStringFind(CFSTR("abcabc"), CFSTR("bc"), kCFCompareAnchored | kCFCompareBackwards).location, 4);
    // Case folding that changes length: "ß" matches "SS".
    f = CFStringFind(CFSTR("Große Halle"), CFSTR("GROSSE"), kCFCompareCaseInsensitive);
    EXPECT_EQ(f.location, 0);
    EXPECT_EQ(f.length, 5);
    EXPECT_TRUE(CFStringHasPrefix(CFSTR("com.ringfold.loopback"), CFSTR("com.ringfold")));
    EXPECT_FALSE(CFStringHasPrefix(CFSTR("com.ringfold.loopback"), CFSTR("ringfold")));
    EXPECT_TRUE(CFStringHasSuffix(CFSTR("com.ringfold.loopback"), CFSTR(".loopback")));
}

static std::string mapped(const char *in, void (*fn)(CFMutableStringRef, CFLocaleRef)) {
    CFRef<CFStringRef> s(makeCF(in));
    CFRef<CFMutableStringRef> m(CFStringCreateMutableCopy(nullptr, 0, s));
    fn(m, nullptr);
    return utf8(m);
}

TEST(CFString, DefaultCaseMappingIsLocaleIndependent) {
    EXPECT_EQ(mapped("İstanbul", CFStringLowercase), "i\u0307stanbul");  // root rules, not Turkish
    EXPECT_EQ(mapped("TITLE", CFStringLowercase), "title");                // no dotless ı
    EXPECT_EQ(mapped("ẞ", CFStringLowercase), "ß");
    EXPECT_EQ(mapped("ΟΔΟΣ", CFStringLowercase), "οδος");                 // final sigma
    EXPECT_EQ(mapped("straße", CFStringUppercase), "STRASSE");
    EXPECT_EQ(mapped("hello world", CFStringCapitalize), "Hello World");
}

TEST(CFString, Normalization) {
    CFRef<CFMutableStringRef> m(CFStringCreateMutableCopy(nullptr, 0, CFSTR("e\u0301")));
    CFStringNormalize(m, kCFStringNormalizationFormC);
    EXPECT_EQ(CFStringGetLength(m), 1);
    EXPECT_EQ(CFStringGetCharacterAtIndex(m, 0), 0x00E9);
    CFStringNormalize(m, kCFStringNormalizationFormD);
    EXPECT_EQ(CFStringGetLength(m), 2);
    CFRef<CFMutableStringRef> k(CFStringCreateMutableCopy(nullptr, 0, CFSTR("ﬁ²")));
    CFStringNormalize(k, kCFStringNormalizationFormKC);
    EXPECT_EQ(utf8(k), "fi2");
}

TEST(CFString, MutationAndFindAndReplace) {
    CFRef<CFMutableStringRef> m(CFStringCreateMutable(nullptr, 0));
    CFStringAppend(m, CFSTR("in-"));
    CFStringAppendCString(m, "out-in", kCFStringEncodingUTF8);
    CFStringAppend(m, m);  // appending itself
    EXPECT_EQ(utf8(m), "in-out-inin-out-in");
    EXPECT_EQ(CFStringFindAndReplace(m, CFSTR("in"), CFSTR("IN"), CFRangeMake(0, CFStringGetLength(m)), 0), 4);
    EXPECT_EQ(utf8(m), "IN-out-ININ-out-IN");
    EXPECT_EQ(CFStringFindAndReplace(m, CFSTR("OUT"), CFSTR("x"), CFRangeMake(0, CFStringGetLength(m)), kCFCompareCaseInsensitive), 2);
    EXPECT_EQ(utf8(m), "IN-x-ININ-x-IN");
    CFRef<CFStringRef> copy(CFStringCreateCopy(nullptr, m));
    CFStringAppend(m, CFSTR("!"));
    EXPECT_EQ(utf8(copy), "IN-x-ININ-x-IN");  // a copy of a mutable string is independent
    CFRef<CFStringRef> immutable(makeCF("same"));
    CFRef<CFStringRef> copy2(CFStringCreateCopy(nullptr, immutable));
    EXPECT_EQ(copy2.get(), immutable.get());  // immutable copies share, as Apple's do
}

TEST(CFString, NumericValues) {
    EXPECT_EQ(CFStringGetIntValue(CFSTR("  -42abc")), -42);
    EXPECT_EQ(CFStringGetIntValue(CFSTR("abc")), 0);
    EXPECT_EQ(CFStringGetIntValue(CFSTR("99999999999")), INT32_MAX);
    EXPECT_DOUBLE_EQ(CFStringGetDoubleValue(CFSTR(" 48000.5")), 48000.5);
    EXPECT_DOUBLE_EQ(CFStringGetDoubleValue(CFSTR("1e3")), 1000.0);
    EXPECT_DOUBLE_EQ(CFStringGetDoubleValue(CFSTR("x")), 0.0);
}

TEST(CFString, Format) {
    int one = 1;
    CFRef<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberIntType, &one));
    CFRef<CFStringRef> s(CFStringCreateWithFormat(nullptr, nullptr,
                                                  CFSTR("%@|%@|%d|%u|%ld|%lu|%lld|%llu|%x|%08x|%s|%.2f|%g|%c|%%|%5s|%-3d|"),
                                                  CFSTR("str"), n.get(), -5, 5u, -6L, 6UL, -7LL, 7ULL, 255u, 0xbeefu, "cé",
                                                  3.14159, 0.5, 'z', "ab", 4));
    EXPECT_EQ(utf8(s), "str|1|-5|5|-6|6|-7|7|ff|0000beef|cé|3.14|0.5|z|%|   ab|4  |");
    CFRef<CFStringRef> nul(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@"), static_cast<CFTypeRef>(nullptr)));
    EXPECT_EQ(utf8(nul), "(null)");
    CFRef<CFStringRef> uni(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("♪ %d ♪"), 3));
    EXPECT_EQ(utf8(uni), "♪ 3 ♪");
}

TEST(CFString, SeparateAndCombine) {
    CFRef<CFArrayRef> parts(CFStringCreateArrayBySeparatingStrings(nullptr, CFSTR("a,b,,c"), CFSTR(",")));
    ASSERT_EQ(CFArrayGetCount(parts), 4);
    EXPECT_EQ(utf8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(parts, 2))), "");
    CFRef<CFStringRef> joined(CFStringCreateByCombiningStrings(nullptr, parts, CFSTR("+")));
    EXPECT_EQ(utf8(joined), "a+b++c");
}
