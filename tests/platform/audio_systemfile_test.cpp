// Loading the system file: schema and syntax problems and their messages,
// stream numbering, and the stop of the process on an unusable file.
#include "audio_test_support.h"
#include "store/SystemFile.h"

using namespace audiotest;

namespace {

// One refused file: label names the test instance, json is the text parsed, and problem is the
// expected message, compared whole or, when prefixOnly, against the message's leading bytes only.
struct BadFile {
  const char *label;
  std::string json;
  std::string problem;  // exact, or a prefix when prefixOnly
  bool prefixOnly = false;
};

// gtest prints a parameter with this instead of dumping its bytes, which for the nesting cases are
// very long.
void PrintTo(const BadFile &c, std::ostream *os) {
  *os << c.label;
}

class SystemFileProblems : public ::testing::TestWithParam<BadFile> {};

TEST_P(SystemFileProblems, RefusedWithMessage) {
  const BadFile &c = GetParam();
  // The path is not part of the problem text: expected messages begin at the place in the file,
  // and the stop messages in SystemFileStop put the path in front.
  simaudio::LoadResult r = simaudio::parseSystemText("/x/system.json", c.json);
  // Every refusal must give no system at all.
  EXPECT_EQ(r.system, nullptr);
  if (c.prefixOnly)
    EXPECT_EQ(r.problem.substr(0, c.problem.size()), c.problem) << r.problem;
  else
    EXPECT_EQ(r.problem, c.problem);
}

// One message covers a negative, a fractional and a 33-bit ID alike.
const std::string kNotAnID = "expected an object ID (a whole number from 0 to 4294967295)";

// A device whose composition holds one value `levels` lists deep, `before` it.
std::string nestedComposition(size_t levels, const std::string &before = "") {
  // The nesting is the top object, the device list, the device, its composition object and then
  // levels lists, 4 + levels in all: 508 lists make 512 levels and 509 make 513. before goes ahead
  // of the first '[' so a comment's effect on the count can be tested.
  return "{\"devices\": [{\"id\": 5, \"composition\": {\"deep\": " + before + std::string(levels, '[') +
         std::string(levels, ']') + "}}]}";
}
// A transport or status given as text must be exactly four characters; "usb", "no" and true are
// each refused with this.
const std::string kNotACode = "expected a four-character text or a number";

// Places are paths such as devices[0].input[0].id. Object IDs form one set across devices,
// processes and streams, with 0 and 1 reserved. Derived stream IDs must stay within 4294967295: a
// device at 4294967294 gives its first output stream 4294967295, so the second is refused. A
// member given twice is refused instead of one copy winning. Only parse errors are matched by
// prefix. The last argument names each instance by its label.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemFileProblems,
    ::testing::Values(
        BadFile{"syntax", "{\n  \"devices\": [\n}", "parse error at line 3, column 1: syntax error", true},
        BadFile{"truncated", "{\"devices\": [", "parse error at line 1, column 14:", true},
        BadFile{"badUTF8", "{\"devices\": [{\"id\": 5, \"name\": \"\xff\"}]}",
                "parse error at line 1, column 33:", true},
        BadFile{"notObject", "[]", "top level: expected an object"},
        BadFile{"noDevices", "{\"Devices\": []}", "top level: missing \"devices\""},
        BadFile{"devicesNotList", "{\"devices\": {}}", "devices: expected a list"},
        BadFile{"deviceNotObject", "{\"devices\": [7]}", "devices[0]: expected an object"},
        BadFile{"noID", "{\"devices\": [{\"id\": 5}, {\"uid\": \"a\"}]}", "devices[1]: missing \"id\""},
        BadFile{"duplicateID", "{\"devices\": [{\"id\": 5}, {\"id\": 5}]}", "devices[1].id: object ID 5 is used twice"},
        BadFile{"processSharesID", "{\"devices\": [{\"id\": 5}], \"processes\": [{\"id\": 5}]}",
                "processes[0].id: object ID 5 is used twice"},
        BadFile{"streamSharesID", "{\"devices\": [{\"id\": 5, \"input\": [{\"channels\": 2, \"id\": 5}]}]}",
                "devices[0].input[0].id: object ID 5 is used twice"},
        BadFile{"systemID", "{\"devices\": [{\"id\": 1}]}",
                "devices[0].id: 1 is reserved (0 is no object, 1 the system object)"},
        BadFile{"negativeID", "{\"devices\": [{\"id\": -4}]}", "devices[0].id: " + kNotAnID},
        BadFile{"fractionalID", "{\"devices\": [{\"id\": 4.5}]}", "devices[0].id: " + kNotAnID},
        BadFile{"hugeID", "{\"devices\": [{\"id\": 4294967296}]}", "devices[0].id: " + kNotAnID},
        BadFile{"shortTransport", "{\"devices\": [{\"id\": 5, \"transport\": \"usb\"}]}",
                "devices[0].transport: " + kNotACode},
        BadFile{"boolTransport", "{\"devices\": [{\"id\": 5, \"transport\": true}]}",
                "devices[0].transport: " + kNotACode},
        BadFile{"nameNotText", "{\"devices\": [{\"id\": 5, \"name\": 5}]}", "devices[0].name: expected a text"},
        BadFile{"channelsAsText", "{\"devices\": [{\"id\": 5, \"input\": [\"2\"]}]}",
                "devices[0].input[0]: expected a whole number from 0 to 4294967295"},
        BadFile{"streamNoChannels", "{\"devices\": [{\"id\": 5, \"output\": [{\"id\": 9}]}]}",
                "devices[0].output[0]: missing \"channels\""},
        BadFile{"rateNotNumber", "{\"devices\": [{\"id\": 5, \"rates\": [48000, \"fast\"]}]}",
                "devices[0].rates[1]: expected a number"},
        BadFile{"frameRange", "{\"devices\": [{\"id\": 5, \"bufferFrameSizeRange\": [64, 32]}]}",
                "devices[0].bufferFrameSizeRange: smallest is above largest"},
        BadFile{"failKey", "{\"devices\": [{\"id\": 5, \"fail\": {\"lnamX\": \"nope\"}}]}",
                "devices[0].fail: \"lnamX\" is neither [size:|get:|set:]<selector>[/<scope>] nor an operation name"},
        BadFile{
            "failPrefix", "{\"devices\": [{\"id\": 5, \"fail\": {\"read:lnam\": \"nope\"}}]}",
            "devices[0].fail: \"read:lnam\" is neither [size:|get:|set:]<selector>[/<scope>] nor an operation name"},
        BadFile{"failStatus", "{\"devices\": [{\"id\": 5, \"fail\": {\"lnam\": \"no\"}}]}",
                "devices[0].fail.lnam: " + kNotACode},
        BadFile{"failZero", "{\"devices\": [], \"fail\": {\"dev#\": 0}}",
                "system.fail.dev#: a status of 0 is no failure"},
        BadFile{"pidNotNumber", "{\"devices\": [], \"processes\": [{\"id\": 7, \"pid\": \"12\"}]}",
                "processes[0].pid: expected a whole number (a process ID)"},
        BadFile{"pidAboveSInt32", "{\"devices\": [], \"processes\": [{\"id\": 7, \"pid\": 2147483648}]}",
                "processes[0].pid: expected a whole number (a process ID)"},
        BadFile{"pidLargestUnsigned", "{\"devices\": [], \"processes\": [{\"id\": 7, \"pid\": 18446744073709551615}]}",
                "processes[0].pid: expected a whole number (a process ID)"},
        BadFile{"runningAsText", "{\"devices\": [{\"id\": 5, \"running\": \"yes\"}]}",
                "devices[0].running: expected true, false or a whole number from 0 to 4294967295"},
        BadFile{"pathHexOdd", "{\"devices\": [], \"processes\": [{\"id\": 7, \"path\": {\"hex\": \"2f4\"}}]}",
                "processes[0].path: expected a text or {\"hex\": \"<two hex digits per byte>\"}"},
        BadFile{"pathHexNUL", "{\"devices\": [], \"processes\": [{\"id\": 7, \"path\": {\"hex\": \"2f00\"}}]}",
                "processes[0].path: a NUL byte can't be part of a path"},
        BadFile{"aggregateFailKey", "{\"devices\": [], \"aggregateFail\": {\"x\": 1}}",
                "aggregateFail: \"x\" is neither [size:|get:|set:]<selector>[/<scope>] nor an operation name"},
        BadFile{"numberPastADouble", "{\"devices\": [{\"id\": 5, \"nominalRate\": 1e400}]}",
                "devices[0].nominalRate: expected a number"},
        BadFile{"sysctlNotObject", "{\"devices\": [], \"sysctl\": [1]}", "sysctl: expected an object"},
        BadFile{"sysctlFraction", "{\"devices\": [], \"sysctl\": {\"hw.x\": 1.5}}",
                "sysctl.hw.x: expected a whole number from -2147483648 to 2147483647, or null"},
        BadFile{"sysctlAboveInt", "{\"devices\": [], \"sysctl\": {\"hw.x\": 2147483648}}",
                "sysctl.hw.x: expected a whole number from -2147483648 to 2147483647, or null"},
        BadFile{"streamIDZero", "{\"devices\": [{\"id\": 5, \"input\": [{\"channels\": 2, \"id\": 0}]}]}",
                "devices[0].input[0].id: 0 is reserved (0 is no object, 1 the system object)"},
        BadFile{"derivedStreamIDsWrap", "{\"devices\": [{\"id\": 4294967295, \"input\": [2, 2]}]}",
                "devices[0].input[0]: no object ID is left for this stream (they would pass 4294967295)"},
        BadFile{"secondDerivedStreamIDWraps", "{\"devices\": [{\"id\": 4294967294, \"output\": [2, 2]}]}",
                "devices[0].output[1]: no object ID is left for this stream (they would pass 4294967295)"},
        BadFile{"channelsWrap", "{\"devices\": [{\"id\": 5, \"input\": [4294967295, 2]}]}",
                "devices[0].input[0]: the device's channels would pass 4294967295"},
        BadFile{"nextStartingChannelWraps", "{\"devices\": [{\"id\": 5, \"output\": [4294967294, 1]}]}",
                "devices[0].output[1]: the device's channels would pass 4294967295"},
        BadFile{"nestedTooDeep", nestedComposition(80000), "top level: values are nested deeper than 512 levels"},
        BadFile{"nestedJustTooDeep", nestedComposition(509), "top level: values are nested deeper than 512 levels"},
        // A line comment ends at a carriage return or a NUL too: what follows it nests.
        BadFile{"nestedAfterCommentEndingInCR", nestedComposition(80000, std::string("//\r")),
                "top level: values are nested deeper than 512 levels"},
        BadFile{"nestedAfterCommentEndingInNUL", nestedComposition(80000, std::string("// x\0", 5)),
                "top level: values are nested deeper than 512 levels"},
        BadFile{"justTooDeepAfterCommentEndingInCR", nestedComposition(509, std::string("//\r")),
                "top level: values are nested deeper than 512 levels"},
        // A reader keeping the last of two members would lose the first, and so
        // would every rewrite of the file.
        BadFile{"duplicateTopMember", R"({"devices": [{"id": 5}], "devices": [{"id": 6}]})",
                "top level: the member \"devices\" is given twice"},
        BadFile{"duplicateDeviceMember", R"({"devices": [{"id": 5}, {"id": 6, "uid": "a", "uid": "b"}]})",
                "devices[1]: the member \"uid\" is given twice"},
        // A plug-in device's streams are the plug-in's: streams of the file beside
        // them would be laid over the plug-in's buffers.
        BadFile{"plugInEntryWithInput",
                R"({"devices": [{"id": 44, "plugIn": "com.kovrane.ringfold.8ch", "input": [1]}]})",
                "devices[0].input: a plug-in device's streams are the plug-in's"},
        // Texts beginning as the reader marks numbers no double holds would be
        // written back as numbers, or as names no JSON (found by the fuzzer).
        BadFile{"markedName", R"({"devices": [{"id": 5, "input": [2, {"\u0000#s": 4, "id": 40}]}]})",
                "top level: a text begins with \\u0000#, which the reader keeps for numbers no double holds"},
        BadFile{"markedText", R"({"devices": [{"id": 5, "name": "\u0000\u00231e999"}], "x": 1e999})",
                "top level: a text begins with \\u0000#, which the reader keeps for numbers no double holds"},
        BadFile{"plugInEntryWithOutput", R"({"devices": [{"id": 44, "plugIn": "x", "output": []}]})",
                "devices[0].output: a plug-in device's streams are the plug-in's"},
        // A clock runs at most 1000 ppm off the host's; a hosted device keeps the plug-in's.
        BadFile{"clockPastTheBound", R"({"devices": [{"id": 5, "output": [2], "clockPPM": -1000.5}]})",
                "devices[0].clockPPM: expected a number from -1000 to 1000"},
        BadFile{"clockNotANumber", R"({"devices": [{"id": 5, "output": [2], "clockPPM": "nan"}]})",
                "devices[0].clockPPM: expected a number from -1000 to 1000"},
        BadFile{"plugInEntryWithAClock", R"({"devices": [{"id": 44, "plugIn": "x", "clockPPM": 20}]})",
                "devices[0].clockPPM: a plug-in device's clock is the plug-in's"}),
    [](const ::testing::TestParamInfo<BadFile> &i) { return std::string(i.param.label); });

