// list: one JSON array of every device, and the property readers behind it.
#include "tool_process.h"

namespace {

// A system of one device with the given extra members ("id", "uid" and "name"
// are fixed), listed in a scratch directory.
ToolRun listOneDevice(const std::string &members) {
  // The tool runs before dir leaves scope, so the written system file exists for the whole run.
  ScratchDir dir;
  // Empty members close the object right after "name", with no trailing comma; members
  // "output":[2] give {"id":70,"uid":"dev","name":"Dev","output":[2]}.
  const std::string text =
      "{\"devices\":[{\"id\":70,\"uid\":\"dev\",\"name\":\"Dev\"" + (members.empty() ? "" : "," + members) + "}]}";
  return runTool({"list"}, writeSystemFile(dir, "system.json", text));
}

// Inputs and outputs go in unquoted, as JSON numbers, while transport is quoted;
// ("0","2","virtual") gives the single-device array ending in "transport":"virtual"}] and a
// newline.
std::string listedDevice(const std::string &inputs, const std::string &outputs, const std::string &transport) {
  return "[{\"uid\":\"dev\",\"name\":\"Dev\",\"inputs\":" + inputs + ",\"outputs\":" + outputs + ",\"transport\":\"" +
         transport + "\"}]\n";
}

TEST(List, EveryDeviceInPlatformOrderWithNeutralValuesForUnreadableProperties) {
  // Devices keep the fixture's order, and the name's quote and newline come back escaped. A device
  // with unreadable properties still appears, with an empty UID, name or transport and zero
  // channel counts.
  expectAnswer(runTool({"list"}, fixture("list.json")),
               "[{\"uid\":\"BuiltInSpeakerDevice\",\"name\":\"Built-in Speakers\",\"inputs\":0,\"outputs\":2,"
               "\"transport\":\"builtin\"},"
               "{\"uid\":\"usb-1\",\"name\":\"Desk \\\"Mic\\\"\\n2\",\"inputs\":1,\"outputs\":4,"
               "\"transport\":\"usb\"},"
               "{\"uid\":\"\",\"name\":\"No UID\",\"inputs\":8,\"outputs\":0,\"transport\":\"virtual\"},"
               "{\"uid\":\"broken\",\"name\":\"\",\"inputs\":0,\"outputs\":0,\"transport\":\"\"}]\n",
               0);
}

TEST(List, NoDevicesOrUnreadableDeviceListGiveEmptyArray) {
  ScratchDir dir;
  const std::string oneDevice = R"("devices":[{"id":70,"uid":"dev","name":"Dev"}])";
  // Each "fail" entry makes one read of the device list fail, and list then still succeeds with an
  // empty array and status 0.
  const std::string systems[] = {
      R"({"devices":[]})",
      R"({"fail":{"dev#":"who?"},)" + oneDevice + "}",
      R"({"fail":{"size:dev#":"who?"},)" + oneDevice + "}",
      R"({"fail":{"get:dev#":"nope"},)" + oneDevice + "}",
  };
  for (const std::string &system : systems) {
    SCOPED_TRACE(system);
    expectAnswer(runTool({"list"}, writeSystemFile(dir, "system.json", system)), "[]\n", 0);
  }
}

TEST(List, OneDeviceHasNoCommaOutsideItsObject) {
  // Guards the separator logic: one device must give "}]" with no comma before the closing
  // bracket.
  expectAnswer(listOneDevice(R"("transport":"virt","output":[2])"), listedDevice("0", "2", "virtual"), 0);
}

TEST(List, TransportWords) {
  const struct {
    std::string members;
    std::string word;
  } cases[] = {
      {R"("transport":"bltn")", "builtin"},
      {R"("transport":"grup")", "aggregate"},
      {R"("transport":"thun")", "thunderbolt"},
      {R"("transport":"usb ")", "usb"},
      {R"("transport":"virt")", "virtual"},
      // Other codes, zero included, as eight lower-case hex digits.
      {R"("transport":"blue")", "626c7565"},
      {R"("transport":"USB ")", "55534220"},
      {R"("transport":0)", "00000000"},
      {R"("transport":4294967295)", "ffffffff"},
      {R"("transport":10)", "0000000a"},
      // Unreadable: the empty word.
      {"", ""},
      {R"("transport":"bltn","fail":{"tran":"who?"})", ""},
      {R"("transport":"bltn","fail":{"get:tran":"nope"})", ""},
  };
  // Unknown codes print as eight lower-case hex digits: 10 gives 0000000a and 4294967295 gives
  // ffffffff. A missing transport or a failed read gives the empty word.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.members);
    expectAnswer(listOneDevice(c.members), listedDevice("0", "0", c.word), 0);
  }
}

TEST(List, ChannelCountsSumEveryStreamOfTheScope) {
  const struct {
    std::string members;
    std::string inputs;
    std::string outputs;
  } cases[] = {
      {"", "0", "0"},
      {R"("input":[],"output":[])", "0", "0"},
      {R"("input":[2,6])", "8", "0"},
      {R"("output":[2,2])", "0", "4"},
      {R"("input":[1],"output":[2,2,2])", "1", "6"},
      // The most channels a scope can hold (starting channels stay within 32 bits).
      {R"("input":[2147483648,2147483646])", "4294967294", "0"},
      // An unreadable configuration counts 0 in its scope only.
      {R"("input":[2],"output":[2],"fail":{"slay/inpt":"who?"})", "0", "2"},
      {R"("input":[2],"output":[2],"fail":{"get:slay/outp":"nope"})", "2", "0"},
      {R"("input":[2],"output":[2],"fail":{"size:slay":"who?"})", "0", "0"},
  };
  // Each scope sums its streams' channels: [2,6] gives 8 inputs. A failed read zeroes only its own
  // scope, or both scopes when "size:slay" fails. The transport stays empty because no case sets
  // one.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.members);
    expectAnswer(listOneDevice(c.members), listedDevice(c.inputs, c.outputs, ""), 0);
  }
}

}  // namespace
