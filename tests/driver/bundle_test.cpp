// The bundle as the server sees it: its property list, and its icon file.
#include "driver_host.h"

#include <cstdint>
#include <fstream>
#include <iterator>

namespace drivertest {
namespace {

// Reads a string from the bundle's Info dictionary. An absent key and a value of any other type
// both give "<missing>", so a failed EXPECT_EQ prints something readable. The key string is
// created and released here. The value is not released, because it comes from a Get call.
std::string InfoText(CFBundleRef bundle, const char *key) {
  CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  CFTypeRef value = CFBundleGetValueForInfoDictionaryKey(bundle, name);
  CFRelease(name);
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
    return "<missing>";
  }
  return Text(static_cast<CFStringRef>(value));
}

// Shared() first opens and initializes the driver. The bundle is loaded on its own so that the
// property list the server reads can be compared with what the running driver reports.
TEST(DriverBundle, PropertyListRegistersTheFactoryAndNamesTheDevice) {
  const SharedDriver &driver = Shared();
  LoadedBundle loaded;
  ASSERT_TRUE(LoadBundle(&loaded));
  EXPECT_EQ(loaded.factoryName, "Ringfold_Create");
  // The factory UUID is kept as text in the loaded bundle. It is parsed here, and a null result
  // from CFUUIDCreateFromString means the text is not a UUID.
  CFStringRef factoryText = CFStringCreateWithCString(nullptr, loaded.factoryUUID.c_str(), kCFStringEncodingUTF8);
  CFUUIDRef factoryUUID = CFUUIDCreateFromString(nullptr, factoryText);
  CFRelease(factoryText);
  ASSERT_NE(factoryUUID, nullptr) << loaded.factoryUUID << " is not a UUID";
  // The factory entry's UUID must be its own, not the plug-in type UUID.
  EXPECT_FALSE(CFEqual(factoryUUID, kAudioServerPlugInTypeUUID));
  CFRelease(factoryUUID);

  // Keys whose values must match exactly. Each row streams its key, so a mismatch names the key
  // that failed.
  const struct {
    const char *key;
    const char *value;
  } entries[] = {
      {"CFBundleIdentifier", kDeviceUIDText}, {"CFBundleExecutable", "RingfoldAudio8"}, {"CFBundlePackageType", "BNDL"},
      {"LSMinimumSystemVersion", "13.0"},     {"CFBundleShortVersionString", "1.0"},
  };
  for (const auto &entry : entries) {
    EXPECT_EQ(InfoText(loaded.bundle, entry.key), entry.value) << entry.key;
  }
  // CFBundleVersion only has to be present as a string; any value passes.
  EXPECT_NE(InfoText(loaded.bundle, "CFBundleVersion"), "<missing>");

  // The device UID is the bundle identifier: that is how the icon is found.
  const Answer uid = GetProperty(driver.ref, kDevice, Address(kAudioDevicePropertyDeviceUID), 8);
  // The buffer of 8 bytes holds one CFStringRef. The status is asserted before the pointer is
  // compared or released, because a failed read leaves sentinel bytes in the buffer.
  ASSERT_EQ(uid.status, 0);
  EXPECT_TRUE(CFEqual(uid.As<CFStringRef>(), CFBundleGetIdentifier(loaded.bundle)));
  // The caller owns the string returned by the property read and releases it once compared.
  CFRelease(uid.As<CFStringRef>());
}

// ---- The icon ------------------------------------------------------------------------

uint32_t BigEndian32(const std::string &bytes, size_t at) {
  // Joins four bytes starting at `at`, most significant first, into a 32-bit value. For example,
  // bytes 00 00 00 0D give 13. Each byte is cast to unsigned char first, so bytes of 0x80 and
  // above are not sign-extended. The caller must make sure that at + 4 is no more than the size.
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// Bitwise CRC-32 over bytes [from, from + count): reflected polynomial 0xEDB88320, all-ones start
// value and final inversion, which is the form PNG chunk CRCs use.
uint32_t Crc32(const std::string &bytes, size_t from, size_t count) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = from; i < from + count; ++i) {
    crc ^= static_cast<unsigned char>(bytes[i]);
    for (int bit = 0; bit < 8; ++bit) {
      // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
      // is XORed in only for a set bit, without a branch.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// Checks one PNG element: signature, chunk CRCs, an 8-bit RGBA header of the
// expected size, image data, and the end chunk last.
void ExpectPNG(const std::string &png, uint32_t side) {
  // The smallest possible element: an 8-byte signature, an IHDR chunk of 12 framing bytes plus 13
  // data bytes, and an empty 12-byte IEND chunk.
  ASSERT_GE(png.size(), 8u + 25u + 12u);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  size_t at = 8;
  bool sawHeader = false;
  bool sawData = false;
  std::string last;
  // Each chunk is a 4-byte length, a 4-byte type, the data, then a 4-byte CRC, so it takes up 12 +
  // length bytes.
  while (at < png.size()) {
    ASSERT_LE(at + 12, png.size()) << "truncated chunk";
    const uint32_t length = BigEndian32(png, at);
    ASSERT_LE(at + 12 + length, png.size()) << "chunk runs past the element";
    const std::string kind = png.substr(at + 4, 4);
    // The CRC covers the type and the data but not the length field. It is stored right after the
    // data, at at + 8 + length.
    EXPECT_EQ(BigEndian32(png, at + 8 + length), Crc32(png, at + 4, 4 + length)) << kind;
    if (kind == "IHDR") {
      ASSERT_EQ(length, 13u);
      EXPECT_FALSE(sawHeader);
      EXPECT_EQ(at, 8u) << "IHDR comes first";
      // The IHDR data starts at at + 8: width, then height, then bit depth at +16 and colour type
      // at +17.
      EXPECT_EQ(BigEndian32(png, at + 8), side);
      EXPECT_EQ(BigEndian32(png, at + 12), side);
      EXPECT_EQ(png[at + 16], 8) << "bit depth";
      EXPECT_EQ(png[at + 17], 6) << "colour type RGBA";
      sawHeader = true;
    } else if (kind == "IDAT") {
      EXPECT_GT(length, 0u);
      sawData = true;
    }
    last = kind;
    at += 12 + length;
  }
  // The last chunk must end exactly at the end of the element, with no trailing bytes.
  EXPECT_EQ(at, png.size());
  EXPECT_TRUE(sawHeader);
  EXPECT_TRUE(sawData);
  EXPECT_EQ(last, "IEND");
}

// Reads the whole file and checks the "icns" magic and the total length in its header. It then
// walks the elements, each a 4-byte type and a 4-byte length that counts its own 8-byte header.
// The ic07 and ic08 payloads are checked as 128 and 256 pixel PNGs, and the file must hold exactly
// those two, in that order.
void ExpectIcns(const std::string &path) {
  SCOPED_TRACE(path);
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "cannot open";
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 4), "icns");
  EXPECT_EQ(BigEndian32(bytes, 4), bytes.size()) << "the header's length is the file's";
  std::vector<std::string> kinds;
  size_t at = 8;
  while (at < bytes.size()) {
    ASSERT_LE(at + 8, bytes.size()) << "truncated element header";
    const std::string kind = bytes.substr(at, 4);
    const uint32_t length = BigEndian32(bytes, at + 4);
    // A length below 8 would make length - 8 wrap around, and the walk could not advance.
    ASSERT_GE(length, 8u) << kind;
    ASSERT_LE(at + length, bytes.size()) << kind << " runs past the file";
    kinds.push_back(kind);
    const std::string data = bytes.substr(at + 8, length - 8);
    if (kind == "ic07") {
      SCOPED_TRACE("ic07");
      ExpectPNG(data, 128);
    } else if (kind == "ic08") {
      SCOPED_TRACE("ic08");
      ExpectPNG(data, 256);
    }
    at += length;
  }
  EXPECT_EQ(at, bytes.size());
  EXPECT_EQ(kinds, (std::vector<std::string>{"ic07", "ic08"}));
}

TEST(DriverBundle, IconIsAnIcnsContainerOfTwoPNGs) {
  // Both the copy built into the bundle and the source icon are checked.
  ExpectIcns(std::string(BundlePath()) + "/Contents/Resources/Ringfold.icns");
  ExpectIcns(RINGFOLD_ICON_SOURCE);
}

}  // namespace
}  // namespace drivertest
