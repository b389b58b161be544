// Hostile system files and plug-in bundles, tried through the tool as a user
// would: each gets its one line on standard error and a prompt end, never a
// hang, unbounded memory or a load of code from outside a bundle.
#include "devices/InputFiles.h"
#include "server_test_support.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace servertest {
namespace {

namespace fs = std::filesystem;
using audiotest::readFile;
using audiotest::writeFile;

struct ToolResult {
  int status = -1;
  std::string out, err;
};

// kq-audio against `systemFile`, killed after 20 s so that a hang fails the
// test instead of blocking it (status 137 then); standard output is cut at
// `most` bytes. `shell`: commands of the shell that runs it, before it.
ToolResult tool(const fs::path &dir, const fs::path &systemFile, const std::string &arguments, size_t most = 65536,
                const std::string &shell = "") {
  const fs::path err = dir / "stderr.txt", status = dir / "status.txt";
  const std::string command = "(" + shell + "SIMAUDIO_SYSTEM_FILE='" + systemFile.string() + "' timeout -s KILL 20 '" +
                              std::string(KQ_AUDIO_PATH) + "' " + arguments + " 2>'" + err.string() + "'; echo $? >'" +
                              status.string() + "') | head -c " + std::to_string(most);
  ToolResult run;
  FILE *p = ::popen(command.c_str(), "r");
  if (!p) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) run.out.append(buffer, n);
  ::pclose(p);
  run.status = std::atoi(readFile(status).c_str());
  run.err = readFile(err);
  return run;
}

using Hostile = audiotest::SystemFileTest;

// A copy of the built driver bundle, with its Info.plist edited by `edit`.
void copyDriver(const fs::path &to, const std::function<void(std::string &)> &edit = {}) {
  fs::copy(RINGFOLD_PLUGIN_FOLDER "/RingfoldAudio8.driver", to, fs::copy_options::recursive);
  std::string info = readFile(to / "Contents/Info.plist");
  if (edit) edit(info);
  writeFile(to / "Contents/Info.plist", info);
}

