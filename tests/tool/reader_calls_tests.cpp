// The property readers, device lookup and list against a scripted audio system
// that records every call. This covers what a system file cannot arrange (a read
// that writes fewer bytes than asked, a reference handed back with a failing
// status) and the order in which the platform is asked.
#include "commands/commands.h"
#include "devices.h"
#include "output.h"
#include "scripted_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

// Copies an object's raw bytes in host order, as the platform would write them into a property
// buffer.
std::vector<unsigned char> bytesOf(const void *data, std::size_t size) {
  const auto *first = static_cast<const unsigned char *>(data);
  return {first, first + size};
}

// Two IDs give 8 bytes, which is the "room 8" in the device-list reads below.
std::vector<unsigned char> idList(const std::vector<AudioObjectID> &ids) {
  return bytesOf(ids.data(), ids.size() * sizeof(AudioObjectID));
}

// A stream configuration: mNumberBuffers, then one record per channel count.
std::vector<unsigned char> bufferList(UInt32 bufferCount, const std::vector<UInt32> &channels) {
  // The header runs up to mBuffers (8 bytes where pointers are 8 bytes wide), and each AudioBuffer
  // record takes 16, so one record gives the "room 24" seen below and none gives "room 8".
  std::vector<unsigned char> bytes(offsetof(AudioBufferList, mBuffers) + channels.size() * sizeof(AudioBuffer), 0);
  // The buffer count is written separately from the records, so a reply can announce more buffers
  // than it holds.
  std::memcpy(bytes.data() + offsetof(AudioBufferList, mNumberBuffers), &bufferCount, sizeof(bufferCount));
  for (std::size_t i = 0; i < channels.size(); ++i) {
    // Only mNumberChannels feeds the totals expected below; the byte size assumes 4-byte samples
    // and 512 frames.
    AudioBuffer record{channels[i], channels[i] * 4 * 512, nullptr};
    std::memcpy(bytes.data() + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), &record, sizeof(record));
  }
  return bytes;
}

// The advertised size starts equal to the bytes' length; cases then change size to promise more or
// less than is stored.
FakeProperty value(std::vector<unsigned char> bytes) {
  FakeProperty property;
  property.size = static_cast<UInt32>(bytes.size());
  property.bytes = std::move(bytes);
  return property;
}

// An object property offers a pointer-sized size, hence "room 8" for names and UIDs; the string
// belongs to the table and is released in TearDown or before its slot is reused.
FakeProperty text(const char *utf8) {
  FakeProperty property;
  property.size = sizeof(CFStringRef);
  property.object = CFStringCreateWithCString(kCFAllocatorDefault, utf8, kCFStringEncodingUTF8);
  return property;
}

// Both the size query and the read give the same status.
FakeProperty failing(OSStatus status) {
  FakeProperty property;
  property.sizeStatus = status;
  property.getStatus = status;
  return property;
}

// The tables are globals shared with the scripted platform, so SetUp empties them for every test.
class ReaderCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    gProperties.clear();
    gCalls.clear();
  }
  void TearDown() override {
    // The tool has released every reference it was handed: only ours is left.
    for (auto &[key, property] : gProperties) {
      if (property.object == nullptr) continue;
      // A count above 1 means the tool kept a reference from a get; the message names the selector
      // code and the object.
      EXPECT_EQ(CFGetRetainCount(property.object), 1) << code(std::get<1>(key)) << " of " << std::get<0>(key);
      CFRelease(property.object);
    }
    gProperties.clear();
  }
};

// The short names line up with the four-character scope codes that gCalls records.
const AudioObjectPropertyScope kGlob = kAudioObjectPropertyScopeGlobal;
const AudioObjectPropertyScope kInpt = kAudioObjectPropertyScopeInput;
const AudioObjectPropertyScope kOutp = kAudioObjectPropertyScopeOutput;

// Two devices: 10 output only, 11 with one input channel.
void twoDevices() {
  // kAudioObjectSystemObject is object 1, the "1 dev#" in the recorded calls.
  gProperties[{kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kGlob}] = value(idList({10, 11}));
  gProperties[{10, kAudioDevicePropertyDeviceUID, kGlob}] = text("out-uid");
  gProperties[{10, kAudioObjectPropertyName, kGlob}] = text("Speakers");
  // Device 10's input configuration has no buffers, so it lists 0 inputs, and the partial search
  // skips it.
  gProperties[{10, kAudioDevicePropertyStreamConfiguration, kInpt}] = value(bufferList(0, {}));
  gProperties[{10, kAudioDevicePropertyStreamConfiguration, kOutp}] = value(bufferList(1, {2}));
  // Device 11 has no output configuration and device 10 no transport entry, so those reads fail as
  // unknown properties; the list still shows 0 outputs and an empty transport.
  gProperties[{11, kAudioDevicePropertyDeviceUID, kGlob}] = text("mic-uid");
  gProperties[{11, kAudioObjectPropertyName, kGlob}] = text("Desk Mic");
  gProperties[{11, kAudioDevicePropertyStreamConfiguration, kInpt}] = value(bufferList(1, {1}));
  const UInt32 usb = kAudioDeviceTransportTypeUSB;
  gProperties[{11, kAudioDevicePropertyTransportType, kGlob}] = value(bytesOf(&usb, sizeof(usb)));
}

