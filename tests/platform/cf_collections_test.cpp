// CFArray / CFDictionary: ownership through callbacks, lookups by value, descriptions.
#include "cf_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Each append with the type callbacks retains the value once, so two appends take the count from 1
// to 3, and destroying the array at the end of the block releases both.
TEST(CFArray, RetainsThroughTypeCallBacks) {
  CFRef<CFStringRef> s(makeCF("item"));
  EXPECT_EQ(CFGetRetainCount(s), 1);
  {
    CFRef<CFMutableArrayRef> a(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    CFArrayAppendValue(a, s);
    CFArrayAppendValue(a, s);
    EXPECT_EQ(CFGetRetainCount(s), 3);
  }
  EXPECT_EQ(CFGetRetainCount(s), 1);
}

TEST(CFArray, NullCallBacksStoreRawPointers) {
  int x = 1, y = 2;
  // With null callbacks nothing is retained, so the stack ints' addresses go in as they are and
  // stay valid only while x and y live.
  CFRef<CFMutableArrayRef> a(CFArrayCreateMutable(nullptr, 0, nullptr));
  CFArrayAppendValue(a, &x);
  CFArrayAppendValue(a, &y);
  ASSERT_EQ(CFArrayGetCount(a), 2);
  EXPECT_EQ(CFArrayGetValueAtIndex(a, 0), &x);
  EXPECT_EQ(CFArrayGetValueAtIndex(a, 1), &y);
}

TEST(CFDictionary, OwnershipAndLookups) {
  CFRef<CFStringRef> key(makeCF("rate"));
  SInt32 v = 48000;
  CFRef<CFNumberRef> value(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
  {
    CFRef<CFMutableDictionaryRef> d(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(d, key, value);
    EXPECT_EQ(CFGetRetainCount(key), 2);
    EXPECT_EQ(CFGetRetainCount(value), 2);
    // The lookup matches by equality, not by pointer, so a separately made constant string finds
    // the key created from makeCF.
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("rate")), value.get());  // constant-string key finds it
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("nope")), nullptr);
    // Replacing the value releases the old one, dropping its count back to 1.
    CFDictionarySetValue(d, CFSTR("rate"), kCFBooleanFalse);
    EXPECT_EQ(CFGetRetainCount(value), 1);
    CFDictionarySetValue(d, CFSTR("rate"), value);
    CFRef<CFMutableDictionaryRef> copy(CFDictionaryCreateMutableCopy(nullptr, 0, d));
    EXPECT_TRUE(CFEqual(copy, d));
    // After the removal the copy still holds the pair, so the two dictionaries differ; the copy's
    // release at block end brings both counts back to 1.
    CFDictionaryRemoveValue(d, key);
    EXPECT_EQ(CFDictionaryGetCount(d), 0);
    EXPECT_FALSE(CFEqual(copy, d));
  }
  EXPECT_EQ(CFGetRetainCount(key), 1);
  EXPECT_EQ(CFGetRetainCount(value), 1);
}

TEST(CFDictionary, CopyStringKeysAreCopied) {
  CFRef<CFMutableStringRef> key(CFStringCreateMutableCopy(nullptr, 0, CFSTR("Name")));
  CFRef<CFMutableDictionaryRef> d(
      CFDictionaryCreateMutable(nullptr, 0, &kCFCopyStringDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // The copy-string callbacks store a copy of the mutable key, so lowercasing it afterwards leaves
  // the stored key "Name", and the original is not retained.
  CFDictionarySetValue(d, key, CFSTR("v"));
  CFStringLowercase(key, nullptr);
  EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("Name")), CFSTR("v"));
  EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("name")), nullptr);
  EXPECT_EQ(CFGetRetainCount(key), 1);
}

