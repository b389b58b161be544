// inspect: the composition line, one line per output stream and, on request,
// the nominal rates.
#include "tool_process.h"

namespace {

const std::string kMultiComposition =
    "composition: {\n"
    "    master = dac;\n"
    "    name = \"Speakers + Loopback\";\n"
    "    stacked = 1;\n"
    "    subdevices = (\n"
    "        {\n"
    "            \"output channel map\" = (\n"
    "                0,\n"
    "                1\n"
    "            );\n"
    "            uid = dac;\n"
    "        }\n"
    "    );\n"
    "    uid = multi;\n"
    "}\n";

const std::string kDacReport =
    "output stream 61: 2 ch, starting channel 1, rate 44100.0\n"
    "output stream 62: 6 ch, starting channel 3, rate 44100.0\n";
const std::string kNothing = "no aggregate composition and no output streams\n";

TEST(Inspect, ReportsCompositionOutputStreamsAndRates) {
  const struct {
    std::string device;
    std::string out;
  } cases[] = {
      // Input streams never appear; found by UID, by name or by part of an input device's name.
      {"dac", kDacReport},
      {"Desk DAC", kDacReport},
      {"desk", kDacReport},
      {"multi", kMultiComposition + "output stream 64: 8 ch, starting channel 1, rate 48000.0\n"},
      {"Speakers + Loopback", kMultiComposition + "output stream 64: 8 ch, starting channel 1, rate 48000.0\n"},
      {"odd", "output stream 65: 1 ch, starting channel 1, rate 22050.5\n"},
      // No output streams and no composition: one line that says so; an empty
      // aggregate: its composition only.
      {"mic", kNothing},
      {"bare-agg",
       "composition: {\n    name = \"Empty Aggregate\";\n    uid = bare-agg;\n    subdevices = (\n    );\n}\n"},
      // Unreadable values leave their presets.
      {"no-format", "output stream 66: 0 ch, starting channel 1, rate 0.0\n"},
      {"no-start",
       "output stream 67: 2 ch, starting channel 0, rate 96000.0\n"
       "output stream 68: 2 ch, starting channel 0, rate 96000.0\n"},
      // The list's size is known but its read fails: one line of zeros per entry.
      {"no-list",
       "output stream 0: 0 ch, starting channel 0, rate 0.0\n"
       "output stream 0: 0 ch, starting channel 0, rate 0.0\n"},
      {"no-list-size", kNothing},
      {"no-acom", "output stream 72: 2 ch, starting channel 1, rate 48000.0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.device);
    expectAnswer(runTool({"inspect", c.device, "ignored"}, fixture("inspect.json")), c.out, 0);
  }
}

// "--rates" adds the rates a device takes as the last line; a device that
// reports none gets no such line.
TEST(Inspect, RatesOnRequest) {
  const struct {
    std::string device;
    std::string out;
  } cases[] = {
      {"dac", kDacReport + "nominal rates: 44100.0, 48000.0\n"},
      {"mic", kNothing},
      {"odd", "output stream 65: 1 ch, starting channel 1, rate 22050.5\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.device);
    expectAnswer(runTool({"inspect", c.device, "--rates"}, fixture("inspect.json")), c.out, 0);
  }
}

TEST(Inspect, UnknownDeviceIsABareFailure) {
  for (const std::string device : {"nothing", "MULTI", "", "Speakers"}) {
    SCOPED_TRACE(device);
    expectAnswer(runTool({"inspect", device}, fixture("inspect.json")), "{\"ok\":false}\n", 1);
  }
}

// The shortest text that reads back as the same rate, always with a fraction.
TEST(Inspect, RatesAreWrittenInTheirShortestExactForm) {
  const struct {
    std::string inFile;
    std::string written;
  } cases[] = {
      {"48000", "48000.0"},
      {"44100.0", "44100.0"},
      {"22050.5", "22050.5"},
      {"11025.25", "11025.25"},
      {"0.1", "0.1"},
      {"0.001", "0.001"},
      {"1e-7", "0.0000001"},
      {"123456.789", "123456.789"},
      {"0", "0.0"},
      {"-0.0", "-0.0"},
      {"-44100", "-44100.0"},
      {"1e22", "10000000000000000000000.0"},
      {"9007199254740993", "9007199254740992.0"},
      {"\"inf\"", "inf"},
      {"\"-inf\"", "-inf"},
      {"\"nan\"", "nan"},
  };
  ScratchDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.inFile);
    const auto system = writeSystemFile(
        dir, "system.json",
        R"({"devices":[{"id":50,"uid":"dev","output":[{"channels":2,"id":61}],"nominalRate":)" + c.inFile + "}]}");
    expectAnswer(runTool({"inspect", "dev"}, system),
                 "output stream 61: 2 ch, starting channel 1, rate " + c.written + "\n", 0);
  }
}

}  // namespace
