// The property service through the hardware-interface functions: injected
// failures, list truncation, fixed sizes, the stream configuration layout,
// strings and their ownership, streams and process objects.
#include "audio_test_support.h"

#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

using namespace audiotest;

namespace {

// The system every Properties test starts from. Device 10 is output-only; 11 has input streams of
// 2 and 6 channels and two output streams of 2; 12 gives only an ID, so most properties are
// missing on it; 13 has one channel each way. A "fail" key is an optional "size:", "get:" or
// "set:", a four-character selector and an optional "/" plus scope; the trailing space in
// "size:uid " belongs to the selector. Process 50 names 11 as input device and 10 and 11 as output
// devices.
const char *const kSystem = R"({
  "defaultOutput": 10,
  "devices": [
    {"id": 10, "uid": "spk", "name": "Speakers", "transport": "bltn", "output": [2],
     "nominalRate": 48000.0, "rates": [44100, 48000]},
    {"id": 11, "uid": "multi", "name": "Multi", "transport": 1970496032,
     "input": [2, 6], "output": [2, 2], "nominalRate": 96000.0, "rates": [96000], "bufferFrameSize": 256,
     "fail": {"lnam": "who?", "slay/inpt": 560947818, "size:uid ": "nope", "set:nsrt": "!dat",
              "get:tran/outp": -50}},
    {"id": 12},
    {"id": 13, "uid": "rules", "input": [1], "output": [1],
     "fail": {"slay": "what", "get:slay/inpt": "nope", "get:slay": "!siz"}}
  ],
  "processes": [
    {"id": 50, "pid": 4242, "bundleID": "com.example.player", "inputDevices": [11],
     "outputDevices": [10, 11], "runningOutput": true}
  ]
})";

// SetUp runs the base fixture's SetUp and then passes kSystem to use(), so every test here starts
// from the system above; a test that calls use() again replaces it with its own text.
class Properties : public SystemFileTest {
 protected:
  void SetUp() override {
    SystemFileTest::SetUp();
    use(kSystem);
  }
};

// Which of the three property calls run() makes for a row.
enum class Call { Size, Get, Set };

// Packs four characters big-endian, the first in the top byte: "abcd" gives 0x61626364. Each char
// goes through UInt8 first so a byte above 0x7F can't sign-extend into the higher bytes. The array
// type takes only a literal of exactly four characters plus its NUL.
constexpr OSStatus code(const char (&c)[5]) {
  return static_cast<OSStatus>((UInt32(UInt8(c[0])) << 24) | (UInt32(UInt8(c[1])) << 16) | (UInt32(UInt8(c[2])) << 8) |
                               UInt32(UInt8(c[3])));
}

// One call and the status it must return. The element defaults to the main element, so only a row
// about a missing element gives one.
struct StatusRow {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  Call call;
  OSStatus expected;
  AudioObjectPropertyElement element = kAudioObjectPropertyElementMain;
};

// Selectors whose successful Get writes a CF object reference that the caller owns; run() releases
// what these return so the table doesn't leak objects.
bool returnsCFObject(AudioObjectPropertySelector s) {
  return s == kAudioDevicePropertyDeviceUID || s == kAudioObjectPropertyName || s == kAudioProcessPropertyBundleID ||
         s == kAudioAggregateDevicePropertyComposition;
}

// Makes the row's single call and returns its status; any data written is dropped, since the table
// checks statuses only.
OSStatus run(const StatusRow &r) {
  AudioObjectPropertyAddress a{r.selector, r.scope, r.element};
  switch (r.call) {
    case Call::Size: {
      UInt32 size = 0;
      return AudioObjectGetPropertyDataSize(r.object, &a, 0, nullptr, &size);
    }
    case Call::Get: {
      // Zeroed, 16-byte aligned and offered with its whole size, so lack of room is not what a Get
      // row tests.
      alignas(16) unsigned char buf[512] = {};
      UInt32 size = sizeof buf;
      OSStatus st = AudioObjectGetPropertyData(r.object, &a, 0, nullptr, &size, buf);
      if (st == 0 && returnsCFObject(r.selector)) {
        CFTypeRef obj;
        // memcpy takes the reference out of the byte buffer without reading it through a CFTypeRef
        // lvalue; the null check covers a success that left no object.
        std::memcpy(&obj, buf, sizeof obj);
        if (obj) CFRelease(obj);
      }
      return st;
    }
    case Call::Set: {
      // Every Set row passes the same 8-byte Float64, whatever the selector; 96000 is a rate
      // device 11 lists.
      Float64 rate = 96000.0;
      return AudioObjectSetPropertyData(r.object, &a, 0, nullptr, sizeof rate, &rate);
    }
  }
  // Reached only for a value outside the three enumerators; it keeps the function from ending
  // without a return.
  return 0;
}