TEST(CFDictionary, ManyKeysKeepInsertionOrderThroughRemovals) {
  CFRef<CFMutableDictionaryRef> d(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  for (int i = 0; i < 100; i++) {
    CFRef<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberIntType, &i));
    CFRef<CFStringRef> k(makeCF(("k" + std::to_string(i)).c_str()));
    CFDictionarySetValue(d, k, n);
  }
  // Removes i = 0, 3, ..., 99, which is 34 keys, leaving 66; survivors keep insertion order, so k1
  // comes first and k98 last because k99 was removed.
  for (int i = 0; i < 100; i += 3) {
    CFRef<CFStringRef> k(makeCF(("k" + std::to_string(i)).c_str()));
    CFDictionaryRemoveValue(d, k);
  }
  ASSERT_EQ(CFDictionaryGetCount(d), 66);
  std::vector<const void *> keys(66), values(66);
  CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
  EXPECT_EQ(utf8(static_cast<CFStringRef>(keys[0])), "k1");
  EXPECT_EQ(utf8(static_cast<CFStringRef>(keys[65])), "k98");
  int n = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(d, CFSTR("k50"))), kCFNumberIntType, &n);
  EXPECT_EQ(n, 50);
}

TEST(CFDictionary, DescriptionIsOldStylePlist) {
  CFRef<CFMutableDictionaryRef> d(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  SInt32 rate = 48000;
  CFRef<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberSInt32Type, &rate));
  CFDictionarySetValue(d, CFSTR("uid"), CFSTR("com.ringfold.loopback:0"));
  CFDictionarySetValue(d, CFSTR("name"), CFSTR("Ringfold \"Loop\" é"));
  CFDictionarySetValue(d, CFSTR("rate"), n);
  CFDictionarySetValue(d, CFSTR("private"), kCFBooleanTrue);
  CFRef<CFMutableArrayRef> sub(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(sub, CFSTR("a"));
  CFArrayAppendValue(sub, CFSTR("two words"));
  CFRef<CFDictionaryRef> inner(CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                  &kCFTypeDictionaryValueCallBacks));
  const void *nestedKeys[] = {CFSTR("list"), CFSTR("empty")};
  const void *nestedVals[] = {sub.get(), inner.get()};
  CFRef<CFDictionaryRef> nested(CFDictionaryCreate(nullptr, nestedKeys, nestedVals, 2, &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(d, CFSTR("sub devices"), nested);
  CFRef<CFMutableArrayRef> emptyArray(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFDictionarySetValue(d, CFSTR("taps"), emptyArray);
  // Keys come out in insertion order; strings with spaces or quotes are quoted with backslash
  // escapes, non-ASCII becomes \U plus four hex digits, true prints as 1, and an empty container's
  // closing bracket sits on its own line at the parent's indent.
  EXPECT_EQ(describe(d),
            "{\n"
            "    uid = com.ringfold.loopback:0;\n"
            "    name = \"Ringfold \\\"Loop\\\" \\U00e9\";\n"
            "    rate = 48000;\n"
            "    private = 1;\n"
            "    \"sub devices\" = {\n"
            "        list = (\n"
            "            a,\n"
            "            \"two words\"\n"
            "        );\n"
            "        empty = {\n"
            "        };\n"
            "    };\n"
            "    taps = (\n"
            "    );\n"
            "}");
  EXPECT_EQ(describe(sub), "(\n    a,\n    \"two words\"\n)");
  EXPECT_EQ(describe(CFSTR("plain string stays raw")), "plain string stays raw");
}

TEST(CFPropertyList, XmlRoundTrip) {
  SInt64 big = -5;
  CFRef<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberSInt64Type, &big));
  const void *keys[] = {CFSTR("n"), CFSTR("s"), CFSTR("b")};
  const void *vals[] = {n.get(), CFSTR("é"), kCFBooleanFalse};
  CFRef<CFDictionaryRef> d(
      CFDictionaryCreate(nullptr, keys, vals, 3, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  for (CFPropertyListFormat fmt : {kCFPropertyListXMLFormat_v1_0, kCFPropertyListBinaryFormat_v1_0}) {
    CFRef<CFDataRef> data(CFPropertyListCreateData(nullptr, d, fmt, 0, nullptr));
    ASSERT_TRUE(data);
    // Seeded with a format neither pass uses, so the check below proves the reader reported the
    // format it detected.
    CFPropertyListFormat got = kCFPropertyListOpenStepFormat;
    CFRef<CFPropertyListRef> back(CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, &got, nullptr));
    ASSERT_TRUE(back);
    EXPECT_EQ(got, fmt);
    EXPECT_TRUE(CFEqual(back, d)) << describe(back);
  }
}
