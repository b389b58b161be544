// aggregate, multiout and remove: what the platform was handed (the stored
// composition in the written-back system file) as well as the answer line.
#include "tool_process.h"

#include <nlohmann/json.hpp>

#include <regex>

namespace {

using Json = nlohmann::json;  // keys sorted, so dumps compare as sets of members

const std::string kUUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
const std::string kInputPrefix = "com.kovrane.ringfold.inputs.";
const std::string kLoopbackPrefix = "com.kovrane.ringfold.loopback.";
const std::string kNotFound = "{\"ok\":false,\"error\":\"device not found\"}\n";

Json fileJson(const std::filesystem::path &system) {
  return Json::parse(readFile(system));
}

// The devices the file holds now that it did not hold before.
std::vector<Json> newDevices(const Json &before, const Json &after) {
  std::vector<Json> added;
  for (const Json &d : after["devices"]) {
    bool known = false;
    for (const Json &old : before["devices"])
      if (old["id"] == d["id"]) known = true;
    if (!known) added.push_back(d);
  }
  return added;
}

// Runs a creating command on a fresh copy of the fixture and checks: one new
// aggregate device in the file, its UID from the right prefix and a new v4
// UUID, its composition exactly `composition` plus that UID (integers stay
// integers: dumps are compared), and the answer line with that UID and ID.
void expectCreated(const std::vector<std::string> &arguments, const std::string &prefix, const std::string &composition,
                   const std::string &answerTail) {
  SCOPED_TRACE(describe(arguments));
  ScratchDir dir;
  const auto system = copyFixture(dir, "aggregates.json");
  const Json before = fileJson(system);
  const ToolRun run = runTool(arguments, system);
  const std::vector<Json> added = newDevices(before, fileJson(system));
  ASSERT_EQ(added.size(), 1u) << run.out;
  const Json &device = added.front();
  const std::string uid = device["uid"].get<std::string>();
  EXPECT_TRUE(std::regex_match(uid, std::regex(std::regex_replace(prefix, std::regex("\\."), "\\.") + kUUID))) << uid;
  Json expected = Json::parse(composition);
  expected["uid"] = uid;
  EXPECT_EQ(device["composition"].dump(), expected.dump());
  EXPECT_EQ(device["transport"], "grup");
  expectAnswer(
      run, "{\"ok\":true,\"uid\":\"" + uid + "\",\"id\":" + std::to_string(device["id"].get<int>()) + answerTail + "\n",
      0);
}

TEST(Aggregate, BuildsTheInputComposition) {
  const struct {
    std::vector<std::string> arguments;
    std::string composition;  // without "uid"
    std::string answerTail;   // after "id":N
  } cases[] = {
      {{"aggregate", "One", "mic"},
       R"({"clock":"mic","master":"mic","name":"One","stacked":0,"subdevices":[{"drift":0,"uid":"mic"}]})",
       R"(,"name":"One","inputs":1})"},
      // The clock names the second of three: it is main and clock, without drift.
      {{"aggregate", "Three", "--clock", "usb", "mic", "usb", "loop"},
       R"({"clock":"usb","master":"usb","name":"Three","stacked":0,"subdevices":[{"drift":1,"uid":"mic"},{"drift":0,"uid":"usb"},{"drift":1,"uid":"loop"}]})",
       R"(,"name":"Three","inputs":13})"},
      // A clock that is no member is dropped: the first member clocks.
      {{"aggregate", "Stray", "--clock", "spk", "mic", "usb"},
       R"({"clock":"mic","master":"mic","name":"Stray","stacked":0,"subdevices":[{"drift":0,"uid":"mic"},{"drift":1,"uid":"usb"}]})",
       R"(,"name":"Stray","inputs":5})"},
      // A lone "--clock" is a member's UID (of no present device).
      {{"aggregate", "Lone", "--clock"},
       R"({"clock":"--clock","master":"--clock","name":"Lone","stacked":0,"subdevices":[{"drift":0,"uid":"--clock"}]})",
       R"(,"name":"Lone","inputs":0})"},
      // "--clock" after the first UID is a UID too.
      {{"aggregate", "Later", "mic", "--clock", "usb"},
       R"({"clock":"mic","master":"mic","name":"Later","stacked":0,"subdevices":[{"drift":0,"uid":"mic"},{"drift":1,"uid":"--clock"},{"drift":1,"uid":"usb"}]})",
       R"(,"name":"Later","inputs":5})"},
      // A UID given twice is two members.
      {{"aggregate", "Twice", "mic", "mic"},
       R"({"clock":"mic","master":"mic","name":"Twice","stacked":0,"subdevices":[{"drift":0,"uid":"mic"},{"drift":0,"uid":"mic"}]})",
       R"(,"name":"Twice","inputs":2})"},
      {{"aggregate", "Ghost", "ghost", "mic"},
       R"({"clock":"ghost","master":"ghost","name":"Ghost","stacked":0,"subdevices":[{"drift":0,"uid":"ghost"},{"drift":1,"uid":"mic"}]})",
       R"(,"name":"Ghost","inputs":1})"},
      // The name reaches the platform unchanged and the answer escaped.
      {{"aggregate", "say \"hi\" \\o/", "mic"},
       R"({"clock":"mic","master":"mic","name":"say \"hi\" \\o/","stacked":0,"subdevices":[{"drift":0,"uid":"mic"}]})",
       R"(,"name":"say \"hi\" \\o/","inputs":1})"},
      {{"aggregate", "Caf\xc3\xa9", "mic", "ignored?", "--clock"},
       R"({"clock":"mic","master":"mic","name":"Café","stacked":0,"subdevices":[{"drift":0,"uid":"mic"},{"drift":1,"uid":"ignored?"},{"drift":1,"uid":"--clock"}]})",
       R"(,"name":"Café","inputs":1})"},
  };
  for (const auto &c : cases) expectCreated(c.arguments, kInputPrefix, c.composition, c.answerTail);
}