TEST_F(Properties, StatusesOfObjectsPropertiesAndInjectedFailures) {
  const auto G = kAudioObjectPropertyScopeGlobal, I = kAudioObjectPropertyScopeInput,
             O = kAudioObjectPropertyScopeOutput;
  // Missing objects give "!obj" and missing properties "who?", including the system object's name,
  // element 1 of a device's name and stream configuration in global scope; a property that exists
  // but is read-only gives "nope" on Set. Injected rules match on operation and scope: on device
  // 13 a rule naming both beats one naming only the operation, which beats a bare selector. Device
  // 12 still answers stream configuration in input scope though it lists no streams.
  const StatusRow rows[] = {
      // Objects that don't exist.
      {0, kAudioObjectPropertyName, G, Call::Get, code("!obj")},
      {0, kAudioObjectPropertyName, G, Call::Size, code("!obj")},
      {999, kAudioDevicePropertyDeviceUID, G, Call::Get, code("!obj")},
      {999, kAudioDevicePropertyNominalSampleRate, G, Call::Set, code("!obj")},
      // Properties an object doesn't have, by selector, member, scope and element.
      {kAudioObjectSystemObject, kAudioObjectPropertyName, G, Call::Get, code("who?")},
      {12, kAudioObjectPropertyName, G, Call::Get, code("who?")},
      {12, kAudioDevicePropertyTransportType, G, Call::Size, code("who?")},
      {12, kAudioDevicePropertyNominalSampleRate, G, Call::Set, code("who?")},
      {10, kAudioAggregateDevicePropertyComposition, G, Call::Get, code("who?")},
      {10, kAudioDevicePropertyStreamConfiguration, G, Call::Size, code("who?")},
      {10, kAudioObjectPropertyName, G, Call::Get, code("who?"), 1},
      {10, kAudioProcessPropertyPID, G, Call::Get, code("who?")},
      // A property that exists but can't be set.
      {10, kAudioObjectPropertyName, G, Call::Set, code("nope")},
      // Present and working.
      {10, kAudioObjectPropertyName, G, Call::Get, 0},
      {12, kAudioDevicePropertyStreamConfiguration, I, Call::Get, 0},
      // Injected: a bare selector fails every operation in every scope.
      {11, kAudioObjectPropertyName, G, Call::Size, code("who?")},
      {11, kAudioObjectPropertyName, O, Call::Get, code("who?")},
      // Injected by scope only.
      {11, kAudioDevicePropertyStreamConfiguration, I, Call::Size, 560947818},
      {11, kAudioDevicePropertyStreamConfiguration, I, Call::Get, 560947818},
      {11, kAudioDevicePropertyStreamConfiguration, O, Call::Get, 0},
      // Injected by operation only.
      {11, kAudioDevicePropertyDeviceUID, G, Call::Size, code("nope")},
      {11, kAudioDevicePropertyDeviceUID, G, Call::Get, 0},
      {11, kAudioDevicePropertyNominalSampleRate, G, Call::Set, code("!dat")},
      {11, kAudioDevicePropertyNominalSampleRate, G, Call::Get, 0},
      // Injected by operation and scope, a negative status.
      {11, kAudioDevicePropertyTransportType, O, Call::Get, -50},
      {11, kAudioDevicePropertyTransportType, G, Call::Get, 0},
      // The most specific rule wins.
      {13, kAudioDevicePropertyStreamConfiguration, I, Call::Get, code("nope")},
      {13, kAudioDevicePropertyStreamConfiguration, O, Call::Get, code("!siz")},
      {13, kAudioDevicePropertyStreamConfiguration, I, Call::Size, code("what")},
      // A device's failures reach its streams.
      {13, kAudioDevicePropertyStreams, I, Call::Get, 0},
  };
  // The message names object, selector and scope as text and the call as a number, so a failing
  // row can be found in the table.
  for (const StatusRow &r : rows)
    EXPECT_EQ(run(r), r.expected) << "object " << r.object << " '" << simaudio::fourCharText(r.selector) << "' '"
                                  << simaudio::fourCharText(r.scope) << "' call " << int(r.call);
}