// A message quotes a bounded part of the file: an unterminated 10 MB text, a
// 1 MB member name repeated, make lines of a few hundred bytes that keep their
// start (the place) and their end.
TEST(SystemFileModel, MessagesQuoteABoundedPartOfTheFile) {
  // The first text is a 10 MiB string with no closing quote and the second gives a 1 MiB member
  // name twice.
  const std::string name(1 << 20, 'n');
  const std::string texts[] = {
      "{\"devices\": [{\"id\": 5, \"name\": \"" + std::string(10 << 20, 'a'),
      "{\"devices\": [], \"" + name + "\": 1, \"" + name + "\": 2}",
  };
  const std::string starts[] = {"parse error at line 1, column ", "top level: the member \"nnnn"};
  for (size_t i = 0; i < 2; ++i) {
    const simaudio::LoadResult r = simaudio::parseSystemText("f", texts[i]);
    EXPECT_EQ(r.system, nullptr);
    // Both messages stay within 450 bytes, begin with the usual wording and carry the " bytes ...]
    // " marker where the quoted part was cut.
    EXPECT_LE(r.problem.size(), 450u) << i;
    EXPECT_EQ(r.problem.substr(0, starts[i].size()), starts[i]);
    EXPECT_NE(r.problem.find(" bytes ...] "), std::string::npos) << r.problem;
  }
}

