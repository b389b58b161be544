// capture, run as a process: the operands, the header line, every set-up
// failure that comes before the device runs, and the stop signals.
#include "capture_running.h"
#include "tool_process.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace {

const std::string kNeed = "need device + channel count\n";

std::string header(const std::string &rate, std::int64_t channels, std::int64_t deviceChannels,
                   const std::string &frames) {
  return "{\"rate\":" + rate + ",\"channels\":" + std::to_string(channels) +
         ",\"deviceChannels\":" + std::to_string(deviceChannels) + ",\"frames\":" + frames + "}\n";
}

// A device whose IOProc creation fails with 'nope': set-up ends right after
// the header line, which shows what the operands became.
std::string probeDevice(const std::string &input, const std::string &extra = "") {
  return R"({"devices":[{"id":40,"uid":"probe","name":"Probe In","input":)" + input +
         R"(,"nominalRate":48000,"bufferFrameSizeRange":[1,4294967295],"fail":{"createIOProc":"nope")" + extra + "}}]}";
}
const std::string kCreateRefused = "{\"error\":\"create IOProc failed (1852797029)\"}\n";

// The usage failure goes to standard error: standard output is the sample
// stream, which may go straight into an encoder.
TEST(CaptureProcess, TooFewOperandsLeaveStandardOutputEmpty) {
  ScratchDir dir;
  const auto system = writeSystemFile(dir, "system.json", probeDevice("[2]"));
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{"capture"}, std::vector<std::string>{"capture", "probe"}}) {
    SCOPED_TRACE(describe(arguments));
    const ToolRun run = runTool(arguments, system);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kNeed);
    EXPECT_EQ(run.status, 2);
  }
}

// What the operand texts become, as the header shows them: the channels
// (below the device's 32) and the frame size the device grants, here any from 1.
TEST(CaptureProcess, OperandTable) {
  ScratchDir dir;
  const auto system = writeSystemFile(dir, "system.json", probeDevice("[32]"));
  const struct {
    std::vector<std::string> operands;
    std::int64_t channels;
    std::string frames;
  } cases[] = {
      {{"0"}, 1, "64"},
      {{"-3"}, 1, "64"},
      {{"+4"}, 4, "64"},
      {{"abc"}, 16, "64"},
      {{"4x"}, 16, "64"},
      {{"+"}, 16, "64"},
      {{""}, 16, "64"},
      {{"9223372036854775808"}, 16, "64"},
      {{"9223372036854775807"}, 32, "64"},  // more than the device has: all of its channels
      {{"2", "abc"}, 2, "64"},
      {{"2", "-1"}, 2, "64"},
      {{"2", "4294967296"}, 2, "64"},
      {{"2", "-0"}, 2, "512"},  // no device grants 0 frames: it keeps its 512
      {{"2", "0"}, 2, "512"},
      {{"2", "+128"}, 2, "128"},
      {{"2", "4294967295"}, 2, "4294967295"},
      {{"2", "256", "extra", "operands"}, 2, "256"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> arguments{"capture", "probe"};
    arguments.insert(arguments.end(), c.operands.begin(), c.operands.end());
    SCOPED_TRACE(describe(arguments));
    const ToolRun run = runTool(arguments, system);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, header("48000", c.channels, 32, c.frames) + kCreateRefused);
    EXPECT_EQ(run.status, 1);
  }
}