// These pointers are _Nonnull, so the compiler warns about the literal NULLs; the
// simulated system still answers them with an error rather than crashing.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wnonnull"
TEST_F(Properties, NullPointersAreIllegal) {
  // Each call below leaves out exactly one required pointer while the other arguments are valid,
  // so each "nope" is tied to that one null.
  const auto a = address(kAudioObjectPropertyName);
  // Nonzero, so the call with a null buffer is not a request for zero bytes.
  UInt32 size = 8;
  CFStringRef s = nullptr;
  Float64 rate = 48000;
  Boolean settable = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(10, nullptr, 0, nullptr, &size), code("nope"));
  EXPECT_EQ(AudioObjectGetPropertyDataSize(10, &a, 0, nullptr, nullptr), code("nope"));
  EXPECT_EQ(AudioObjectGetPropertyData(10, &a, 0, nullptr, nullptr, &s), code("nope"));
  EXPECT_EQ(AudioObjectGetPropertyData(10, &a, 0, nullptr, &size, nullptr), code("nope"));
  EXPECT_EQ(AudioObjectSetPropertyData(10, nullptr, 0, nullptr, sizeof rate, &rate), code("nope"));
  EXPECT_EQ(AudioObjectSetPropertyData(10, &a, 0, nullptr, sizeof rate, nullptr), code("nope"));
  EXPECT_EQ(AudioObjectIsPropertySettable(10, &a, nullptr), code("nope"));
  EXPECT_EQ(AudioObjectIsPropertySettable(10, nullptr, &settable), code("nope"));
  // HasProperty returns no status, so a null address reads as an absent property.
  EXPECT_FALSE(AudioObjectHasProperty(10, nullptr));
}
#pragma clang diagnostic pop

TEST_F(Properties, HasPropertyAndSettableAgreeWithGet) {
  struct Row {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    bool has;
    bool settable;
  };
  // has must match both HasProperty and a zero status from IsPropertySettable, and settable must
  // stay false wherever has is false. Device 11's name is present although every operation on it
  // is injected to fail: the rules act on size, get and set, not on these two queries. Buffer
  // frame size answers in input scope on device 10, which has no input streams.
  const Row rows[] = {
      {10, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, true, false},
      {10, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, true, true},
      {10, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput, true, true},
      {11, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, true, false},  // failing, not missing
      {12, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, false, false},
      {10, kAudioAggregateDevicePropertyComposition, kAudioObjectPropertyScopeGlobal, false, false},
      {10, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeGlobal, false, false},
      {10, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, true, false},
      {0, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, false, false},
      {kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, true, false},
  };
  for (const Row &r : rows) {
    const auto a = address(r.selector, r.scope);
    EXPECT_EQ(AudioObjectHasProperty(r.object, &a) != 0, r.has)
        << r.object << " " << simaudio::fourCharText(r.selector);
    // Reset for each row, so a failing call that leaves it alone reads as not settable.
    Boolean settable = 0;
    OSStatus st = AudioObjectIsPropertySettable(r.object, &a, &settable);
    EXPECT_EQ(st == 0, r.has) << r.object << " " << simaudio::fourCharText(r.selector);
    EXPECT_EQ(settable != 0, r.settable) << r.object << " " << simaudio::fourCharText(r.selector);
  }
}