// The edges of what the rows above refuse are accepted.
TEST(SystemFileModel, LimitsAreInclusive) {
  // The top level, the device list, the device, its composition and 508 lists: 512 levels.
  auto deep = simaudio::parseSystemText("f", nestedComposition(508));
  // Exactly 512 levels is accepted.
  EXPECT_NE(deep.system, nullptr) << deep.problem;
  // A line comment ended by a carriage return before the brackets leaves them counted, and 512
  // levels still pass.
  auto afterComment = simaudio::parseSystemText("f", nestedComposition(508, "// x\r"));
  EXPECT_NE(afterComment.system, nullptr) << afterComment.problem;
  // Brackets inside texts and comments are no nesting.
  auto quoted = simaudio::parseSystemText(
      "f", "{\"devices\": [{\"id\": 5, \"name\": \"" + std::string(600, '[') + "\\\"\"}]} // " + std::string(600, '{'));
  // The name holds 600 '[' and ends in an escaped quote that must not close the text early; 600
  // '{' follow in a trailing line comment. Counted, either would pass 512.
  EXPECT_NE(quoted.system, nullptr) << quoted.problem;

  // 4294967294 channels from channel 1 put the next stream's start at 4294967295; a 0-channel
  // stream there is accepted, where a 1-channel stream is refused in the rows above. The two
  // streams take the last two IDs, 4294967294 and 4294967295, and 2147483647 is the largest
  // SInt32, accepted as a pid.
  auto top = simaudio::parseSystemText("f", R"({"devices": [{"id": 4294967293, "output": [4294967294, 0]}],
               "processes": [{"id": 7, "pid": 2147483647}]})");
  ASSERT_NE(top.system, nullptr) << top.problem;
  ASSERT_EQ(top.system->streams.size(), 2u);
  EXPECT_EQ(top.system->streams[0].id, 4294967294u);
  EXPECT_EQ(top.system->streams[1].id, 4294967295u);
  EXPECT_EQ(top.system->streams[1].startingChannel, 4294967295u);
  EXPECT_EQ(top.system->processes[0].pid, 2147483647);
  EXPECT_EQ(top.system->nextObjectID, 0u);  // no ID left for an aggregate
}

