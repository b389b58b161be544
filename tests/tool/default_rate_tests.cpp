// default and rate, and the escaping of texts in JSON answers.
#include "tool_process.h"

namespace {

const std::string kNotFound = "{\"ok\":false,\"error\":\"device not found\"}\n";
const std::string kRefused = "{\"ok\":false,\"error\":\"set rate failed (1852797029)\"}\n";  // 'nope'

std::string rateLine(const std::string &rate) {
  return "{\"ok\":true,\"rate\":" + rate + "}\n";
}

TEST(Default, ReportsTheDefaultOutputDevice) {
  expectAnswer(runTool({"default"}, fixture("default.json")),
               "{\"ok\":true,\"uid\":\"BuiltInSpeakerDevice\",\"name\":\"Built-in Speakers\"}\n", 0);
}

TEST(Default, NoReadableDefaultGivesEmptyTexts) {
  ScratchDir dir;
  const struct {
    std::string system;
    std::string out;
  } cases[] = {
      // No default output device at all.
      {R"({"devices":[{"id":51,"uid":"spk","name":"Speakers","output":[2]}]})", R"({"ok":true,"uid":"","name":""})"},
      // The default names an object that does not exist.
      {R"({"defaultOutput":99,"devices":[{"id":51,"uid":"spk","name":"Speakers","output":[2]}]})",
       R"({"ok":true,"uid":"","name":""})"},
      {R"({"defaultOutput":51,"fail":{"dOut":"who?"},"devices":[{"id":51,"uid":"spk","name":"Speakers"}]})",
       R"({"ok":true,"uid":"","name":""})"},
      // One unreadable property of the default device.
      {R"({"defaultOutput":51,"devices":[{"id":51,"uid":"spk","name":"Speakers","fail":{"lnam":"who?"}}]})",
       R"({"ok":true,"uid":"spk","name":""})"},
      {R"({"defaultOutput":51,"devices":[{"id":51,"name":"Speakers"}]})", R"({"ok":true,"uid":"","name":"Speakers"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.system);
    expectAnswer(runTool({"default"}, writeSystemFile(dir, "system.json", c.system)), c.out + "\n", 0);
  }
}

// Texts from devices become JSON strings: the answer stays valid JSON on one
// line, and non-ASCII text is written as raw UTF-8.
TEST(Default, DeviceTextsAreEscapedForJson) {
  const struct {
    std::string inFile;   // the text as spelled in the system file (JSON)
    std::string written;  // the bytes between the quotes of the answer
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {R"(say \"hi\")", R"(say \"hi\")"},
      {R"(C:\\Audio\\)", R"(C:\\Audio\\)"},
      // One backslash then one double quote: three backslashes then the quote.
      {R"(\\\")", R"(\\\")"},
      {R"(a\nb)", R"(a\nb)"},
      {R"(a\tb\rc)", R"(a\tb\rc)"},
      {R"(\b\f)", R"(\b\f)"},
      {R"(\u0001\u001f)", R"(\u0001\u001f)"},
      {R"(x\u0000y)", R"(x\u0000y)"},
      // Space, solidus and DEL are no control characters for JSON.
      {R"( a\/b )", " a/b "},
      {R"(del\u007f)", "del\x7f"},
      {R"(Caf\u00e9 \u00c9)", "Caf\xc3\xa9 \xc3\x89"},
      {R"(\ud83c\udfa7 Headset)", "\xf0\x9f\x8e\xa7 Headset"},
      // A quote or backslash followed by a combining mark is still escaped.
      {R"(\"\u0301)", "\\\"\xcc\x81"},
      {R"(\\\u0301)", "\\\\\xcc\x81"},
  };
  ScratchDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.inFile);
    const std::string system =
        R"({"defaultOutput":51,"devices":[{"id":51,"uid":")" + c.inFile + R"(","name":")" + c.inFile + R"("}]})";
    expectAnswer(runTool({"default"}, writeSystemFile(dir, "system.json", system)),
                 "{\"ok\":true,\"uid\":\"" + c.written + "\",\"name\":\"" + c.written + "\"}\n", 0);
  }
}