TEST_F(Properties, ListsWriteAsManyWholeItemsAsFit) {
  const auto a = address(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size), 0);
  // Four devices, each a 4-byte ID.
  EXPECT_EQ(size, 16u);
  struct Row {
    UInt32 room, written;
    std::vector<AudioObjectID> ids;
  };
  // Room that isn't a multiple of 4 is rounded down to whole IDs: 3 bytes write nothing and 11
  // bytes write two IDs (8 bytes), and the call still returns 0 instead of a size error. Room
  // beyond 16 bytes writes only the 16 the list has.
  const Row rows[] = {
      {0, 0, {}}, {3, 0, {}}, {4, 4, {10}}, {11, 8, {10, 11}}, {16, 16, {10, 11, 12, 13}}, {64, 16, {10, 11, 12, 13}},
  };
  for (const Row &r : rows) {
    // Filled with a marker so unwritten bytes stay recognisable; 16 elements leave the slot one
    // past the last written ID in range even with 64 bytes of room.
    std::vector<AudioObjectID> buf(16, 0xEEEEEEEE);
    UInt32 io = r.room;
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &io, buf.data()), 0) << r.room;
    EXPECT_EQ(io, r.written) << r.room;
    std::vector<AudioObjectID> got(buf.begin(), buf.begin() + io / 4);
    EXPECT_EQ(got, r.ids) << r.room;
    // The slot just after the written IDs must still hold the marker.
    EXPECT_EQ(buf[io / 4], 0xEEEEEEEEu) << "wrote past the items, room " << r.room;
  }
}

TEST_F(Properties, FixedValuesNeedRoomForTheWholeValue) {
  struct Row {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    UInt32 size;
  };
  // Unlike lists, a fixed-size value is never cut short: one byte less than its size gives "!siz",
  // and a larger buffer is answered with exactly the value's size. The name counts as fixed
  // because what is written is a pointer-sized string reference.
  const Row rows[] = {
      {kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, 4},
      {10, kAudioDevicePropertyNominalSampleRate, 8},
      {10, kAudioDevicePropertyTransportType, 4},
      {10, kAudioObjectPropertyName, sizeof(CFStringRef)},
      {10, kAudioDevicePropertyBufferFrameSizeRange, sizeof(AudioValueRange)},
      {50, kAudioProcessPropertyPID, 4},
  };
  for (const Row &r : rows) {
    const auto a = address(r.selector);
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(r.object, &a, 0, nullptr, &size), 0);
    EXPECT_EQ(size, r.size) << simaudio::fourCharText(r.selector);
    alignas(16) unsigned char buf[64] = {};
    UInt32 io = r.size - 1;
    EXPECT_EQ(AudioObjectGetPropertyData(r.object, &a, 0, nullptr, &io, buf), code("!siz"))
        << simaudio::fourCharText(r.selector);
    io = sizeof buf;
    ASSERT_EQ(AudioObjectGetPropertyData(r.object, &a, 0, nullptr, &io, buf), 0);
    EXPECT_EQ(io, r.size) << simaudio::fourCharText(r.selector);
    // Only a successful name read hands over an object, which the caller must release.
    if (r.selector == kAudioObjectPropertyName) {
      CFStringRef s;
      std::memcpy(&s, buf, sizeof s);
      CFRelease(s);
    }
  }
}