void replace(std::string &text, const std::string &from, const std::string &to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// Beside one good copy of the driver: a second copy with the same identifier, a
// factory named "exit", an executable named outside the bundle, and an
// Info.plist nested 200,000 levels deep. Each is skipped with one line; the
// good copy is the one device.
TEST_F(Hostile, BundlesThatWouldEscapeAreSkippedWithOneLineEach) {
  const fs::path folder = dir / "HAL";
  fs::create_directories(folder);
  copyDriver(folder / "A.driver");
  copyDriver(folder / "B.driver");
  copyDriver(folder / "C.driver", [](std::string &info) {
    replace(info, "Ringfold_Create", "exit");
    replace(info, "com.kovrane.ringfold.8ch", "com.example.exit");
  });
  copyDriver(folder / "D.driver", [](std::string &info) {
    replace(info, "<string>RingfoldAudio8</string>",
            "<string>../../../A.driver/Contents/MacOS/RingfoldAudio8</string>");
    replace(info, "com.kovrane.ringfold.8ch", "com.example.escape");
  });
  // The same executable under another identifier: its device would have the first one's UID.
  copyDriver(folder / "F.driver",
             [](std::string &info) { replace(info, "com.kovrane.ringfold.8ch", "com.example.copy"); });
  copyDriver(folder / "E.driver", [](std::string &info) {
    replace(info, "<dict>", "<dict><key>deep</key>" + std::string(200000 * 7, ' '));
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<array>";
    for (int i = 0; i < 200000; ++i) deep += "</array>";
    replace(info, std::string(200000 * 7, ' '), deep);
  });
  writeFile(file, R"({"devices": [], "plugInFolder": "HAL"})");

  const ToolResult run = tool(dir, file, "list");
  EXPECT_EQ(run.status, 0) << run.err;
  const Json devices = Json::parse(run.out);
  ASSERT_EQ(devices.size(), 1u) << run.out;
  EXPECT_EQ(devices[0]["uid"], kLoopbackUID);
  const std::string at = "simaudio: plug-in " + folder.string();
  EXPECT_EQ(
      run.err,
      at + "/B.driver: skipped: a bundle with the identifier com.kovrane.ringfold.8ch is loaded\n" + at +
          "/C.driver: no function exit\n" + at + "/D.driver: cannot load " + folder.string() +
          "/D.driver/Contents/MacOS/../../../A.driver/Contents/MacOS/RingfoldAudio8: the executable is outside the "
          "bundle's Contents/MacOS\n" +
          at + "/E.driver: not a bundle\n" +
          "simaudio: plug-in com.example.copy: its device com.kovrane.ringfold.8ch is not published: plug-in "
          "com.kovrane.ringfold.8ch publishes a device with that UID\n");
}

// FIFOs (with no writer: an open for reading would wait for one) and files
// without an end, wherever the system file names a file: refused at once.
TEST_F(Hostile, FilesThatWouldBlockOrNeverEndAreRefused) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Sparse: one byte past the limit costs no disk; so do two files of 200 MB.
  for (const auto &[name, size] : {std::pair<const char *, uint64_t>{"big.f32", simaudio::kMaxSampleFileBytes + 1},
                                   {"a200.f32", 200ull << 20},
                                   {"b200.f32", 200ull << 20}}) {
    { std::ofstream sparse(dir / name, std::ios::binary); }
    ASSERT_EQ(::truncate((dir / name).c_str(), static_cast<off_t>(size)), 0);
  }

  struct Row {
    const char *label;
    std::string system;   // the system file's text; empty: the system file is `systemFile`
    fs::path systemFile;  // when `system` is empty
    std::string problem;  // the line on standard error, after "simaudio: <system file>: "
  };
  const std::string big = "big.f32 is larger than " + simaudio::sizeText(simaudio::kMaxSampleFileBytes);
  const Row rows[] = {
      {"system file FIFO", "", dir / "fifo", "not a regular file"},
      {"system file /dev/zero", "", "/dev/zero", "not a regular file"},
      {"signal FIFO",
       R"({"devices": [{"id": 5, "input": [1], "signal": {"file": "fifo"}}]})",
       {},
       "devices[0].signal.file: " + (dir / "fifo").string() + " is not a regular file"},
      {"player FIFO",
       R"({"devices": [], "players": [{"device": "x", "signal": {"file": "fifo"}}]})",
       {},
       "players[0].signal.file: " + (dir / "fifo").string() + " is not a regular file"},
      {"sparse sample file",
       R"({"devices": [{"id": 5, "input": [1], "signal": {"file": "big.f32"}}]})",
       {},
       "devices[0].signal.file: " + (dir / "").string() + big},
      // The limit holds for the sample files together; a file named again is read once and counts once.
      {"two files of 200 MB",
       R"({"devices": [{"id": 5, "uid": "x", "input": [1], "signal": {"file": "a200.f32"}}],
           "players": [{"device": "x", "signal": {"file": "b200.f32"}}]})",
       {},
       "players[0].signal.file: " + (dir / "b200.f32").string() +
           " is larger than 256 MB with the sample files named "
           "before it"},
  };
  std::string sixPlayers =
      R"({"devices": [{"id": 5, "uid": "x", "input": [1], "signal": {"file": "a200.f32"}}], "players": [)";
  for (int i = 0; i < 6; ++i)
    sixPlayers += std::string(i ? ", " : "") + R"({"device": "x", "signal": {"file": "./a200.f32"}})";
  writeFile(file, sixPlayers + "]}");
  const ToolResult once = tool(dir, file, "list");
  EXPECT_EQ(once.status, 0) << once.err;
  for (const Row &row : rows) {
    const fs::path systemFile = row.system.empty() ? row.systemFile : file;
    if (!row.system.empty()) writeFile(file, row.system);
    const ToolResult run = tool(dir, systemFile, "list");
    EXPECT_EQ(run.status, 70) << row.label;
    EXPECT_EQ(run.err, "simaudio: " + systemFile.string() + ": " + row.problem + "\n") << row.label;
  }
}

// A recording target that is a FIFO: the device runs without recording, and
// says so once.
TEST_F(Hostile, ARecordingIntoAFIFOIsRefusedAndTheDeviceRuns) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  writeFile(file, R"({"clock": "simulated", "devices": [{"id": 5, "uid": "mic", "name": "Mic", "input": [1],
      "output": [2], "nominalRate": 48000, "rates": [48000], "record": "fifo", "signal": {"constant": 0.5}}]})");
  const ToolResult run = tool(dir, file, "capture mic 1 64");
  EXPECT_GE(run.out.size(), 4096u);  // capture ran until the pipe closed
  EXPECT_NE(run.err.find("simaudio: " + (dir / "fifo").string() + ": cannot write: No such device or address\n"),
            std::string::npos)
      << run.err;
}