// allDevices asks for the size, then reads into room rounded down to whole IDs, and returns
// nothing when either step fails.
TEST_F(ReaderCalls, AllDevicesKeepsEveryEntryItMadeRoomFor) {
  const struct {
    const char *what;
    FakeProperty devices;
    std::vector<AudioObjectID> result;
    std::vector<std::string> calls;
  } cases[] = {
      {"size refused", failing('who?'), {}, {"size 1 dev# glob"}},
      {"size below one entry",
       [] {
         auto p = value(idList({7}));
         // Three bytes cannot hold one 4-byte ID, so no read is made.
         p.size = 3;
         return p;
       }(),
       {},
       {"size 1 dev# glob"}},
      {"read refused",
       [] {
         auto p = value(idList({7, 8}));
         // The bytes are still written with the refusal, and the result must come out empty
         // anyway.
         p.getStatus = 'nope';
         return p;
       }(),
       {},
       {"size 1 dev# glob", "get 1 dev# glob room 8"}},
      {"whole list", value(idList({7, 8, 9})), {7, 8, 9}, {"size 1 dev# glob", "get 1 dev# glob room 12"}},
      // The remainder of the size is dropped.
      {"odd size",
       [] {
         auto p = value(idList({7, 8, 9}));
         // 14 bytes hold three whole IDs, so the read offers 12.
         p.size = 14;
         return p;
       }(),
       {7, 8, 9},
       {"size 1 dev# glob", "get 1 dev# glob room 12"}},
      // Fewer bytes written than the size promised: the rest stay 0.
      {"short read",
       [] {
         auto p = value(idList({7}));
         p.size = 12;
         return p;
       }(),
       {7, 0, 0},
       {"size 1 dev# glob", "get 1 dev# glob room 12"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    gCalls.clear();
    // Each case replaces the device-list entry; gCalls is cleared so only this case's calls are
    // compared.
    gProperties[{kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kGlob}] = c.devices;
    EXPECT_EQ(allDevices(), c.result);
    EXPECT_EQ(gCalls, c.calls);
  }
}

// stringProp makes no size query; it reads once into pointer-sized room and releases whatever
// reference comes back.
TEST_F(ReaderCalls, StringPropReleasesEveryReferenceItIsHanded) {
  const struct {
    const char *what;
    FakeProperty name;
    std::string result;
  } cases[] = {
      {"readable", text("Desk \"Mic\"\n"), "Desk \"Mic\"\n"},
      {"non-ASCII", text("Caf\xc3\xa9"), "Caf\xc3\xa9"},
      // A reference handed back with a failing status is released, not used.
      {"refused with a reference",
       [] {
         auto p = text("stale");
         p.getStatus = 'nope';
         return p;
       }(),
       ""},
      {"no reference", value({}), ""},
      {"unreadable", failing('who?'), ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    gCalls.clear();
    // The slot still holds the previous case's string, the only reference left once the tool has
    // released its own; releasing it here and the last one in TearDown frees each case's string
    // exactly once.
    auto &slot = gProperties[{40, kAudioObjectPropertyName, kGlob}];
    if (slot.object != nullptr) {
      EXPECT_EQ(CFGetRetainCount(slot.object), 1);
      CFRelease(slot.object);
    }
    slot = c.name;
    EXPECT_EQ(stringProp(40, kAudioObjectPropertyName), c.result);
    // "no reference" writes zero bytes with success and must still give the empty string.
    EXPECT_EQ(gCalls, std::vector<std::string>{"get 40 lnam glob room " + std::to_string(sizeof(CFStringRef))});
  }
}

// The total adds mNumberChannels from each record that lies wholly within the bytes written, up to
// the announced count; for example, 2 plus 6 plus 1 gives 9.
TEST_F(ReaderCalls, ChannelCountAddsOnlyWholeReturnedRecords) {
  const std::size_t header = offsetof(AudioBufferList, mBuffers);
  const struct {
    const char *what;
    FakeProperty configuration;
    // Two channel counts of 0xFFFFFFFF sum to 8589934590, more than a UInt32 holds.
    std::int64_t total;
  } cases[] = {
      {"unreadable", failing('who?'), 0},
      {"size 0",
       [] {
         auto p = value(bufferList(1, {2}));
         // With a size of 0, nothing can be read, and the total is 0.
         p.size = 0;
         return p;
       }(),
       0},
      {"read refused",
       [] {
         auto p = value(bufferList(1, {2}));
         p.getStatus = 'nope';
         return p;
       }(),
       0},
      {"no buffers", value(bufferList(0, {})), 0},
      {"three buffers", value(bufferList(3, {2, 6, 1})), 9},
      {"largest counts", value(bufferList(2, {0xFFFFFFFF, 0xFFFFFFFF})), 8589934590},
      // The reply says three buffers but holds two whole records, then half of one.
      {"cut after two records",
       [&] {
         auto p = value(bufferList(3, {2, 6, 1}));
         // size keeps the three-record figure, so the read offers 56 bytes but only 40 are
         // written; the reader has to go by what was written.
         p.bytes.resize(header + 2 * sizeof(AudioBuffer));
         return p;
       }(),
       8},
      {"cut inside the third record",
       [&] {
         auto p = value(bufferList(3, {2, 6, 1}));
         // 48 bytes reach halfway into the third record, whose channels are not counted.
         p.bytes.resize(header + 2 * sizeof(AudioBuffer) + 8);
         return p;
       }(),
       8},
      {"count only",
       [&] {
         auto p = value(bufferList(3, {2, 6, 1}));
         // Only the count field comes back, with no whole record.
         p.bytes.resize(sizeof(UInt32));
         return p;
       }(),
       0},
      // More buffers announced than records in the reply.
      {"count beyond the reply", value(bufferList(5, {2, 6, 1})), 9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    gProperties[{40, kAudioDevicePropertyStreamConfiguration, kInpt}] = c.configuration;
    EXPECT_EQ(channelCount(40, kAudioObjectPropertyScopeInput), c.total);
  }
}

// The first pass reads each device's UID and then its name, stopping at a match. The partial pass
// reads every device's input configuration before any name, and matches a part of the name in any
// letter case.
TEST_F(ReaderCalls, FindDeviceAsksInPassOrder) {
  twoDevices();
  const struct {
    std::string query;
    std::optional<AudioObjectID> result;
    std::vector<std::string> calls;
  } cases[] = {
      // The name of a device whose UID matches is not read.
      {"mic-uid",
       11,
       {"size 1 dev# glob", "get 1 dev# glob room 8", "get 10 uid  glob room 8", "get 10 lnam glob room 8",
        "get 11 uid  glob room 8"}},
      {"Speakers",
       10,
       {"size 1 dev# glob", "get 1 dev# glob room 8", "get 10 uid  glob room 8", "get 10 lnam glob room 8"}},
      // The partial pass reads a name only of a device with input channels.
      {"DESK",
       11,
       {"size 1 dev# glob", "get 1 dev# glob room 8", "get 10 uid  glob room 8", "get 10 lnam glob room 8",
        "get 11 uid  glob room 8", "get 11 lnam glob room 8", "size 10 slay inpt", "get 10 slay inpt room 8",
        "size 11 slay inpt", "get 11 slay inpt room 24", "get 11 lnam glob room 8"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    gCalls.clear();
    EXPECT_EQ(findDevice(c.query), c.result);
    EXPECT_EQ(gCalls, c.calls);
  }
}

// An empty device list ends the search after the size query, even for the empty query.
TEST_F(ReaderCalls, FindDeviceReadsNothingElseWithoutDevices) {
  gProperties[{kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kGlob}] = value({});
  EXPECT_EQ(findDevice(""), std::nullopt);
  EXPECT_EQ(gCalls, std::vector<std::string>{"size 1 dev# glob"});
}

// Runs the list command with standard output sent to a file, and returns what it wrote.
std::string listOutput() {
  // Flushes first so that output buffered earlier does not end up in the capture.
  std::fflush(stdout);
  std::FILE *capture = std::tmpfile();
  const int saved = dup(STDOUT_FILENO);
  // Redirecting descriptor 1 catches both stdio output and direct writes from runList.
  dup2(fileno(capture), STDOUT_FILENO);
  runList();
  // Flushes before restoring, or buffered list output would go to the real standard output.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string written;
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) written += static_cast<char>(c);
  std::fclose(capture);
  return written;
}

// Per device: UID, name, input configuration, output configuration, transport. A read with no
// entry gives 0 channels or an empty transport, and a refused size query makes no get.
TEST_F(ReaderCalls, ListAsksUidNameInputOutputTransportPerDevice) {
  twoDevices();
  EXPECT_EQ(listOutput(),
            "[{\"uid\":\"out-uid\",\"name\":\"Speakers\",\"inputs\":0,\"outputs\":2,\"transport\":\"\"},"
            "{\"uid\":\"mic-uid\",\"name\":\"Desk Mic\",\"inputs\":1,\"outputs\":0,\"transport\":\"usb\"}]\n");
  const std::vector<std::string> calls = {
      "size 1 dev# glob",         "get 1 dev# glob room 8",  "get 10 uid  glob room 8", "get 10 lnam glob room 8",
      "size 10 slay inpt",        "get 10 slay inpt room 8", "size 10 slay outp",       "get 10 slay outp room 24",
      "get 10 tran glob room 4",  "get 11 uid  glob room 8", "get 11 lnam glob room 8", "size 11 slay inpt",
      "get 11 slay inpt room 24", "size 11 slay outp",       "get 11 tran glob room 4",
  };
  EXPECT_EQ(gCalls, calls);
}

}  // namespace