TEST_F(Properties, StreamConfigurationIsOneBufferPerStream) {
  struct Row {
    AudioObjectID device;
    AudioObjectPropertyScope scope;
    std::vector<UInt32> channels;
    UInt32 frames;
  };
  // The configuration is a header and one AudioBuffer per stream, each with the stream's channels,
  // no data pointer and a byte size of channels × 4 × buffer frames: for device 11, 2 × 4 × 256 =
  // 2048. Device 10 gives no bufferFrameSize in kSystem and is expected to report 512.
  const Row rows[] = {
      {11, kAudioObjectPropertyScopeOutput, {2, 2}, 256},
      {10, kAudioObjectPropertyScopeOutput, {2}, 512},
      {10, kAudioObjectPropertyScopeInput, {}, 512},
  };
  for (const Row &r : rows) {
    const auto a = address(kAudioDevicePropertyStreamConfiguration, r.scope);
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(r.device, &a, 0, nullptr, &size), 0);
    const size_t expected = offsetof(AudioBufferList, mBuffers) + r.channels.size() * sizeof(AudioBuffer);
    EXPECT_EQ(size, expected);
    // 16 marker bytes beyond the list to catch a write past its end.
    std::vector<unsigned char> raw(expected + 16, 0xAB);
    // Even with no streams, one byte less than the header gives "!siz": this list is written whole
    // or not at all, unlike the device list.
    UInt32 io = size - 1;
    EXPECT_EQ(AudioObjectGetPropertyData(r.device, &a, 0, nullptr, &io, raw.data()), code("!siz"));
    io = static_cast<UInt32>(raw.size());
    ASSERT_EQ(AudioObjectGetPropertyData(r.device, &a, 0, nullptr, &io, raw.data()), 0);
    EXPECT_EQ(io, expected);
    EXPECT_EQ(raw[expected], 0xAB) << "wrote past the list";
    AudioBufferList list;
    // Fields are copied out with memcpy because the vector's bytes carry no AudioBufferList
    // alignment.
    std::memcpy(&list.mNumberBuffers, raw.data(), sizeof list.mNumberBuffers);
    ASSERT_EQ(list.mNumberBuffers, r.channels.size());
    for (size_t i = 0; i < r.channels.size(); ++i) {
      AudioBuffer b;
      std::memcpy(&b, raw.data() + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), sizeof b);
      EXPECT_EQ(b.mNumberChannels, r.channels[i]);
      EXPECT_EQ(b.mData, nullptr);
      EXPECT_EQ(b.mDataByteSize, r.channels[i] * 4 * r.frames);
    }
  }
}

TEST_F(Properties, StreamsAndTheirFormats) {
  const auto streams = address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
  AudioObjectID ids[4] = {};
  UInt32 io = sizeof ids;
  ASSERT_EQ(AudioObjectGetPropertyData(11, &streams, 0, nullptr, &io, ids), 0);
  // Device 11's output scope holds two stream IDs, 8 bytes.
  ASSERT_EQ(io, 8u);
  struct Row {
    AudioObjectID stream;
    UInt32 startingChannel;
  };
  // Starting channels count from 1 across the output streams: the first 2-channel stream takes 1
  // and 2, so the second starts at 3.
  for (const Row &r : {Row{ids[0], 1}, Row{ids[1], 3}}) {
    // direction starts at 9 so a Get that writes nothing can't pass for the expected 0; sz is
    // in-out and is set back to 4 before each Get.
    UInt32 start = 0, direction = 9, sz = 4;
    const auto schn = address(kAudioStreamPropertyStartingChannel), sdir = address(kAudioStreamPropertyDirection);
    ASSERT_EQ(AudioObjectGetPropertyData(r.stream, &schn, 0, nullptr, &sz, &start), 0);
    EXPECT_EQ(start, r.startingChannel);
    sz = 4;
    ASSERT_EQ(AudioObjectGetPropertyData(r.stream, &sdir, 0, nullptr, &sz, &direction), 0);
    EXPECT_EQ(direction, 0u);
    AudioStreamBasicDescription f{};
    const auto sfmt = address(kAudioStreamPropertyVirtualFormat);
    sz = sizeof f;
    ASSERT_EQ(AudioObjectGetPropertyData(r.stream, &sfmt, 0, nullptr, &sz, &f), 0);
    // 40 bytes is the whole AudioStreamBasicDescription: linear PCM at the device's nominal rate
    // of 96000, with 8 bytes per frame for 2 channels of 4 bytes.
    EXPECT_EQ(sz, 40u);
    EXPECT_EQ(f.mSampleRate, 96000.0);
    EXPECT_EQ(f.mChannelsPerFrame, 2u);
    EXPECT_EQ(f.mFormatID, UInt32{kAudioFormatLinearPCM});
    EXPECT_EQ(f.mBytesPerFrame, 8u);
  }
  // Global scope lists input streams, then output streams.
  const auto all = address(kAudioDevicePropertyStreams);
  UInt32 size = 0;
  ASSERT_EQ(AudioObjectGetPropertyDataSize(11, &all, 0, nullptr, &size), 0);
  // Two input and two output streams: 4 IDs.
  EXPECT_EQ(size, 16u);
}

