// Retain/release and read-only use from several threads.
#include "cf_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Eight threads each run 2000 balanced retain/release pairs while reading the shared dictionary;
// after the joins only the CFRef's reference may remain, so any lost or extra count shows in the
// final retain count.
TEST(CFThreads, RetainReleaseAcrossThreads) {
  CFRef<CFMutableDictionaryRef> d(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  Float64 rate = 48000;
  CFRef<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberFloat64Type, &rate));
  CFDictionarySetValue(d, CFSTR("rate"), n);
  CFDictionarySetValue(d, CFSTR("name"), CFSTR("Ringfold"));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        CFRetain(d);
        auto v = static_cast<CFNumberRef>(CFDictionaryGetValue(d, CFSTR("rate")));
        Float64 got = 0;
        CFNumberGetValue(v, kCFNumberFloat64Type, &got);
        if (got != 48000 || !CFEqual(CFDictionaryGetValue(d, CFSTR("name")), CFSTR("Ringfold"))) mismatches++;
        // The description copy is released by CFRef at the end of each iteration.
        CFRef<CFStringRef> s(CFCopyDescription(v));
        CFRelease(d);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(CFGetRetainCount(d), 1);
}

// Each string starts with two references, so the two threads race for the last release; 200 rounds
// vary which thread frees it.
TEST(CFThreads, LastReleaseOnAnotherThreadFrees) {
  for (int i = 0; i < 200; i++) {
    CFStringRef s = makeCF(("obj " + std::to_string(i)).c_str());
    CFRetain(s);
    std::thread a([s] { CFRelease(s); });
    std::thread b([s] { CFRelease(s); });
    a.join();
    b.join();
  }
}