TEST(SystemFileModel, UnknownMembersAreIgnored) {
  auto r = simaudio::parseSystemText("f", R"({"comment": "x", "devices": [{"id": 5, "colour": "red",
      "input": [2]}], "vendor": {"a": 1}})");
  // Members the reader doesn't know, at the top level or in a device, are skipped rather than
  // refused.
  ASSERT_NE(r.system, nullptr) << r.problem;
  ASSERT_EQ(r.system->devices.size(), 1u);
  EXPECT_EQ(r.system->devices[0].id, 5u);
}

TEST(SystemFileModel, StreamsAreNumberedAfterEveryExplicitID) {
  // The explicit IDs are 10, 20, 30 and stream 40, so derived stream IDs start at 41 and go in
  // file order, device by device, inputs before outputs: 41 for device 10's first input, 42 for
  // its output, 43 and 44 for device 20. The explicit 40 keeps its place in the input list.
  auto r = simaudio::parseSystemText("f", R"({"devices": [
      {"id": 10, "input": [2, {"channels": 6, "id": 40}], "output": [2]},
      {"id": 20, "output": [4, 4]}],
      "processes": [{"id": 30}]})");
  ASSERT_NE(r.system, nullptr) << r.problem;
  const auto &s = *r.system;
  EXPECT_EQ(s.devices[0].inputStreams, (std::vector<AudioObjectID>{41, 40}));
  EXPECT_EQ(s.devices[0].outputStreams, (std::vector<AudioObjectID>{42}));
  EXPECT_EQ(s.devices[1].outputStreams, (std::vector<AudioObjectID>{43, 44}));
  EXPECT_EQ(s.nextObjectID, 45u);
  struct Row {
    AudioObjectID id;
    bool isInput;
    UInt32 channels, startingChannel;
  };
  // Starting channels count from 1 per device and direction: device 10's inputs take channels 1–2
  // and 3–8, device 20's outputs 1–4 and 5–8.
  const Row rows[] = {{41, true, 2, 1}, {40, true, 6, 3}, {42, false, 2, 1}, {43, false, 4, 1}, {44, false, 4, 5}};
  for (const Row &row : rows) {
    auto it = std::find_if(s.streams.begin(), s.streams.end(), [&](const auto &st) { return st.id == row.id; });
    ASSERT_NE(it, s.streams.end()) << row.id;
    EXPECT_EQ(it->isInput, row.isInput) << row.id;
    EXPECT_EQ(it->channels, row.channels) << row.id;
    EXPECT_EQ(it->startingChannel, row.startingChannel) << row.id;
  }
}

