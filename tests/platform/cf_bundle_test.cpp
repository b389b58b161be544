// CFURL and CFBundle: a bundle laid out at test time, loaded the way the audio server
// loads a driver.
#include "cf_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

// The length 28 is the byte count of dirPath, trailing slash included, and the last argument marks
// the URL as a directory; CFURLCopyFileSystemPath then gives the path back without that trailing
// slash.
TEST(CFURL, FileURLs) {
  const char *dirPath = "/Library/Audio/Plug-Ins/HAL/";
  CFRef<CFURLRef> dir(
      CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(dirPath), 28, true));
  CFRef<CFStringRef> path(CFURLCopyFileSystemPath(dir, kCFURLPOSIXPathStyle));
  EXPECT_EQ(utf8(path), "/Library/Audio/Plug-Ins/HAL");
  EXPECT_EQ(describe(dir), "file:///Library/Audio/Plug-Ins/HAL/");
  // Eight bytes long; the space becomes %20 in the URL's description but comes back as a plain
  // space from the file-system path.
  const char *raw = "/tmp/x y";
  CFRef<CFURLRef> fromRep(
      CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(raw), 8, true));
  EXPECT_EQ(describe(fromRep), "file:///tmp/x%20y/");
  CFRef<CFStringRef> back(CFURLCopyFileSystemPath(fromRep, kCFURLPOSIXPathStyle));
  EXPECT_EQ(utf8(back), "/tmp/x y");
  CFRef<CFURLRef> same(CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(raw), 8, true));
  // Two URLs built from the same bytes are distinct objects but compare equal.
  EXPECT_TRUE(CFEqual(same, fromRep));
  EXPECT_EQ(CFGetTypeID(same), CFURLGetTypeID());
}

// Lays out one bundle tree under a temporary directory that every test in the suite shares; tests
// may add more bundles beside it, and the whole tree is removed once the suite ends.
class CFBundleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps concurrent runs from sharing a directory; root_ is
    // heap-allocated here and freed in TearDownTestSuite.
    root_ = new fs::path(fs::temp_directory_path() / ("cf_bundle_test_" + std::to_string(getpid())));
    fs::path contents = *root_ / "Ringfold Test.driver" / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources" / "sub");
    // Copied under the name that CFBundleExecutable gives in the Info.plist below, so that loading
    // the bundle opens this plug-in.
    fs::copy_file(CF_TEST_PLUGIN_PATH, contents / "MacOS" / "RingfoldTest", fs::copy_options::overwrite_existing);
    std::ofstream(contents / "Resources" / "settings.txt") << "x";
    std::ofstream(contents / "Resources" / "sub" / "icon.png") << "x";
    // Each value type here is checked in LoadsInfoPlistAndExecutable: integer, real, boolean and
    // base64 data, with Blob expected to hold three bytes; the factory key names the function the
    // plug-in exports.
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
    // Holds a Contents directory but no Info.plist, for NoInfoPlistMeansNoBundle.
    fs::create_directories(*root_ / "NoPlist.bundle" / "Contents");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing, so a leftover file cannot make
    // teardown throw.
    fs::remove_all(*root_, ec);
    delete root_;
  }
  // Returns a URL the caller owns, marked as a directory; callers wrap it in CFRef so it is
  // released.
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
  // An XML integer is read as a 64-bit signed number, whatever its size.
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
  // Creating from the same URL yields the same object rather than a second bundle.
  EXPECT_EQ(again.get(), bundle.get());
  // A Get call, so the result is not owned and is not released here.
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.ringfold.test.plugin")), bundle.get());
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.ringfold.absent")), nullptr);

  // The name and the extension are passed separately; a null subdirectory searches the Resources
  // directory itself.
  CFRef<CFURLRef> res(CFBundleCopyResourceURL(bundle, CFSTR("settings"), CFSTR("txt"), nullptr));
  ASSERT_TRUE(res);
  // The extension may also stay inside the name, with a null extension; "sub" is searched beneath
  // Resources.
  CFRef<CFURLRef> sub(CFBundleCopyResourceURL(bundle, CFSTR("icon.png"), nullptr, CFSTR("sub")));
  EXPECT_TRUE(sub);
  // Not wrapped in CFRef because a passing test gets null back and has nothing to release.
  EXPECT_EQ(CFBundleCopyResourceURL(bundle, CFSTR("missing"), CFSTR("txt"), nullptr), nullptr);

  ASSERT_TRUE(CFBundleLoadExecutable(bundle));
  // The cast must match the exported function's signature, which takes nothing and returns int.
  auto answer = reinterpret_cast<int (*)(void)>(CFBundleGetFunctionPointerForName(bundle, CFSTR("CFTestPluginAnswer")));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle, CFSTR("NoSuchSymbol")), nullptr);
  // The plug-in shares this CF runtime: it finds its own bundle and resources.
  auto copyPath = reinterpret_cast<CFStringRef (*)(void)>(
      CFBundleGetFunctionPointerForName(bundle, CFSTR("CFTestPluginCopyResourcePath")));
  ASSERT_NE(copyPath, nullptr);
  // The plug-in's function has Copy in its name, so the string is owned here and released by
  // CFRef.
  CFRef<CFStringRef> resPath(copyPath());
  CFRef<CFStringRef> expected(CFURLCopyFileSystemPath(res, kCFURLPOSIXPathStyle));
  // The streamed message prints the plug-in's path when the two differ.
  EXPECT_TRUE(CFEqual(resPath, expected)) << utf8(resPath);
}