TEST(Multiout, BuildsTheStackedCompositionWithChannelMaps) {
  const struct {
    std::vector<std::string> arguments;
    std::string composition;
    std::string answerTail;
  } cases[] = {
      {{"multiout", "Solo", "spk"},
       R"({"master":"spk","name":"Solo","stacked":1,"subdevices":[{"output channel map":[0,1],"uid":"spk"}]})",
       R"(,"name":"Solo"})"},
      {{"multiout", "Speakers + Loopback", "spk", "loop"},
       R"({"master":"spk","name":"Speakers + Loopback","stacked":1,"subdevices":[{"output channel map":[0,1],"uid":"spk"},{"output channel map":[0,1,2,3,4,5,6,7],"uid":"loop"}]})",
       R"(,"name":"Speakers + Loopback"})"},
      // Absent members get 0, 1 and stay in order, the first still main.
      {{"multiout", "Ghosts", "ghost", "loop", "other"},
       R"({"master":"ghost","name":"Ghosts","stacked":1,"subdevices":[{"output channel map":[0,1],"uid":"ghost"},{"output channel map":[0,1,2,3,4,5,6,7],"uid":"loop"},{"output channel map":[0,1],"uid":"other"}]})",
       R"(,"name":"Ghosts"})"},
      // A member without outputs gets an empty map; two streams add up.
      {{"multiout", "Mixed", "noout", "usb"},
       R"({"master":"noout","name":"Mixed","stacked":1,"subdevices":[{"output channel map":[],"uid":"noout"},{"output channel map":[0,1,2,3],"uid":"usb"}]})",
       R"(,"name":"Mixed"})"},
      // Two devices share the UID: the first in the device list counts.
      {{"multiout", "Twin", "twin"},
       R"({"master":"twin","name":"Twin","stacked":1,"subdevices":[{"output channel map":[0,1,2,3,4,5],"uid":"twin"}]})",
       R"(,"name":"Twin"})"},
      {{"multiout", "a \\\" b", "spk", "spk"},
       R"({"master":"spk","name":"a \\\" b","stacked":1,"subdevices":[{"output channel map":[0,1],"uid":"spk"},{"output channel map":[0,1],"uid":"spk"}]})",
       R"(,"name":"a \\\" b"})"},
      // "--clock" means nothing to multiout.
      {{"multiout", "Clockless", "--clock", "spk"},
       R"({"master":"--clock","name":"Clockless","stacked":1,"subdevices":[{"output channel map":[0,1],"uid":"--clock"},{"output channel map":[0,1],"uid":"spk"}]})",
       R"(,"name":"Clockless"})"},
      // --drift: drift compensation on for every member but the main one.
      {{"multiout", "--drift", "Long", "spk", "loop", "usb"},
       R"({"master":"spk","name":"Long","stacked":1,"subdevices":[{"output channel map":[0,1],"uid":"spk"},{"drift":1,"output channel map":[0,1,2,3,4,5,6,7],"uid":"loop"},{"drift":1,"output channel map":[0,1,2,3],"uid":"usb"}]})",
       R"(,"name":"Long"})"},
      {{"multiout", "--drift", "Alone", "spk"},
       R"({"master":"spk","name":"Alone","stacked":1,"subdevices":[{"output channel map":[0,1],"uid":"spk"}]})",
       R"(,"name":"Alone"})"},
      // Only in first place, and only with a name and a UID after it.
      {{"multiout", "--drift", "spk"},
       R"({"master":"spk","name":"--drift","stacked":1,"subdevices":[{"output channel map":[0,1],"uid":"spk"}]})",
       R"(,"name":"--drift"})"},
      {{"multiout", "Late", "spk", "--drift", "loop"},
       R"({"master":"spk","name":"Late","stacked":1,"subdevices":[{"output channel map":[0,1],"uid":"spk"},{"output channel map":[0,1],"uid":"--drift"},{"output channel map":[0,1,2,3,4,5,6,7],"uid":"loop"}]})",
       R"(,"name":"Late"})"},
  };
  for (const auto &c : cases) expectCreated(c.arguments, kLoopbackPrefix, c.composition, c.answerTail);
}