// No object ID left above the file's: the hosted device (and its streams)
// would wrap onto 0, 1 and 2. It is left out with its line; the rest runs.
TEST_F(Hostile, AHostedDeviceWithoutRoomForItsIDsIsLeftOut) {
  const std::string folder = RINGFOLD_PLUGIN_FOLDER;
  const struct {
    const char *devices;
  } rows[] = {
      {R"([{"id": 4294967295, "uid": "top"}])"},                          // none left: the device and 2 streams
      {R"([{"id": 4294967293, "uid": "top"}])"},                          // 2 left: 3 needed
      {R"([{"id": 4294967294, "plugIn": "com.kovrane.ringfold.8ch"}])"},  // named: 1 left, 2 streams
  };
  for (const auto &row : rows) {
    writeFile(file, std::string(R"({"plugInFolder": ")") + folder + R"(", "devices": )" + row.devices + "}");
    const ToolResult run = tool(dir, file, "list");
    EXPECT_EQ(run.status, 0) << row.devices;
    EXPECT_EQ(run.out.find(kLoopbackUID), std::string::npos) << run.out;
    EXPECT_EQ(run.err,
              "simaudio: plug-in com.kovrane.ringfold.8ch: no object ID is left for its device "
              "com.kovrane.ringfold.8ch (they would pass 4294967295)\n")
        << row.devices;
  }
  // One ID short of the edge: the device and its two streams take the last three.
  writeFile(file, std::string(R"({"plugInFolder": ")") + folder + R"(", "devices": [{"id": 4294967292}]})");
  const ToolResult fits = tool(dir, file, "rate 'Ringfold Audio 8ch'");
  EXPECT_EQ(fits.out, "{\"ok\":true,\"rate\":48000}\n") << fits.err;
}

// A file-size limit below the system file (ulimit -f: 512-byte blocks): a
// rate set fails with one line and the file as it was, and the command
// answers, instead of being ended by SIGXFSZ.
TEST_F(Hostile, AFileSizeLimitFailsARateSetWithOneLine) {
  writeFile(file, R"({"note": ")" + std::string(1000, 'x') + R"(", "devices": [{"id": 5, "uid": "mic", "input": [2],
      "nominalRate": 48000, "rates": [44100, 48000]}]})");
  const std::string before = readFile(file);
  const ToolResult set = tool(dir, file, "rate mic 44100", 65536, "ulimit -f 1; ");
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.out, "{\"ok\":false,\"error\":\"set rate failed (2003329396)\"}\n");  // 'what'
  EXPECT_EQ(set.err, "simaudio: " + file.string() + ": cannot write: File too large; it is left as it was\n");
  EXPECT_EQ(readFile(file), before);
}

// A rate set answers ok only with a rate the file can hold and a device can
// run; whatever it answers, every later run can load the file.
TEST_F(Hostile, RateSetsNeverLeaveAFileLaterRunsRefuse) {
  writeFile(file, R"({"devices": [
      {"id": 5, "uid": "mic", "input": [2], "nominalRate": 48000, "rates": [48000, "inf", "nan", 1e-300, 1e300, 1e7]},
      {"id": 6, "uid": "odd", "input": [2], "nominalRate": "nan", "rates": ["nan", 1e-300]}]})");
  for (const char *rate : {"inf", "nan", "1e-300", "1e300"}) {
    const ToolResult set = tool(dir, file, std::string("rate mic ") + rate);
    EXPECT_EQ(set.status, 1) << rate;
    EXPECT_EQ(set.out, "{\"ok\":false,\"error\":\"set rate failed (1852797029)\"}\n") << rate;  // 'nope'
  }
  // The edge of what runs is a rate like any other.
  EXPECT_EQ(tool(dir, file, "rate mic 10000000").out, "{\"ok\":true,\"rate\":10000000}\n");
  // An aggregate over a device whose rate is no number takes the default rate.
  const ToolResult made = tool(dir, file, "aggregate Odd odd");
  EXPECT_EQ(made.status, 0) << made.err;
  const ToolResult listed = tool(dir, file, "rate Odd");
  EXPECT_EQ(listed.out, "{\"ok\":true,\"rate\":48000}\n") << listed.err;
  EXPECT_NE(simaudio::loadSystemFile(file).system, nullptr);
}