TEST(CaptureProcess, SetUpFailures) {
  ScratchDir dir;
  const std::string device = R"("id":40,"uid":"probe","name":"Probe In","nominalRate":48000)";
  const struct {
    const char *what;
    std::string system;
    std::string err;
  } cases[] = {
      {"no such device", probeDevice("[2]"), "{\"error\":\"device not found\"}\n"},
      {"outputs only", R"({"devices":[{)" + device + R"(,"output":[2]}]})", "{\"error\":\"device has no inputs\"}\n"},
      {"input configuration unreadable", R"({"devices":[{)" + device + R"(,"input":[2],"fail":{"slay/inpt":"who?"}}]})",
       "{\"error\":\"device has no inputs\"}\n"},
      {"input streams of no channels", R"({"devices":[{)" + device + R"(,"input":[0,0]}]})",
       "{\"error\":\"device has no inputs\"}\n"},
      {"IOProc creation refused", probeDevice("[8]"), header("48000", 2, 8, "512") + kCreateRefused},
      {"IOProc creation, negative status",
       R"({"devices":[{)" + device + R"(,"input":[8],"fail":{"createIOProc":-50}}]})",
       header("48000", 2, 8, "512") + "{\"error\":\"create IOProc failed (-50)\"}\n"},
      {"device start refused", R"({"devices":[{)" + device + R"(,"input":[8],"fail":{"startIO":"nope"}}]})",
       header("48000", 2, 8, "512") + "{\"error\":\"AudioDeviceStart failed\"}\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string query = std::string(c.what) == "no such device" ? "nothing" : "probe";
    const ToolRun run = runTool({"capture", query, "2", "512"}, writeSystemFile(dir, "system.json", c.system));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
  }
}

// Whatever the device does with the frame size and the rate, the header
// reports what was read afterwards, 0 for what couldn't be read.
TEST(CaptureProcess, HeaderShowsWhatTheDeviceReports) {
  ScratchDir dir;
  const struct {
    const char *what;
    std::string device;  // members after id, uid and input
    std::string frames;  // the operand
    std::string header;
  } cases[] = {
      {"8 channels at 48000, 2 wanted, 512 granted", R"("nominalRate":48000.0)", "512", header("48000", 2, 8, "512")},
      {"size refused: the size it keeps",
       R"("nominalRate":48000,"bufferFrameSize":256,"bufferFrameSizeRange":[64,1024])", "2048",
       header("48000", 2, 8, "256")},
      {"set failing", R"("nominalRate":48000,"fail":{"set:fsiz":"nope"})", "128", header("48000", 2, 8, "512")},
      {"read-back failing", R"("nominalRate":48000,"fail":{"get:fsiz":"nope"})", "128", header("48000", 2, 8, "0")},
      {"rate read failing", R"("nominalRate":48000,"fail":{"get:nsrt":"nope"})", "128", header("0", 2, 8, "128")},
      {"no rate", R"("bufferFrameSize":64)", "128", header("0", 2, 8, "128")},
      {"44100", R"("nominalRate":44100.0)", "128", header("44100", 2, 8, "128")},
      {"fraction truncated", R"("nominalRate":44099.99)", "128", header("44099", 2, 8, "128")},
      {"negative fraction truncated", R"("nominalRate":-1.5)", "128", header("-1", 2, 8, "128")},
      {"infinite", R"("nominalRate":"inf")", "128", header("0", 2, 8, "128")},
      {"minus infinite", R"("nominalRate":"-inf")", "128", header("0", 2, 8, "128")},
      {"not a number", R"("nominalRate":"nan")", "128", header("0", 2, 8, "128")},
      {"beyond 64 bits", R"("nominalRate":1e300)", "128", header("0", 2, 8, "128")},
      {"largest below 2^63", R"("nominalRate":9223372036854774784.0)", "128",
       header("9223372036854774784", 2, 8, "128")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string system =
        R"({"devices":[{"id":40,"uid":"probe","input":[2,2,4],)" + c.device + R"(,"fail":{"createIOProc":"nope"}}]})";
    // Merge the two "fail" objects when the case brings its own.
    std::string text = system;
    if (const auto at = c.device.find("\"fail\":{"); at != std::string::npos) {
      const std::string rule = c.device.substr(at + 8, c.device.find('}', at) - at - 8);
      text = R"({"devices":[{"id":40,"uid":"probe","input":[2,2,4],)" + c.device.substr(0, at) +
             R"("fail":{"createIOProc":"nope",)" + rule + "}}]}";
    }
    const ToolRun run = runTool({"capture", "probe", "2", c.frames}, writeSystemFile(dir, "system.json", text));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.header + kCreateRefused);
    EXPECT_EQ(run.status, 1);
  }
}

// A device found by part of its name, as with every command that names one device.
TEST(CaptureProcess, FindsAnInputDeviceByPartOfItsName) {
  ScratchDir dir;
  const ToolRun run = runTool({"capture", "PROBE", "1"}, writeSystemFile(dir, "system.json", probeDevice("[8]")));
  EXPECT_EQ(run.err, header("48000", 1, 8, "64") + kCreateRefused);
  EXPECT_EQ(run.status, 1);
}

// A descriptor's file status flags, from /proc (octal).
long descriptorFlags(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);)
    if (line.rfind("flags:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
  return -1;
}

// Once running, each stop signal ends the process with status 0 and nothing
// more on standard error than the header line. Standard output stays as it
// came: blocking (its description may be shared with others).
TEST(CaptureProcess, StopSignalsEndWithStatusZero) {
  ScratchDir dir;
  const auto system =
      writeSystemFile(dir, "system.json", R"({"devices":[{"id":40,"uid":"probe","input":[8],"nominalRate":48000}]})");
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    RunningCapture running({"probe", "2", "512"}, system);
    // The handlers come first of all; the header line shows the process got there.
    ASSERT_TRUE(running.waitForHeader());
    ASSERT_TRUE(running.readAtLeast(2048));  // the device runs
    EXPECT_EQ(descriptorFlags(running.pid(), STDOUT_FILENO) & O_NONBLOCK, 0);
    EXPECT_EQ(running.stop(sig), 0);
    EXPECT_EQ(running.err, header("48000", 2, 8, "512"));
  }
}

// Without microphone permission macOS delivers silence and says nothing, as
// the README and the manual page tell the user: the capture runs as usual, its
// header and nothing else on standard error, zeros on standard output, and
// the stop signal ends it with status 0. The system file denies kq-audio (by
// its file name, as an entry without a slash names every executable of that
// name); allowed, the same capture reads the device's signal.
TEST(CaptureProcess, WithoutMicrophonePermissionTheStreamIsSilence) {
  ScratchDir dir;
  for (const bool denied : {true, false}) {
    SCOPED_TRACE(denied ? "denied" : "allowed");
    const auto system = writeSystemFile(
        dir, "system.json",
        std::string(R"({"microphoneDenied": )") + (denied ? R"(["kq-audio"])" : "[]") +
            R"(, "devices":[{"id":40,"uid":"mic","input":[2],"nominalRate":48000,"signal":{"constant":[0.25,-0.5]}}]})");
    RunningCapture running({"mic", "2", "512"}, system);
    ASSERT_TRUE(running.waitForHeader());
    ASSERT_TRUE(running.readAtLeast(8192));
    EXPECT_EQ(running.stop(SIGTERM), 0);
    EXPECT_EQ(running.err, header("48000", 2, 2, "512"));
    const size_t zeros = static_cast<size_t>(std::count(running.out.begin(), running.out.end(), '\0'));
    if (denied)
      EXPECT_EQ(zeros, running.out.size());
    else
      EXPECT_LT(zeros, running.out.size() / 2);
  }
}

}  // namespace
