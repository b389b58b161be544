// Dispatch, operand counts and the failure exits, before any device is touched.
#include "tool_process.h"

namespace {

struct Case {
  std::vector<std::string> arguments;
  std::string out;
  int status;
};

const std::string kUsageLine =
    "usage: kq-audio list | multiout <name> <uidA> <uidB> [...] | remove <uid> | "
    "capture <name|uid> <channels> [frames]\n";
const std::string kUnknown = "unknown command\n";
const std::string kNeedUids = "need name + at least 1 device uid\n";
const std::string kNotFound = "{\"ok\":false,\"error\":\"device not found\"}\n";

// The system file does not exist: if the tool asked the audio system anything,
// the stand-in would stop it with status 70 and a message on standard error.
std::filesystem::path untouchedSystem() {
  return fixture("no-such-system-file.json");
}

TEST(FrontEnd, NoCommandWordAndUnknownWords) {
  const Case cases[] = {
      {{}, kUsageLine, 2},
      {{"LIST"}, kUnknown, 2},
      {{"List"}, kUnknown, 2},
      {{"lis"}, kUnknown, 2},
      {{"lists"}, kUnknown, 2},
      {{"list "}, kUnknown, 2},
      {{" list"}, kUnknown, 2},
      {{""}, kUnknown, 2},
      {{"Rate", "dev"}, kUnknown, 2},
      {{"help"}, kUnknown, 2},
      // The offending word is not repeated, whatever it holds.
      {{"\"quoted\"\n"}, kUnknown, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(describe(c.arguments));
    expectAnswer(runTool(c.arguments, untouchedSystem()), c.out, c.status);
  }
}

TEST(FrontEnd, TooFewOperandsAnswerPerCommand) {
  const Case cases[] = {
      {{"multiout"}, kNeedUids, 2},
      {{"multiout", "name"}, kNeedUids, 2},
      {{"aggregate"}, kNeedUids, 2},
      {{"aggregate", "name"}, kNeedUids, 2},
      {{"clients"}, kNotFound, 1},
      {{"inspect"}, "{\"ok\":false}\n", 1},
      {{"remove"}, "", 2},
      {{"rate"}, kNotFound, 1},
      {{"capture"}, "need device + channel count\n", 2},
      {{"capture", "device"}, "need device + channel count\n", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(describe(c.arguments));
    expectAnswer(runTool(c.arguments, untouchedSystem()), c.out, c.status);
  }
}

TEST(FrontEnd, ExtraArgumentsAreIgnored) {
  const std::filesystem::path system = fixture("default.json");
  expectAnswer(runTool({"list", "extra", "--flag"}, system), runTool({"list"}, system).out, 0);
  expectAnswer(runTool({"default", "speakers", "x"}, system),
               "{\"ok\":true,\"uid\":\"BuiltInSpeakerDevice\",\"name\":\"Built-in Speakers\"}\n", 0);
}

// The answer is buffered and must still be written when the process ends
// through exit() rather than a return from main.
TEST(FrontEnd, BufferedAnswerReachesAPipeOnEveryExit) {
  ToolRun run = runTool({"rate", "nothing-by-this-name"}, fixture("default.json"));
  expectAnswer(run, kNotFound, 1);
  run = runTool({"rate", "BuiltInSpeakerDevice"}, fixture("default.json"));
  expectAnswer(run, "{\"ok\":true,\"rate\":48000}\n", 0);
}

}  // namespace