// Devices whose IO could not run: buffers no process can allocate, a rate no
// clock can keep. Their IO does not start (with one line for the buffers);
// the process goes on.
TEST_F(Hostile, IOThatCannotRunIsRefusedAtTheStart) {
  writeFile(file, R"({"clock": "simulated", "devices": [
      {"id": 5, "uid": "wide", "input": [4000000000]},
      {"id": 6, "uid": "long", "input": [2], "bufferFrameSizeRange": [15, 2000000000]},
      {"id": 7, "uid": "tiny", "input": [2], "nominalRate": 1e-300},
      {"id": 8, "uid": "edge", "input": [2], "bufferFrameSizeRange": [15, 8388608], "nominalRate": 48000}]})");
  const struct {
    const char *device;
    const char *err;  // after the header line
  } rows[] = {
      {"wide",
       "simaudio: device 5: 4000000000 input channels of up to 4096 frames need 65536000000000 bytes a "
       "buffer, more than 64 MB: IO not started\n{\"error\":\"AudioDeviceStart failed\"}\n"},
      {"long",
       "simaudio: device 6: 2 input channels of up to 2000000000 frames need 16000000000 bytes a buffer, "
       "more than 64 MB: IO not started\n{\"error\":\"AudioDeviceStart failed\"}\n"},
      {"tiny", "{\"error\":\"AudioDeviceStart failed\"}\n"},
  };
  for (const auto &row : rows) {
    const ToolResult run = tool(dir, file, std::string("capture ") + row.device + " 1 64");
    EXPECT_EQ(run.status, 1) << row.device;
    const size_t header = run.err.find('\n');
    ASSERT_NE(header, std::string::npos) << row.device;
    EXPECT_EQ(run.err.substr(header + 1), row.err) << row.device;
  }
  // The edge runs: 64 MB of buffer.
  const ToolResult edge = tool(dir, file, "capture edge 1 64", 4096);
  EXPECT_EQ(edge.out.size(), 4096u) << edge.err;
}

// Sizes that come from the file are checked before anything of that size is
// made, for a device and every member of an aggregate, at load and at
// creation; a run ends promptly with its one line (or none), whatever the
// file says.
TEST_F(Hostile, SizesFromTheFileAreCheckedBeforeAnythingIsMade) {
  const std::string wideRecorder = R"({"id": 5, "uid": "w", "output": [4000000000], "record": "out.f32"})";
  const std::string manyInputs =
      R"({"id": 5, "uid": "m", "input": [4096], "output": [2], "nominalRate": 48000, "rates": [48000]})";
  const struct {
    const char *label;
    std::string devices;  // the system file's "devices"
    const char *command;
    int status;
    std::string line;  // the one "simaudio: " line on standard error; empty: none
  } rows[] = {
      // A recording's scratch is no larger than the device's output buffers, made only when they fit.
      {"recorder with 4e9 output channels", "[" + wideRecorder + "]", "list", 0, ""},
      // No route entry per member channel: at load (side by side and stacked) and at creation.
      {"aggregate over 4e9 channels",
       "[" + wideRecorder + R"(, {"id": 9, "uid": "A", "composition": {"uid": "A", "name": "A",
           "subdevices": [{"uid": "w"}]}}])",
       "list", 0, ""},
      {"stacked aggregate over 4e9 channels",
       "[" + wideRecorder + R"(, {"id": 9, "uid": "S", "composition": {"uid": "S", "name": "S", "stacked": 1,
           "subdevices": [{"uid": "w"}]}}])",
       "list", 0, ""},
      {"aggregate created over 4e9 channels", "[" + wideRecorder + "]", "aggregate X w", 0, ""},
      {"members passing 2^32 channels together",
       R"([{"id": 5, "uid": "w", "output": [3000000000]}, {"id": 6, "uid": "v", "output": [3000000000]}])",
       "aggregate X w v", 1, "simaudio: aggregate \"X\": its members' channels together pass 4294967295: not created"},
      // A member's buffers are the aggregate's frames times the member's channels.
      {"member with 4096 inputs",
       "[" + manyInputs + R"(, {"id": 9, "uid": "Agg", "input": [1], "bufferFrameSizeRange": [15, 16777216],
           "composition": {"uid": "Agg", "name": "Agg", "subdevices": [{"uid": "m"}]}}])",
       "capture Agg 1 64", 1,
       "simaudio: device 9: its member 5's 4096 input channels of up to 16777216 frames need 274877906944 bytes "
       "a buffer, more than 64 MB: IO not started"},
      // 2^31 channels of 2^31 frames of 4 bytes: 2^64 bytes, which 64 bits wrap to 0.
      {"buffer of 2^64 bytes",
       R"([{"id": 5, "uid": "h", "input": [2147483648], "bufferFrameSizeRange": [15, 2147483648]}])", "capture h 1 64",
       1,
       "simaudio: device 5: 2147483648 input channels of up to 2147483648 frames need 18446744073709551616 bytes a "
       "buffer, more than 64 MB: IO not started"},
      // A cycle of 0 frames would never end: refused at load.
      {"zero-frame buffers",
       R"([{"id": 5, "uid": "z", "input": [2], "bufferFrameSize": 0, "bufferFrameSizeRange": [0, 0]}])",
       "capture z 2 64", 70,
       "simaudio: " + file.string() +
           ": devices[0].bufferFrameSize: expected a whole number of frames from 1 to 4294967295"},
      {"zero-frame range", R"([{"id": 5, "uid": "z", "input": [2], "bufferFrameSizeRange": [0, 4096]}])", "list", 70,
       "simaudio: " + file.string() +
           ": devices[0].bufferFrameSizeRange[0]: expected a whole number of frames from 1 to 4294967295"},
  };
  for (const auto &row : rows) {
    writeFile(file, R"({"clock": "simulated", "devices": )" + row.devices + "}");
    const ToolResult run = tool(dir, file, row.command, 4096);
    EXPECT_EQ(run.status, row.status) << row.label << "\n" << run.err;
    std::string lines;  // the simulator's lines, without the tool's own
    for (size_t at = run.err.find("simaudio: "); at != std::string::npos; at = run.err.find("simaudio: ", at + 1))
      lines += run.err.substr(at, run.err.find('\n', at) - at) + "\n";
    EXPECT_EQ(lines, row.line.empty() ? "" : row.line + "\n") << row.label;
  }
}

