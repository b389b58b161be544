// CFURL and CFBundle: a bundle laid out at test time, loaded the way the audio server
// loads a driver.
#include "cf_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(CFURL, FileURLs) {
    const char *dirPath = "/Library/Audio/Plug-Ins/HAL/";
    CFRef<CFURLRef> dir(CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(dirPath), 28, true));
    CFRef<CFStringRef> path(CFURLCopyFileSystemPath(dir, kCFURLPOSIXPathStyle));
    EXPECT_EQ(utf8(path), "/Library/Audio/Plug-Ins/HAL");
    EXPECT_EQ(describe(dir), "file:///Library/Audio/Plug-Ins/HAL/");
    const char *raw = "/tmp/x y";
    CFRef<CFURLRef> fromRep(CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(raw), 8, true));
    EXPECT_EQ(describe(fromRep), "file:///tmp/x%20y/");
    CFRef<CFStringRef> back(CFURLCopyFileSystemPath(fromRep, kCFURLPOSIXPathStyle));
    EXPECT_EQ(utf8(back), "/tmp/x y");
    CFRef<CFURLRef> same(CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(raw), 8, true));
    EXPECT_TRUE(CFEqual(same, fromRep));
    EXPECT_EQ(CFGetTypeID(same), CFURLGetTypeID());
}

class CFBundleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new fs::path(fs::temp_directory_path() / ("cf_bundle_test_" + std::to_string(getpid())));
        fs::path contents = *root_ / "Ringfold Test.driver" / "Contents";
        fs::create_directories(contents / "MacOS");
        fs::create_directories(contents / "Resources" / "sub");
        fs::copy_file(CF_TEST_PLUGIN_PATH, contents / "MacOS" / "RingfoldTest", fs::copy_options::overwrite_existing);
        std::ofstream(contents / "Resources" / "settings.txt") << "x";
        std::ofstream(contents / "Resources" / "sub" / "icon.png") << "x";
        std::ofstream(contents / "Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleIdentifier</key><string>com.ringfold.test.plugin</string>
    <key>CFBundleExecutable</key><string>RingfoldTest</string>
    <key>CFPlugInFactories</key>
    <dict><key>443ABAB8-E7B3-491A-B985-BEB9187030DB</key><string>CFTestPluginAnswer</string></dict>
    <key>CFPlugInTypes</key>
    <dict><key>443ABAB8-E7B3-491A-B985-BEB9187030DB</key><array><string>443ABAB8-E7B3-491A-B985-BEB9187030DB</string></array></dict>
    <key>Count</key><integer>3</integer>
    <key>Ratio</key><real>0.5</real>
    <key>Enabled</key><true/>
    <key>Blob</key><data>AQID</data>
</dict>
</plist>
)";
        fs::create_directories(*root_ / "NoPlist.bundle" / "Contents");
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*root_, ec);
        delete root_;
    }
    static CFURLRef copyURL(const fs::path &p) {
        std::string s = p.string();
        return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(s.data()),
                                                       static_cast<CFIndex>(s.size()), true);
    }
    static fs::path *root_;
};
fs::path *CFBundleTest::root_ = nullptr;

