// Dispatch, operand counts and the failure exits, before any device is touched.
#include "tool_process.h"

#include <algorithm>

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
      {{"Help"}, kUnknown, 2},
      {{"--HELP"}, kUnknown, 2},
      {{"-help"}, kUnknown, 2},
      {{"--h"}, kUnknown, 2},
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
      {{"multiout"}, kNeedUids, 2},  {{"multiout", "name"}, kNeedUids, 2},
      {{"aggregate"}, kNeedUids, 2}, {{"aggregate", "name"}, kNeedUids, 2},
      {{"clients"}, kNotFound, 1},   {{"inspect"}, "{\"ok\":false}\n", 1},
      {{"remove"}, "", 2},           {{"rate"}, kNotFound, 1},
      // capture's: CaptureProcess.TooFewOperandsLeaveStandardOutputEmpty.
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(describe(c.arguments));
    expectAnswer(runTool(c.arguments, untouchedSystem()), c.out, c.status);
  }
}

const char *const kCommandWords[] = {"list",      "default",  "rate",   "inspect", "clients",
                                     "aggregate", "multiout", "remove", "capture"};

// help, --help and -h: the same usage of every command, with its operands.
TEST(FrontEnd, HelpNamesEveryCommandInEachForm) {
  const ToolRun help = runTool({"help"}, untouchedSystem());
  expectAnswer(help, help.out, 0);
  for (const std::string word : {"--help", "-h"}) {
    SCOPED_TRACE(word);
    expectAnswer(runTool({word}, untouchedSystem()), help.out, 0);
  }
  EXPECT_EQ(help.out.rfind("usage: kq-audio <command> [operands]\n", 0), 0u) << help.out;
  const std::string synopses[] = {"kq-audio list",
                                  "kq-audio default",
                                  "kq-audio rate <device> [rate]",
                                  "kq-audio inspect <device>",
                                  "kq-audio clients <device>",
                                  "kq-audio aggregate <name> [--clock <uid>] <uid>...",
                                  "kq-audio multiout <name> <uid>...",
                                  "kq-audio remove <aggregate-uid>",
                                  "kq-audio capture <device> <channels> [frames]",
                                  "kq-audio help [command]"};
  for (const std::string &synopsis : synopses) {
    // The summary follows on the same line or, after a long synopsis, the next.
    const std::size_t at = help.out.find("\n  " + synopsis);
    ASSERT_NE(at, std::string::npos) << synopsis << " in\n" << help.out;
    const char after = help.out[at + 3 + synopsis.size()];
    EXPECT_TRUE(after == ' ' || after == '\n') << synopsis;
  }
}

// help <command>: that command's synopsis and paragraph, and no other's.
TEST(FrontEnd, HelpOfOneCommandIsItsParagraph) {
  const std::string all = runTool({"help"}, untouchedSystem()).out;
  std::vector<std::string> paragraphs;
  for (const std::string word : kCommandWords) {
    SCOPED_TRACE(word);
    const ToolRun run = runTool({"help", word, "ignored"}, untouchedSystem());
    expectAnswer(run, run.out, 0);
    EXPECT_EQ(run.out.rfind("usage: kq-audio " + word, 0), 0u) << run.out;
    EXPECT_GT(std::count(run.out.begin(), run.out.end(), '\n'), 3);
    EXPECT_NE(run.out, all);
    for (const std::string &other : paragraphs) EXPECT_NE(run.out, other);
    paragraphs.push_back(run.out);
    expectAnswer(runTool({"--help", word}, untouchedSystem()), run.out, 0);
    expectAnswer(runTool({"-h", word}, untouchedSystem()), run.out, 0);
  }
}

TEST(FrontEnd, HelpOfAnUnknownCommandIsAUsageFailure) {
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{"help", "LIST"}, std::vector<std::string>{"help", "lis"},
        std::vector<std::string>{"help", ""}, std::vector<std::string>{"--help", "--help"},
        std::vector<std::string>{"-h", "nothing"}}) {
    SCOPED_TRACE(describe(arguments));
    expectAnswer(runTool(arguments, untouchedSystem()), kUnknown, 2);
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