TEST(Rate, ReportsTheCurrentRateTruncatedTowardZero) {
  const struct {
    std::filesystem::path system;
    std::string device;
    std::string out;
  } cases[] = {
      {fixture("rates.json"), "dac", rateLine("44100")},
      {fixture("rates.json"), "Desk DAC", rateLine("44100")},
      {fixture("rates.json"), "no-rate", rateLine("0")},
      {fixture("rates.json"), "write-only", rateLine("0")},
      {fixture("rates.json"), "nothing", kNotFound},
      {fixture("extreme-rates.json"), "fraction", rateLine("22050")},
      {fixture("extreme-rates.json"), "negative-fraction", rateLine("-22050")},
      {fixture("extreme-rates.json"), "largest-below-2^63", rateLine("9223372036854774784")},
      {fixture("extreme-rates.json"), "exactly-minus-2^63", rateLine("-9223372036854775808")},
      {fixture("extreme-rates.json"), "tiny", rateLine("0")},
      // Beyond the signed 64-bit range: no whole number, reported as 0.
      {fixture("extreme-rates.json"), "exactly-2^63", rateLine("0")},
      {fixture("extreme-rates.json"), "huge", rateLine("0")},
      {fixture("extreme-rates.json"), "huge-negative", rateLine("0")},
      // Not finite: no whole number either.
      {fixture("extreme-rates.json"), "infinite", rateLine("0")},
      {fixture("extreme-rates.json"), "minus-infinite", rateLine("0")},
      {fixture("extreme-rates.json"), "not-a-number", rateLine("0")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.system.filename().string() + " " + c.device);
    expectAnswer(runTool({"rate", c.device}, c.system), c.out, c.out == kNotFound ? 1 : 0);
  }
}

TEST(Rate, NumberTextsAreSentAndTheRateReadBack) {
  // Each row starts from a fresh copy at 44100; the device accepts 48000 among others.
  const struct {
    std::string text;
    std::string out;
  } cases[] = {
      {"48000", rateLine("48000")},
      {"48000.0", rateLine("48000")},
      {"4.8e4", rateLine("48000")},
      {"4.8E+4", rateLine("48000")},
      {"+48000", rateLine("48000")},
      {"0x1.77p+15", rateLine("48000")},
      {"96000", rateLine("96000")},
      {"22050.5", rateLine("22050")},
      // Numbers the device refuses, overflow, underflow, infinity and NaN included.
      {"44099.99", kRefused},
      {"-48000", kRefused},
      {"0", kRefused},
      {"inf", kRefused},
      {"-Infinity", kRefused},
      {"nan", kRefused},
      {"1e999", kRefused},
      {"1e-999", kRefused},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("rate '" + c.text + "'");
    ScratchDir dir;
    const auto system = copyFixture(dir, "rates.json");
    expectAnswer(runTool({"rate", "dac", c.text}, system), c.out, c.out == kRefused ? 1 : 0);
    // A refused request changes nothing.
    if (c.out == kRefused) expectAnswer(runTool({"rate", "dac"}, system), rateLine("44100"), 0);
  }
}

TEST(Rate, TextsThatAreNoNumberSendNothing) {
  // Any request to this device fails, so an answer with "ok" shows none was sent.
  const std::string texts[] = {"",       " 48000", "\t48000", "\n48000", "48000 ", "48000\n", "48000Hz", "48k",
                               "48,000", "fast",   "0x",      ".",       "-",      "e5",      "4.8e",    "48000.0.0"};
  ScratchDir dir;
  const auto system = copyFixture(dir, "rates.json");
  const std::string before = readFile(system);
  for (const std::string &text : texts) {
    SCOPED_TRACE("rate '" + text + "'");
    expectAnswer(runTool({"rate", "stubborn", text}, system), rateLine("44100"), 0);
  }
  EXPECT_EQ(readFile(system), before);
}

TEST(Rate, RefusedRequestReportsTheSignedStatus) {
  ScratchDir dir;
  const auto system = copyFixture(dir, "rates.json");
  expectAnswer(runTool({"rate", "stubborn", "48000"}, system), kRefused, 1);
  expectAnswer(runTool({"rate", "negative-status", "48000"}, system),
               "{\"ok\":false,\"error\":\"set rate failed (-50)\"}\n", 1);
  expectAnswer(runTool({"rate", "nothing", "48000"}, system), kNotFound, 1);
}

TEST(Rate, NewRatePersistsIntoTheNextRun) {
  ScratchDir dir;
  const auto system = copyFixture(dir, "rates.json");
  expectAnswer(runTool({"rate", "Desk DAC", "96000", "ignored"}, system), rateLine("96000"), 0);
  expectAnswer(runTool({"rate", "dac"}, system), rateLine("96000"), 0);
  expectAnswer(runTool({"rate", "dac", "48000"}, system), rateLine("48000"), 0);
  expectAnswer(runTool({"rate", "dac", "fast"}, system), rateLine("48000"), 0);
}

// The answer is the rate read back after the request, not the number asked for.
TEST(Rate, AcceptedRequestThatCannotBeReadBackReportsZero) {
  ScratchDir dir;
  const auto system = copyFixture(dir, "rates.json");
  expectAnswer(runTool({"rate", "write-only", "48000"}, system), rateLine("0"), 0);
}

}  // namespace