TEST(Aggregate, NoUidAfterTheClockOptionIsAUsageFailure) {
  ScratchDir dir;
  const auto system = copyFixture(dir, "aggregates.json");
  const std::string before = readFile(system);
  expectAnswer(runTool({"aggregate", "N", "--clock", "usb"}, system), "need at least 1 device uid\n", 2);
  EXPECT_EQ(readFile(system), before);
}

TEST(Aggregate, RefusedCreationReportsTheSignedStatusAndCreatesNothing) {
  const struct {
    std::string status;  // as the system file spells it
    std::string number;
  } statuses[] = {{"-50", "-50"}, {"\"nope\"", "1852797029"}, {"-2147483648", "-2147483648"}};
  for (const auto &s : statuses) {
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"aggregate", "In", "mic"}, std::vector<std::string>{"multiout", "Out", "spk"}}) {
      SCOPED_TRACE(describe(arguments) + " " + s.status);
      ScratchDir dir;
      const auto system =
          writeSystemFile(dir, "system.json",
                          R"({"fail":{"createAggregate":)" + s.status +
                              R"(},"devices":[{"id":30,"uid":"spk","output":[2]},{"id":31,"uid":"mic","input":[1]}]})");
      const std::string before = readFile(system);
      expectAnswer(runTool(arguments, system),
                   "{\"ok\":false,\"error\":\"AudioHardwareCreateAggregateDevice failed (" + s.number + ")\"}\n", 1);
      EXPECT_EQ(readFile(system), before);
    }
  }
}

// Each run draws a new UUID: the same operands twice give two devices.
TEST(Aggregate, EveryRunCreatesADeviceUnderANewUid) {
  for (const std::string command : {"aggregate", "multiout"}) {
    SCOPED_TRACE(command);
    ScratchDir dir;
    const auto system = copyFixture(dir, "aggregates.json");
    const Json before = fileJson(system);
    EXPECT_EQ(runTool({command, "Same", "spk"}, system).status, 0);
    EXPECT_EQ(runTool({command, "Same", "spk"}, system).status, 0);
    const std::vector<Json> added = newDevices(before, fileJson(system));
    ASSERT_EQ(added.size(), 2u);
    EXPECT_NE(added[0]["uid"], added[1]["uid"]);
    EXPECT_NE(added[0]["id"], added[1]["id"]);
  }
}

}  // namespace
