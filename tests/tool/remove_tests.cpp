// remove, and a multi-output device's life over several runs.
#include "tool_process.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

const std::string kNotFound = "{\"ok\":false,\"error\":\"device not found\"}\n";
const std::string kRemoved = "{\"ok\":true}\n";

bool fileHasUid(const std::filesystem::path &system, const std::string &uid) {
  const Json root = Json::parse(readFile(system));
  for (const Json &d : root["devices"])
    if (d.value("uid", std::string()) == uid) return true;
  return false;
}

TEST(Remove, MatchesUidsExactlyAndReportsThePlatformsStatus) {
  const struct {
    std::vector<std::string> arguments;
    std::string out;
    int status;
    bool gone;  // whether the aggregate "refuses" has left the file
  } cases[] = {
      // By name, in other letter case, or by a part: no UID matches.
      {{"remove", "Refuses Removal"}, kNotFound, 1, false},
      {{"remove", "REFUSES"}, kNotFound, 1, false},
      {{"remove", "refuse"}, kNotFound, 1, false},
      {{"remove", ""}, kNotFound, 1, false},
      // Found, and the platform's refusal reported with its status.
      {{"remove", "refuses"}, "{\"ok\":false,\"error\":\"destroy failed (-50)\"}\n", 1, false},
      // Not an aggregate: the platform says no ('nope').
      {{"remove", "spk"}, "{\"ok\":false,\"error\":\"destroy failed (1852797029)\"}\n", 1, false},
      // Two devices share the UID: the first one is handed over.
      {{"remove", "twin", "extra"}, "{\"ok\":false,\"error\":\"destroy failed (1852797029)\"}\n", 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(describe(c.arguments));
    ScratchDir dir;
    const auto system = copyFixture(dir, "aggregates.json");
    expectAnswer(runTool(c.arguments, system), c.out, c.status);
    EXPECT_EQ(!fileHasUid(system, "refuses"), c.gone);
    EXPECT_TRUE(fileHasUid(system, "spk"));
  }
}

TEST(Remove, RemovesOnceThenNotFound) {
  ScratchDir dir;
  const auto system = writeSystemFile(dir, "system.json", R"({"devices":[
        {"id":30,"uid":"spk","output":[2]},
        {"id":40,"uid":"agg","name":"Agg","transport":"grup","output":[2],
         "composition":{"name":"Agg","uid":"agg","subdevices":[{"uid":"spk"}]}}]})");
  expectAnswer(runTool({"remove", "agg", "ignored"}, system), kRemoved, 0);
  EXPECT_FALSE(fileHasUid(system, "agg"));
  expectAnswer(runTool({"remove", "agg"}, system), kNotFound, 1);
  expectAnswer(runTool({"list"}, system),
               "[{\"uid\":\"spk\",\"name\":\"\",\"inputs\":0,\"outputs\":2,\"transport\":\"\"}]\n", 0);
}

// A device whose UID can't be read counts as having the empty UID; the walk
// stops at the first match and reads no further device.
TEST(Remove, UnreadableUidsCountAsEmpty) {
  ScratchDir dir;
  const auto system = writeSystemFile(dir, "system.json", R"({"devices":[
        {"id":30,"uid":"spk","fail":{"uid ":"who?"},"output":[2]},
        {"id":40,"uid":"agg","fail":{"uid ":"what"},"composition":{"name":"A","uid":"agg"}}]})");
  expectAnswer(runTool({"remove", "spk"}, system), kNotFound, 1);
  expectAnswer(runTool({"remove", "agg"}, system), kNotFound, 1);
  expectAnswer(runTool({"remove", ""}, system), "{\"ok\":false,\"error\":\"destroy failed (1852797029)\"}\n", 1);
}

// multiout, then list, inspect and remove in later runs, as on one machine.
TEST(Remove, MultiOutputDeviceLivesFromCreationToRemoval) {
  ScratchDir dir;
  const auto system = copyFixture(dir, "aggregates.json");
  const std::string listBefore = runTool({"list"}, system).out;
  const std::string speakersBefore = runTool({"inspect", "spk"}, system).out;

  const ToolRun created = runTool({"multiout", "Speakers + Loopback", "spk", "loop"}, system);
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  const Json answer = Json::parse(created.out);
  const std::string uid = answer["uid"];
  const unsigned id = answer["id"];

  // Listed last, under its UID and name, as an 8-channel output aggregate.
  const std::string entry =
      "{\"uid\":\"" + uid +
      "\",\"name\":\"Speakers + Loopback\",\"inputs\":0,\"outputs\":8,\"transport\":\"aggregate\"}";
  expectAnswer(runTool({"list"}, system), listBefore.substr(0, listBefore.size() - 2) + "," + entry + "]\n", 0);

  // Found by UID and by name; other devices' streams keep their IDs.
  const std::string report = runTool({"inspect", uid, "--rates"}, system).out;
  EXPECT_EQ(runTool({"inspect", "Speakers + Loopback", "--rates"}, system).out, report);
  EXPECT_EQ(report.rfind("composition: {\n", 0), 0u) << report;
  EXPECT_NE(report.find("uid = " + uid + ";\n"), std::string::npos) << report;
  // The rates it takes are those its members share.
  const std::string streamsAndRates = "output stream " + std::to_string(id + 1) +
                                      ": 8 ch, starting channel 1, rate 48000.0\nnominal rates: 44100.0, 48000.0\n";
  EXPECT_EQ(report.substr(report.size() - streamsAndRates.size()), streamsAndRates);
  expectAnswer(runTool({"inspect", "spk"}, system), speakersBefore, 0);

  expectAnswer(runTool({"remove", uid}, system), kRemoved, 0);
  expectAnswer(runTool({"list"}, system), listBefore, 0);
  expectAnswer(runTool({"remove", uid}, system), kNotFound, 1);
  expectAnswer(runTool({"inspect", uid}, system), "{\"ok\":false}\n", 1);
}

}  // namespace