// The lock file beside the system file, whatever it has become: never
// followed to another file, its content taken only when it is an ID, one of
// another user's used to lock only; every failure has its line, the
// aggregate's too.
TEST_F(Hostile, TheLockFileCantBeTurnedAgainstItsOwner) {
  const fs::path lock = file.string() + ".lock", victim = dir / "victim.txt";
  const std::string system = std::string(R"({"plugInFolder": ")") + RINGFOLD_PLUGIN_FOLDER + R"(", "devices": [
      {"id": 5, "uid": "mic", "name": "Mic", "input": [2], "nominalRate": 48000, "rates": [44100, 48000]}]})";
  const std::string at = "simaudio: " + lock.string() + ": ";
  const struct {
    const char *label;
    std::function<void()> make;  // makes the lock file
    const char *command;
    int status;
    std::string err;
    std::string lockAfter;  // the lock file's content afterwards; "-": not a regular file to read
  } rows[] = {
      {"highest ID", [&] { writeFile(lock, "4294967295"); }, "aggregate X mic", 0,
       at + "the ID 4294967295 it keeps leaves no room above it: not used\n", "11"},
      {"no room for the hosted device", [&] { writeFile(lock, "4294967291"); }, "aggregate X mic", 0,
       at + "the ID 4294967291 it keeps leaves no room above it: not used\n", "11"},
      {"no ID", [&] { writeFile(lock, "12 and more"); }, "aggregate X mic", 0,
       at + "holds no object ID (digits up to 4294967295): ignored\n", "11"},
      {"kept ID", [&] { writeFile(lock, "40\n"); }, "aggregate X mic", 0, "", "42"},
      {"symbolic link", [&] { fs::create_symlink(victim, lock); }, "rate mic 44100", 1,
       "simaudio: " + file.string() + ": the lock file " + lock.string() +
           " is a symbolic link, which is not followed\n",
       "-"},
      {"symbolic link, aggregate", [&] { fs::create_symlink(victim, lock); }, "aggregate X mic", 1,
       "simaudio: " + file.string() + ": the lock file " + lock.string() +
           " is a symbolic link, which is not followed\n",
       "-"},
      {"hard link", [&] { fs::create_hard_link(victim, lock); }, "rate mic 44100", 1,
       "simaudio: " + file.string() + ": the lock file " + lock.string() +
           " has other names (hard links) and is not used\n",
       "-"},
      {"directory", [&] { fs::create_directory(lock); }, "aggregate X mic", 1,
       "simaudio: " + file.string() + ": cannot create the lock file: Is a directory\n", "-"},
  };
  for (const auto &row : rows) {
    fs::remove_all(lock);
    writeFile(victim, "the user's own");
    writeFile(file, system);
    row.make();
    const ToolResult run = tool(dir, file, row.command);
    EXPECT_EQ(run.status, row.status) << row.label << "\n" << run.out;
    EXPECT_EQ(run.err, row.err) << row.label;
    EXPECT_EQ(readFile(victim), "the user's own") << row.label;
    if (row.lockAfter != "-") EXPECT_EQ(readFile(lock), row.lockAfter) << row.label;
    // The file loads afterwards, with the driver's device: the aggregate left it room.
    const ToolResult list = tool(dir, file, "list");
    EXPECT_EQ(list.status, 0) << row.label;
    EXPECT_NE(list.out.find(kLoopbackUID), std::string::npos) << row.label << "\n" << list.err;
  }
  // One of another user's, made first in a shared folder: used to lock, its content neither trusted nor written.
  if (::geteuid() == 0) {
    fs::remove_all(lock);
    writeFile(file, system);
    writeFile(lock, "4294967200");
    // Root in a user namespace that maps no other user (as under qemu-user's
    // private binfmt registration) can't give a file away.
    if (::chown(lock.c_str(), 65534, 65534) != 0)
      GTEST_SKIP() << "the lock file of another user: chown to 65534 refused here (" << std::strerror(errno) << ")";
    const ToolResult run = tool(dir, file, "aggregate X mic");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, at + "belongs to another user: used to lock only, no aggregate ID is kept in it\n");
    EXPECT_EQ(readFile(lock), "4294967200");
  }
}

