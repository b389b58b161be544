// clients: who uses a device, on systems with and without process objects.
#include "tool_process.h"

namespace {

// Device 50 is running; 51 is not. osVersion is filled in per case.
std::string systemText(const std::string &osVersion) {
  // Builds the system file, splicing osVersion right after the opening brace, so a non-empty
  // osVersion must end with a comma. Process 209 fails its device read ("pdv#") and 210 fails its
  // PID, running, bundle ID and path reads. 202 uses only device 51; 204 uses both devices.
  return R"({)" + osVersion + R"("devices":[
      {"id":50,"uid":"dac","name":"Desk DAC","output":[2],"input":[2],"running":true},
      {"id":51,"uid":"idle","name":"Idle Output","output":[2]}],
    "processes":[
      {"id":200,"pid":501,"bundleID":"com.example.MusicMaker","outputDevices":[50],"runningOutput":true,
       "path":"/Applications/Music Maker.app/Contents/MacOS/Music Maker"},
      {"id":201,"pid":502,"bundleID":"org.example.recorder","inputDevices":[50],"runningInput":true,
       "path":"/usr/local/bin/recorder"},
      {"id":202,"pid":503,"bundleID":"com.example.elsewhere","outputDevices":[51],"runningOutput":true,
       "path":"/usr/bin/elsewhere"},
      {"id":203,"pid":504,"bundleID":"com.example.Inner","outputDevices":[50],"inputDevices":[50],
       "path":"/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/Inner"},
      {"id":204,"pid":505,"bundleID":"com.example.Player","outputDevices":[51,50]},
      {"id":205,"pid":506,"bundleID":"Loner","outputDevices":[50]},
      {"id":206,"pid":507,"bundleID":"","outputDevices":[50]},
      {"id":207,"pid":508,"outputDevices":[50]},
      {"id":208,"pid":509,"bundleID":"com.ex\"a\\mple.Q","outputDevices":[50],"path":"/opt/say \"hi\"\\x"},
      {"id":209,"pid":510,"bundleID":"com.example.broken","outputDevices":[50],"path":"/bin/broken",
       "fail":{"pdv#":"what"}},
      {"id":210,"pid":-7,"bundleID":"com.example.failing","outputDevices":[50],"runningOutput":true,
       "path":"/bin/failing","fail":{"ppid":"what","piro":"what","pbid":"who?","proc_pidpath":1}}
    ]})";
}

// Builds one expected client object with its keys in the tool's order. pid is taken as text so "0"
// can be passed. bundle and name go in unchanged, so callers must pass text that is already
// JSON-escaped.
std::string entry(const std::string &pid, const std::string &bundle, const std::string &name, bool output, bool input,
                  bool outputRunning, bool inputRunning) {
  // Spells a bool as a JSON literal.
  auto word = [](bool b) { return b ? std::string("true") : std::string("false"); };
  return "{\"pid\":" + pid + ",\"bundle\":\"" + bundle + "\",\"name\":\"" + name + "\",\"output\":" + word(output) +
         ",\"input\":" + word(input) + ",\"outputRunning\":" + word(outputRunning) +
         ",\"inputRunning\":" + word(inputRunning) + "}";
}

// The expected clients of device 50, in process-list order. 202 is absent because it uses only 51,
// and 209 because its device list is unreadable. 203 is named "Outer", the outermost .app in its
// path. 204 and 205 have no path and take their names from the bundle ID after its last dot. 208's
// texts are escaped twice, once for C++ and once for JSON.
const std::string kDacClients =
    entry("501", "com.example.MusicMaker", "Music Maker", true, false, true, false) + "," +
    entry("502", "org.example.recorder", "recorder", false, true, false, true) + "," +
    entry("504", "com.example.Inner", "Outer", true, true, false, false) + "," +
    entry("505", "com.example.Player", "Player", true, false, false, false) + "," +
    entry("506", "Loner", "Loner", true, false, false, false) + "," + entry("507", "", "", true, false, false, false) +
    "," + entry("508", "", "", true, false, false, false) + "," +
    entry("509", "com.ex\\\"a\\\\mple.Q", "say \\\"hi\\\"\\\\x", true, false, false, false) + "," +
    // Every read failing: zeros, empty texts, and no path.
    entry("0", "", "", true, false, false, false);