TEST_F(Properties, ProcessObjects) {
  const auto list = address(kAudioHardwarePropertyProcessObjectList);
  AudioObjectID procs[4] = {};
  UInt32 io = sizeof procs;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &io, procs), 0);
  // kSystem has one process, one 4-byte ID.
  ASSERT_EQ(io, 4u);
  EXPECT_EQ(procs[0], 50u);

  struct Row {
    AudioObjectPropertyScope scope;
    std::vector<AudioObjectID> devices;
  };
  // Global scope gives the input devices, then the output devices not yet listed: 11 is in both
  // lists and appears once, first.
  for (const Row &r : {Row{kAudioObjectPropertyScopeInput, {11}}, Row{kAudioObjectPropertyScopeOutput, {10, 11}},
                       Row{kAudioObjectPropertyScopeGlobal, {11, 10}}}) {
    const auto a = address(kAudioProcessPropertyDevices, r.scope);
    AudioObjectID got[8] = {};
    UInt32 sz = sizeof got;
    ASSERT_EQ(AudioObjectGetPropertyData(50, &a, 0, nullptr, &sz, got), 0);
    EXPECT_EQ(std::vector<AudioObjectID>(got, got + sz / 4), r.devices) << simaudio::fourCharText(r.scope);
  }
  struct Flag {
    AudioObjectPropertySelector selector;
    UInt32 value;
  };
  // IsRunning is 1 because running output is set; running input is absent from kSystem and reads
  // 0.
  for (const Flag &f : {Flag{kAudioProcessPropertyPID, 4242}, Flag{kAudioProcessPropertyIsRunningOutput, 1},
                        Flag{kAudioProcessPropertyIsRunningInput, 0}, Flag{kAudioProcessPropertyIsRunning, 1},
                        Flag{kAudioObjectPropertyClass, kAudioProcessClassID}}) {
    const auto a = address(f.selector);
    // v starts at 77 so a Get that writes nothing can't pass as 0 or 1.
    UInt32 v = 77, sz = 4;
    ASSERT_EQ(AudioObjectGetPropertyData(50, &a, 0, nullptr, &sz, &v), 0);
    EXPECT_EQ(v, f.value) << simaudio::fourCharText(f.selector);
  }
}

// Two passes: the first call, with no buffer, only measures the UTF-8 bytes into used, and the
// second fills a string of that size. Loss byte 0 stops conversion at an unencodable character
// instead of substituting one. Lengths come from CF rather than strlen, so an embedded NUL
// survives and an empty string gives an empty result.
std::string cfText(CFStringRef s) {
  CFIndex used = 0, n = CFStringGetLength(s);
  CFStringGetBytes(s, CFRangeMake(0, n), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used);
  std::string out(static_cast<size_t>(used), '\0');
  CFStringGetBytes(s, CFRangeMake(0, n), kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8 *>(out.data()), used,
                   &used);
  return out;
}