// Relative paths of a system file reached through a symbolic link are
// relative to the file the link leads to, which is also the file a rewrite
// replaces: the link stays a link and the next run reads what this one did.
TEST_F(Hostile, RelativePathsFollowTheLinkToTheFile) {
  fs::create_directories(dir / "real");
  writeFile(dir / "real/ramp.f32", std::string(64, '\0'));
  writeFile(dir / "real/system.json", R"({"devices": [{"id": 5, "uid": "mic", "input": [1], "nominalRate": 48000,
      "rates": [44100, 48000], "signal": {"file": "ramp.f32"}}]})");
  fs::create_symlink("real/system.json", file);
  for (const char *command : {"list", "rate mic 44100", "list"}) {
    const ToolResult run = tool(dir, file, command);
    EXPECT_EQ(run.status, 0) << command << "\n" << run.err;
    EXPECT_EQ(run.err, "") << command;
  }
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_NE(readFile(dir / "real/system.json").find("44100.0"), std::string::npos);
}

// Frames far beyond a sample file are silence: the index of frame 2^63 in
// a two-channel file would wrap onto the file's first samples.
TEST(HostileSignal, FramesPastTheSamplesAreSilenceAtAnyFrame) {
  simaudio::Signal signal;
  signal.kind = simaudio::Signal::Kind::Samples;
  signal.fileChannels = 2;
  signal.samples = std::make_shared<std::vector<Float32>>(std::vector<Float32>{0.5f, -0.5f, 0.25f, -0.25f, 0.125f});
  const struct {
    UInt64 frame;
    UInt32 channel;
    Float32 value;
  } rows[] = {{0, 0, 0.5f},       {1, 1, -0.25f},           {2, 0, 0.125f}, {2, 1, 0.0f}, {3, 0, 0.0f},
              {1ull << 63, 0, 0}, {(1ull << 63) + 1, 1, 0}, {~0ull, 0, 0},  {0, 2, 0.0f}};
  for (const auto &row : rows)
    EXPECT_EQ(signal.at(row.frame, row.channel, 48000), row.value) << row.frame << " " << row.channel;
}

// A file without a plug-in folder, loaded first in a process, leaves the next
// file's folder to load (each folder loads once per process). In a fresh
// process: other tests of this one have loaded the folder already.
TEST_F(Hostile, AFileWithoutAPlugInFolderLeavesTheNextOnesFolderToLoad) {
  EXPECT_EXIT(
      {
        use(R"({"devices": [{"id": 5, "uid": "mic", "input": [1]}]})");
        const bool before = deviceWithUID(kLoopbackUID) != 0;
        use(std::string(R"({"devices": [], "plugInFolder": ")") + RINGFOLD_PLUGIN_FOLDER + "\"}");
        const bool after = deviceWithUID(kLoopbackUID) != 0;
        std::exit(!before && after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace servertest