// Each case writes a fresh system file and compares the whole of stdout with the exit status 0.
TEST(Clients, ListsTheProcessesThatUseTheDevice) {
  // "14.10" counting as supported while "14.1.2" does not shows that version components are
  // compared as numbers, not as text.
  const struct {
    std::string osVersion;  // the member as written into the system file
    // A UID or a full device name.
    std::string device;
    // The exact stdout, trailing newline included.
    std::string out;
  } cases[] = {
      {R"("osVersion":"14.2",)", "dac",
       "{\"ok\":true,\"running\":true,\"supported\":true,\"clients\":[" + kDacClients + "]}\n"},
      {R"("osVersion":"15.1.1",)", "Desk DAC",
       "{\"ok\":true,\"running\":true,\"supported\":true,\"clients\":[" + kDacClients + "]}\n"},
      {R"("osVersion":"14.10",)", "idle",
       "{\"ok\":true,\"running\":false,\"supported\":true,\"clients\":[" +
           entry("503", "com.example.elsewhere", "elsewhere", true, false, true, false) + "," +
           entry("505", "com.example.Player", "Player", true, false, false, false) + "]}\n"},
      // Before 14.2 there are no process objects; "running" is still reported.
      {R"("osVersion":"14.1.2",)", "dac", "{\"ok\":true,\"running\":true,\"supported\":false,\"clients\":[]}\n"},
      {R"("osVersion":"13.6.1",)", "dac", "{\"ok\":true,\"running\":true,\"supported\":false,\"clients\":[]}\n"},
      {R"("osVersion":"13.6.1",)", "idle", "{\"ok\":true,\"running\":false,\"supported\":false,\"clients\":[]}\n"},
      // A version that can't be read counts as too old.
      {"", "dac", "{\"ok\":true,\"running\":true,\"supported\":false,\"clients\":[]}\n"},
      {R"("osVersion":"14.2","fail":{"osVersion":1},)", "dac",
       "{\"ok\":true,\"running\":true,\"supported\":false,\"clients\":[]}\n"},
      {R"("osVersion":"unknown",)", "dac", "{\"ok\":true,\"running\":true,\"supported\":false,\"clients\":[]}\n"},
      // An unreadable process list is an empty one, still supported.
      {R"("osVersion":"14.2.0","fail":{"size:prs#":"what"},)", "dac",
       "{\"ok\":true,\"running\":true,\"supported\":true,\"clients\":[]}\n"},
  };
  for (const auto &c : cases) {
    // Labels a failure with the case's version member and device.
    SCOPED_TRACE(c.osVersion + " " + c.device);
    // A scratch directory per case, so no case reads another's system file.
    ScratchDir dir;
    // The trailing "ignored" argument checks that extra arguments do not change the answer.
    expectAnswer(
        runTool({"clients", c.device, "ignored"}, writeSystemFile(dir, "system.json", systemText(c.osVersion))), c.out,
        0);
  }
}

// A device that no text names gives the "device not found" answer with exit status 1.
TEST(Clients, UnknownDeviceIsNotFound) {
  ScratchDir dir;
  // One system file serves every lookup, since none of them writes.
  const auto system = writeSystemFile(dir, "system.json", systemText(R"("osVersion":"14.2",)"));
  // Parts of names match input devices only; "Idle" names an output-only device.
  for (const std::string device : {"nothing", "Idle", ""}) {
    SCOPED_TRACE(device);
    // The empty text is checked as well, and it matches no device either.
    expectAnswer(runTool({"clients", device}, system), "{\"ok\":false,\"error\":\"device not found\"}\n", 1);
  }
}

// The device says it is running, but its "gone" read fails, so running is reported false. Version
// 13.0 gives supported false and no clients.
TEST(Clients, UnreadableRunningStateIsFalse) {
  ScratchDir dir;
  const auto system = writeSystemFile(
      dir, "system.json",
      R"({"osVersion":"13.0","devices":[{"id":50,"uid":"dac","running":true,"fail":{"gone":"what"}}]})");
  expectAnswer(runTool({"clients", "dac"}, system),
               "{\"ok\":true,\"running\":false,\"supported\":false,\"clients\":[]}\n", 0);
}

}  // namespace