TEST_F(Properties, TextsComeBackExactlyAsWrittenAndBelongToTheCaller) {
  struct Row {
    const char *json;      // as written in the file
    std::string expected;  // UTF-8 bytes
  };
  const Row rows[] = {
      {R"(quote \" backslash \\ end)", "quote \" backslash \\ end"},
      {R"(line\nfeed\ttab\u0001ctl)",
       "line\nfeed\ttab\x01"
       "ctl"},
      {R"(Caf\u00e9)", "Caf\xc3\xa9"},
      {R"(Cafe\u0301)", "Cafe\xcc\x81"},  // decomposed stays decomposed
      {"Mikrofon f\xc3\xbcr M\xc3\xbcller", "Mikrofon f\xc3\xbcr M\xc3\xbcller"},
      {R"(note \ud83c\udfb5)", "note \xf0\x9f\x8e\xb5"},
      {R"(a\u0000b)", std::string("a\0b", 3)},
      {"", ""},
  };
  // One device per row, ID 100 plus the row index, with both name and uid set to the row's JSON
  // text; use() makes this the system in place of kSystem.
  std::string json = R"({"devices": [)";
  for (size_t i = 0; i < std::size(rows); ++i)
    json += (i ? "," : "") + std::string(R"({"id": )") + std::to_string(100 + i) + R"(, "name": ")" + rows[i].json +
            R"(", "uid": ")" + rows[i].json + R"("})";
  json += "]}";
  use(json);
  for (size_t i = 0; i < std::size(rows); ++i) {
    for (AudioObjectPropertySelector selector : {AudioObjectPropertySelector{kAudioObjectPropertyName},
                                                 AudioObjectPropertySelector{kAudioDevicePropertyDeviceUID}}) {
      const auto a = address(selector);
      CFStringRef s = nullptr;
      UInt32 io = sizeof s;
      ASSERT_EQ(AudioObjectGetPropertyData(static_cast<AudioObjectID>(100 + i), &a, 0, nullptr, &io, &s), 0);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(io, sizeof s);
      EXPECT_EQ(cfText(s), rows[i].expected) << rows[i].json;
      // A retain count of 1 means the caller holds the only reference, so the release below is its
      // whole share.
      EXPECT_EQ(CFGetRetainCount(s), 1) << "each read hands out a new string";
      CFRelease(s);
    }
  }
}

TEST_F(Properties, BufferFrameSizeIsCheckedAndKeptInThisProcess) {
  const auto a = address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput);
  // The file is read before and compared after, to show that set frame sizes stay in this
  // process's model.
  const std::string before = readFile(file);
  struct Row {
    UInt32 frames;
    UInt32 size;
    OSStatus status;
    UInt32 after;
  };
  // Rows run in order and each row's value after depends on those before it. 15 and 4096 frames
  // are accepted while 14 and 4097 get "nope"; a refused or wrongly sized Set keeps the previous
  // value, so after 4097 it is still 128 and after the 2-byte Set still 4096.
  const Row rows[] = {
      {128, 4, 0, 128},   {14, 4, code("nope"), 128},  {4097, 4, code("nope"), 128},
      {4096, 4, 0, 4096}, {64, 2, code("!siz"), 4096}, {15, 4, 0, 15},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(AudioObjectSetPropertyData(10, &a, 0, nullptr, r.size, &r.frames), r.status) << r.frames;
    UInt32 now = 0, io = 4;
    ASSERT_EQ(AudioObjectGetPropertyData(10, &a, 0, nullptr, &io, &now), 0);
    EXPECT_EQ(now, r.after) << r.frames;
  }
  EXPECT_EQ(readFile(file), before);
}

// Callers on several threads share one model; the thread sanitizer build
// turns a missing lock into a failure here.
TEST_F(Properties, CallsFromSeveralThreadsShareOneModel) {
  std::vector<std::thread> threads;
  // One counter per thread, so the counters themselves are never written by two threads.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      const auto fsiz = address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput);
      const auto name = address(kAudioObjectPropertyName);
      for (UInt32 i = 0; i < 200; ++i) {
        // Threads write 64, 96, 128 and 160, all multiples of 32, so whichever thread wrote last,
        // a read must give a multiple of 32; anything else counts as a failure.
        UInt32 frames = 64 + 32 * static_cast<UInt32>(t), got = 0, io = 4;
        if (AudioObjectSetPropertyData(10, &fsiz, 0, nullptr, 4, &frames) != 0) ++failures[t];
        if (AudioObjectGetPropertyData(10, &fsiz, 0, nullptr, &io, &got) != 0 || got % 32 != 0) ++failures[t];
        CFStringRef s = nullptr;
        io = sizeof s;
        if (AudioObjectGetPropertyData(10, &name, 0, nullptr, &io, &s) != 0 || !s) ++failures[t];
        if (s) CFRelease(s);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