TEST(SystemFileModel, ExampleSystemLoads) {
  // The example system among the fixtures must load with a default output, a plug-in device with
  // ID 105, one player and a real-time clock.
  auto r = simaudio::loadSystemFile(RINGFOLD_FIXTURES_DIR "/example-system.json");
  ASSERT_NE(r.system, nullptr) << r.problem;
  const auto &s = *r.system;
  ASSERT_TRUE(s.defaultOutput.has_value());
  // The loopback device is the driver bundle's, hosted from the plug-in folder
  // next to the file ("driver", as in the build tree that scripts/run.sh uses).
  ASSERT_NE(s.server, nullptr);
  EXPECT_EQ(s.server->plugInFolder, RINGFOLD_FIXTURES_DIR "/driver");
  auto loopback = std::find_if(s.devices.begin(), s.devices.end(), [](const auto &d) { return d.id == 105; });
  ASSERT_NE(loopback, s.devices.end());
  EXPECT_EQ(loopback->plugIn, "com.kovrane.ringfold.8ch");
  ASSERT_EQ(s.server->players.size(), 1u);
  EXPECT_EQ(s.server->players[0].device, "Speakers + Ringfold");  // the multi-output device of the README
  // The machine people try by hand runs in real time: a capture of it takes its seconds.
  EXPECT_FALSE(s.server->simulatedClock);
  // The default output is a built-in device with no input streams.
  auto speakers =
      std::find_if(s.devices.begin(), s.devices.end(), [&](const auto &d) { return d.id == *s.defaultOutput; });
  ASSERT_NE(speakers, s.devices.end());
  EXPECT_EQ(speakers->transport, UInt32{kAudioDeviceTransportTypeBuiltIn});
  EXPECT_TRUE(speakers->inputStreams.empty());
}