TEST_F(CFBundleTest, NoInfoPlistMeansNoBundle) {
  CFRef<CFURLRef> url(copyURL(*root_ / "NoPlist.bundle"));
  EXPECT_EQ(CFBundleCreate(nullptr, url), nullptr);
  CFRef<CFURLRef> missing(copyURL(*root_ / "Missing.bundle"));
  // A bundle directory that does not exist at all also gives null, as does one lacking Info.plist.
  EXPECT_EQ(CFBundleCreate(nullptr, missing), nullptr);
}

TEST_F(CFBundleTest, BinaryInfoPlist) {
  fs::path contents = *root_ / "Binary.bundle" / "Contents";
  fs::create_directories(contents);
  const void *keys[] = {kCFBundleIdentifierKey};
  const void *vals[] = {CFSTR("com.ringfold.test.binary")};
  CFRef<CFDictionaryRef> info(
      CFDictionaryCreate(nullptr, keys, vals, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // The Info.plist is produced by the library's own binary writer, so the bundle reader must
  // accept the binary format as well as XML.
  CFRef<CFDataRef> data(CFPropertyListCreateData(nullptr, info, kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  ASSERT_TRUE(data);
  std::ofstream(contents / "Info.plist", std::ios::binary)
      .write(reinterpret_cast<const char *>(CFDataGetBytePtr(data)), CFDataGetLength(data));
  CFRef<CFURLRef> url(copyURL(*root_ / "Binary.bundle"));
  CFRef<CFBundleRef> bundle(CFBundleCreate(nullptr, url));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(utf8(CFBundleGetIdentifier(bundle)), "com.ringfold.test.binary");
  // The binary list holds only the identifier, so there is no executable to load.
  EXPECT_FALSE(CFBundleLoadExecutable(bundle));  // no CFBundleExecutable
}

namespace {

// `levels` arrays nested in XML, or in a binary list (each array holds the next).
std::string deepXML(size_t levels) {
  // deepXML(n) yields n + 1 levels, the top dictionary plus n arrays; deepXML(0) is only the
  // dictionary.
  std::string s =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>deep</string>"
      "<key>x</key>";
  for (size_t i = 0; i < levels; ++i) s += "<array>";
  for (size_t i = 0; i < levels; ++i) s += "</array>";
  return s + "</dict></plist>";
}

// Builds a binary list of `levels` arrays in which object i refers to object i + 1, ending in a
// true value; be appends v big-endian in `width` bytes.
std::string deepBinary(size_t levels) {
  std::string b = "bplist00";
  std::vector<uint32_t> offsets;
  auto be = [&](uint64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) b += static_cast<char>(v >> (8 * k) & 0xff);
  };
  for (size_t i = 0; i < levels; ++i) {
    // Records where each object starts, for the offset table written after the objects.
    offsets.push_back(static_cast<uint32_t>(b.size()));
    b += '\xa1';  // an array of one reference
    be(i + 1, 4);
  }
  offsets.push_back(static_cast<uint32_t>(b.size()));
  b += '\x09';  // true
  const uint64_t table = b.size();
  for (uint32_t o : offsets) be(o, 4);
  // The trailer declares four-byte offsets and four-byte references, matching the be(..., 4)
  // calls, then the object count, top object index 0, and where the offset table begins.
  b += std::string(6, '\0');
  b += '\x04';
  b += '\x04';
  be(offsets.size(), 8);
  be(0, 8);
  be(table, 8);
  return b;
}

// Where deepXML's top dictionary opens, for members inserted before the deep one.
const size_t kInTopDict = deepXML(0).find("<dict>") + 6;

// Returns a list the caller owns, or null with *error set; the format out-pointer is left null.
CFPropertyListRef parsePlist(const std::string &bytes, CFErrorRef *error) {
  CFRef<CFDataRef> data(
      CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(bytes.data()), static_cast<CFIndex>(bytes.size())));
  return CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, error);
}

}  // namespace

// The reader and libplist recurse: lists nested past 512 levels are refused
// before either runs, in both formats; 512 levels still read.
TEST(CFPropertyList, NestingDeeperThan512LevelsIsRefused) {
  struct Row {
    const char *label;
    std::string bytes;
    bool reads;
  };
  const Row rows[] = {
      {"xml 200000", deepXML(200000), false},
      {"xml 512", deepXML(511), true},  // the dictionary and 511 arrays
      {"xml 513", deepXML(512), false},
      // Comments, CDATA and empty elements open no level; brackets in them are no nesting.
      {"xml comment", deepXML(511).insert(kInTopDict, "<!-- <array><array> -->"), true},
      {"xml empty elements", deepXML(511).insert(kInTopDict, "<key>e</key><array/><key>f</key><dict/>"), true},
      {"binary 200000", deepBinary(200000), false},
      {"binary 512", deepBinary(512), true},
      {"binary 513", deepBinary(513), false},
  };
  for (const Row &row : rows) {
    CFErrorRef error = nullptr;
    CFPropertyListRef list = parsePlist(row.bytes, &error);
    // Each row must end in exactly one outcome: a list and no error, or an error and no list.
    EXPECT_EQ(list != nullptr, row.reads) << row.label;
    EXPECT_EQ(error != nullptr, !row.reads) << row.label;
    if (list) CFRelease(list);
    if (error) CFRelease(error);
  }
  // A reference cycle in a binary list runs into the limit instead of looping.
  std::string cycle = deepBinary(3);
  // The header is 8 bytes and each array is 5 (marker plus four-byte reference), so the third
  // array's reference ends at byte 8 + 10 + 4 = 22; zeroing that low byte turns its reference 3
  // into 0.
  cycle[8 + 5 * 2 + 4] = 0;  // the third array refers back to the first
  CFErrorRef error = nullptr;
  EXPECT_EQ(parsePlist(cycle, &error), nullptr);
  if (error) CFRelease(error);
}

// Info.plists that are too deep, not regular files, or executables that lead
// out of the bundle: no bundle, or nothing loaded, and the caller is told why.
TEST_F(CFBundleTest, HostileBundlesLoadNothingOutsideThemselves) {
  // Writes a bundle whose Info.plist names only an executable and returns its Contents path; the
  // MacOS directory is made but left empty.
  auto layOut = [&](const std::string &name, const std::string &executable) {
    fs::path contents = *root_ / name / "Contents";
    fs::create_directories(contents / "MacOS");
    std::ofstream(contents / "Info.plist") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                              "<key>CFBundleExecutable</key><string>"
                                           << executable << "</string></dict></plist>";
    return contents;
  };
  fs::path deep = *root_ / "Deep.bundle" / "Contents";
  fs::create_directories(deep);
  // Too deep to read, so the bundle cannot be created at all.
  std::ofstream(deep / "Info.plist") << deepXML(200000);
  CFRef<CFURLRef> deepURL(copyURL(*root_ / "Deep.bundle"));
  EXPECT_EQ(CFBundleCreate(nullptr, deepURL), nullptr);

  fs::path fifo = *root_ / "Fifo.bundle" / "Contents";
  fs::create_directories(fifo);
  ASSERT_EQ(::mkfifo((fifo / "Info.plist").c_str(), 0600), 0);
  CFRef<CFURLRef> fifoURL(copyURL(*root_ / "Fifo.bundle"));
  EXPECT_EQ(CFBundleCreate(nullptr, fifoURL), nullptr);  // returns: the open does not wait for a writer

  // The test plug-in copied next to the bundles, and named from inside one.
  fs::copy_file(CF_TEST_PLUGIN_PATH, *root_ / "outside.so", fs::copy_options::overwrite_existing);
  // Resolved from Contents/MacOS, three steps up lead from MacOS to Contents, then to
  // Escape.bundle, then to root_, landing on outside.so.
  layOut("Escape.bundle", "../../../outside.so");
  fs::path linked = layOut("Link.bundle", "Link");
  // The link's name lies inside Contents/MacOS, but its target is the plug-in copy outside the
  // bundle.
  fs::create_symlink(*root_ / "outside.so", linked / "MacOS" / "Link");
  fs::path pipe = layOut("Pipe.bundle", "Pipe");
  ASSERT_EQ(::mkfifo((pipe / "MacOS" / "Pipe").c_str(), 0600), 0);
  const struct {
    const char *bundle;
    const char *why;
  } refused[] = {{"Escape.bundle", "the executable is outside the bundle's Contents/MacOS"},
                 {"Link.bundle", "the executable is outside the bundle's Contents/MacOS"},
                 {"Pipe.bundle", "not a regular file"}};
  for (const auto &row : refused) {
    CFRef<CFURLRef> url(copyURL(*root_ / row.bundle));
    CFRef<CFBundleRef> bundle(CFBundleCreate(nullptr, url));
    // The Info.plist in each of these is readable, so the bundle must exist; the refusal must come
    // at load time.
    ASSERT_TRUE(bundle) << row.bundle;
    CFErrorRef error = nullptr;
    EXPECT_FALSE(CFBundleLoadExecutableAndReturnError(bundle, &error)) << row.bundle;
    ASSERT_NE(error, nullptr) << row.bundle;
    const std::string why = describe(error);
    // The error's description must contain the reason given in the row.
    EXPECT_NE(why.find(row.why), std::string::npos) << why;
    CFRelease(error);
    // A refused load must leave no function reachable through the bundle.
    EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle, CFSTR("CFTestPluginAnswer")), nullptr) << row.bundle;
  }
}

// Only functions of the bundle's own executable are found, not those of the
// libraries it links ("exit" named as a factory would end the process).
TEST_F(CFBundleTest, FunctionsComeFromTheExecutableOnly) {
  CFRef<CFURLRef> url(copyURL(*root_ / "Ringfold Test.driver"));
  CFRef<CFBundleRef> bundle(CFBundleCreate(nullptr, url));
  ASSERT_TRUE(bundle);
  EXPECT_NE(CFBundleGetFunctionPointerForName(bundle, CFSTR("CFTestPluginAnswer")), nullptr);
  // Names of library functions the plug-in may link against; each must come back null although a
  // process-wide lookup could find them.
  for (CFStringRef name : {CFSTR("exit"), CFSTR("abort"), CFSTR("CFRelease"), CFSTR("malloc")})
    EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle, name), nullptr) << utf8(name);
}