TEST_F(CFBundleTest, LoadsInfoPlistAndExecutable) {
    CFRef<CFURLRef> url(copyURL(*root_ / "Ringfold Test.driver"));
    CFRef<CFBundleRef> bundle(CFBundleCreate(nullptr, url));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(utf8(CFBundleGetIdentifier(bundle)), "com.ringfold.test.plugin");
    CFDictionaryRef info = CFBundleGetInfoDictionary(bundle);
    ASSERT_TRUE(info);
    auto count = static_cast<CFNumberRef>(CFDictionaryGetValue(info, CFSTR("Count")));
    ASSERT_TRUE(count);
    EXPECT_EQ(CFNumberGetType(count), kCFNumberSInt64Type);
    auto ratio = static_cast<CFNumberRef>(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("Ratio")));
    EXPECT_TRUE(CFNumberIsFloatType(ratio));
    EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("Enabled")), kCFBooleanTrue);
    auto blob = static_cast<CFDataRef>(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("Blob")));
    ASSERT_EQ(CFDataGetLength(blob), 3);
    EXPECT_EQ(CFDataGetBytePtr(blob)[2], 3);
    auto factories = static_cast<CFDictionaryRef>(CFDictionaryGetValue(info, kCFPlugInFactoriesKey));
    ASSERT_TRUE(factories);
    EXPECT_EQ(CFDictionaryGetCount(factories), 1);

    // The registry hands back the same bundle, and finds it by identifier.
    CFRef<CFBundleRef> again(CFBundleCreate(nullptr, url));
    EXPECT_EQ(again.get(), bundle.get());
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.ringfold.test.plugin")), bundle.get());
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.ringfold.absent")), nullptr);

    CFRef<CFURLRef> res(CFBundleCopyResourceURL(bundle, CFSTR("settings"), CFSTR("txt"), nullptr));
    ASSERT_TRUE(res);
    CFRef<CFURLRef> sub(CFBundleCopyResourceURL(bundle, CFSTR("icon.png"), nullptr, CFSTR("sub")));
    EXPECT_TRUE(sub);
    EXPECT_EQ(CFBundleCopyResourceURL(bundle, CFSTR("missing"), CFSTR("txt"), nullptr), nullptr);

    ASSERT_TRUE(CFBundleLoadExecutable(bundle));
    auto answer = reinterpret_cast<int (*)(void)>(CFBundleGetFunctionPointerForName(bundle, CFSTR("CFTestPluginAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle, CFSTR("NoSuchSymbol")), nullptr);
    // The plug-in shares this CF runtime: it finds its own bundle and resources.
    auto copyPath =
        reinterpret_cast<CFStringRef (*)(void)>(CFBundleGetFunctionPointerForName(bundle, CFSTR("CFTestPluginCopyResourcePath")));
    ASSERT_NE(copyPath, nullptr);
    CFRef<CFStringRef> resPath(copyPath());
    CFRef<CFStringRef> expected(CFURLCopyFileSystemPath(res, kCFURLPOSIXPathStyle));
    EXPECT_TRUE(CFEqual(resPath, expected)) << utf8(resPath);
}

TEST_F(CFBundleTest, NoInfoPlistMeansNoBundle) {
    CFRef<CFURLRef> url(copyURL(*root_ / "NoPlist.bundle"));
    EXPECT_EQ(CFBundleCreate(nullptr, url), nullptr);
    CFRef<CFURLRef> missing(copyURL(*root_ / "Missing.bundle"));
    EXPECT_EQ(CFBundleCreate(nullptr, missing), nullptr);
}

TEST_F(CFBundleTest, BinaryInfoPlist) {
    fs::path contents = *root_ / "Binary.bundle" / "Contents";
    fs::create_directories(contents);
    const void *keys[] = {kCFBundleIdentifierKey};
    const void *vals[] = {CFSTR("com.ringfold.test.binary")};
    CFRef<CFDictionaryRef> info(CFDictionaryCreate(nullptr, keys, vals, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFRef<CFDataRef> data(CFPropertyListCreateData(nullptr, info, kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
    ASSERT_TRUE(data);
    std::ofstream(contents / "Info.plist", std::ios::binary)
        .write(reinterpret_cast<const char *>(CFDataGetBytePtr(data)), CFDataGetLength(data));
    CFRef<CFURLRef> url(copyURL(*root_ / "Binary.bundle"));
    CFRef<CFBundleRef> bundle(CFBundleCreate(nullptr, url));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(utf8(CFBundleGetIdentifier(bundle)), "com.ringfold.test.binary");
    EXPECT_FALSE(CFBundleLoadExecutable(bundle));  // no CFBundleExecutable
}