// The first call of any function stops the process when the file is unusable.
using SystemFileStop = SystemFileTest;

// Each case sets up a different unusable state: no variable, a missing file, a syntax error, a
// schema error and nesting past the limit. unloadSystem drops the loaded model so the next call
// loads again. EXPECT_EXIT runs the call in a child process, and the pattern anchored at both ends
// with \n demands exactly one line on stderr.
TEST_F(SystemFileStop, ExitsWithStatus70AndNamesTheProblem) {
  const auto addr = address(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  ::unsetenv(simaudio::kSystemFileVariable);
  simaudio::unloadSystem();
  EXPECT_EXIT(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &addr, 0, nullptr, &size),
              ::testing::ExitedWithCode(70), "^simaudio: SIMAUDIO_SYSTEM_FILE is not set\n$");

  ::setenv(simaudio::kSystemFileVariable, (dir / "absent.json").c_str(), 1);
  EXPECT_EXIT(AudioObjectHasProperty(kAudioObjectSystemObject, &addr), ::testing::ExitedWithCode(70),
              "^simaudio: " + (dir / "absent.json").string() + ": cannot read: No such file or directory\n$");

  // The trailing comma is refused at the ']' it comes before, column 24.
  use("{\"devices\": [{\"id\": 5},]}");
  EXPECT_EXIT(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &addr, 0, nullptr, &size),
              ::testing::ExitedWithCode(70), "^simaudio: " + file.string() + ": parse error at line 1, column 24:");

  use("{\"devices\": [{\"uid\": \"x\"}]}");
  // Any function can be the first call, this one included; brackets in the pattern are escaped
  // because it is a regular expression.
  EXPECT_EXIT(AudioHardwareDestroyAggregateDevice(5), ::testing::ExitedWithCode(70),
              "^simaudio: " + file.string() + ": devices\\[0\\]: missing \"id\"\n$");

  // Deep enough to overflow the stack of recursive JSON code: refused before any of it runs.
  use(nestedComposition(80000));
  EXPECT_EXIT(AudioObjectHasProperty(kAudioObjectSystemObject, &addr), ::testing::ExitedWithCode(70),
              "^simaudio: " + file.string() + ": top level: values are nested deeper than 512 levels\n$");
}

TEST_F(SystemFileStop, EmptyDeviceListIsAValidSystem) {
  use("{\"devices\": []}");
  const auto addr = address(kAudioHardwarePropertyDevices);
  UInt32 size = 99;
  // An empty device list is a valid system: the call succeeds and writes a size of 0 over the 99
  // placed first.
  EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &addr, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
}

}  // namespace
