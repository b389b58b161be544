// The simulated audio server as a process: started on demand by the first
// program, one per system file however many programs race to start it,
// replacing a stale socket, ending when idle or told to, and a service
// restart ('srst') for its programs when it is killed. Its protocol answers
// hostile messages with an error and goes on serving everyone else.
//
// This executable is itself a client (its API calls go to the server of
// the suite's system file); the programs it runs are kq-audio and
// simaudio-server. Every wait is on an event (a process's end, a listener's
// call), bounded.
#include "client/Client.h"
#include "protocol/Protocol.h"
#include "server/Server.h"

#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>
#include <libproc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using simaudio::protocol::Frame;
using simaudio::protocol::Message;
using simaudio::protocol::Reader;
using simaudio::protocol::Writer;

// The system file every test loads: device 40 ("dac", with two rates, 44100 and 48000) and device
// 41 ("mic"). Tests count on exactly these two, as in the device list {40, 41}, the name "Desk
// DAC", a rate set to 48000 and a base of 2 devices on disk.
constexpr const char kSystem[] = R"({
  "devices": [
    {"id": 40, "uid": "dac", "name": "Desk DAC", "input": [2], "output": [2],
     "nominalRate": 44100.0, "rates": [44100, 48000]},
    {"id": 41, "uid": "mic", "name": "Mic", "input": [1]}
  ]
})";

// A private temporary directory, mode 0700, removed with everything in it when the object is
// destroyed; each fixture gets its own.
struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer,
    // hence a local string and its data().
    std::string t = (fs::temp_directory_path() / "simaudio-server-test-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    ::chmod(dir.c_str(), 0700);
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code e;
    fs::remove_all(dir, e);
  }
  // Writes `text` to `name` inside the directory and returns the full path; the ofstream is a
  // temporary, closed and flushed at the end of its statement, so the file is whole before the
  // path is used.
  std::string write(const std::string &name, const std::string &text) const {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
};

// Result of run(): the exit code, or 128 plus the signal number when killed; -1 only before it is
// set.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads a whole file into a string; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program to its end (60 seconds at most) with `env` added to ours.
Outcome run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
  // The process ID plus a counter keep the output file names of every run apart, both within this
  // process and from other copies of the suite running at once.
  static int counter = 0;
  const fs::path out =
      fs::temp_directory_path() / ("simaudio-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // The child sets its environment and redirects its output before exec, so nothing changes in the
  // test process itself.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // putenv keeps pointers to these strings rather than copies; they live in the child's copy of
    // `env` until exec copies the environment.
    for (const auto &e : env) ::putenv(const_cast<char *>(e.c_str()));
    // Output goes to files rather than pipes: the parent reads only after waitpid, so nothing has
    // to drain the child's output while it runs.
    const int o = ::open((out.string() + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open((out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Every program runs under `timeout 60`, so one that hangs is ended and the test fails instead
    // of stalling.
    std::vector<std::string> all = {"timeout", "60"};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into `all`, which outlives the exec call; execvp needs the final null pointer.
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("timeout", argv.data());
    ::_exit(127);
  }
  Outcome r;
  int status = 0;
  // waitpid is repeated only when a signal interrupted it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // For example, a program ended by SIGKILL (signal 9) gives 137, and one that exits with 70 gives
  // 70.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Both files are read after the process has ended, then removed.
  r.out = slurp(out.string() + ".out");
  r.err = slurp(out.string() + ".err");
  fs::remove(out.string() + ".out");
  fs::remove(out.string() + ".err");
  return r;
}

// Waits until process `pid` (not our child) has ended; false after `seconds`.
bool waitGone(pid_t pid, int seconds) {
  // pidfd_open lets us wait on a process that is not our child, where waitpid cannot; ESRCH means
  // it has already ended, which counts as gone.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  // A pidfd becomes readable when its process ends.
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, seconds * 1000);
  ::close(fd);
  // poll returns 1 when the process ended, 0 on timeout and -1 on error, so only 1 is success.
  return n == 1;
}

// A connection of our own, speaking the protocol frame by frame.
struct Raw {
  // Stays -1 when the connection or the greeting fails; tests check fd >= 0 before using it.
  int fd = -1;
  // With greet false the socket is connected but no Hello is sent, which makes a peer that never
  // introduces itself.
  explicit Raw(const std::string &socket, bool greet = true) {
    fd = simaudio::protocol::connectSocket(socket);
    if (fd >= 0 && greet) {
      // The Hello body: protocol version, a name, our process ID and our executable path; it is
      // sent with serial 1 and must be answered with status 0.
      Writer w;
      w.u32(simaudio::protocol::kVersion);
      w.text("test");
      w.u32(static_cast<UInt32>(::getpid()));
      w.text(simaudio::thisExecutable());
      Frame f;
      // Any failure to send, to receive, or a nonzero status closes the socket and marks the
      // connection unusable.
      if (!simaudio::protocol::sendFrame(fd, Message::Hello, 1, 0, w.bytes) ||
          !simaudio::protocol::receiveFrame(fd, f) || f.header.status != 0) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  // SO_PEERCRED gives the credentials of the process on the other end of the Unix socket, that is,
  // the server; -1 when the query fails.
  pid_t serverPid() const {
    ucred c{};
    socklen_t n = sizeof c;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) == 0 ? c.pid : -1;
  }
  // Sends a frame and reads the next one; false when the server closed the connection.
  bool call(UInt32 type, const std::vector<unsigned char> &body, Frame &answer, UInt32 serial = 7) {
    // The header is filled in by hand so any type value can be sent, including ones no Message
    // names, such as 999.
    simaudio::protocol::Header h;
    h.type = type;
    h.serial = serial;
    h.size = static_cast<UInt32>(body.size());
    // The answer is simply the next frame read; nothing here skips notifications, so the caller
    // must expect only a reply.
    return simaudio::protocol::sendFrame(fd, h, body.data()) && simaudio::protocol::receiveFrame(fd, answer);
  }
};

// The socket path depends on SIMAUDIO_SOCKET_DIR in this process's environment, which is why
// ServerProcess::socket() sets it before calling here.
std::string socketOf(const std::string &file) {
  std::string error;
  auto p = simaudio::protocol::placeOf(file, error);
  EXPECT_EQ(error, "");
  return p.socket;
}

// The processes running "simaudio-server run <file>".
std::vector<pid_t> serversOf(const std::string &file) {
  // Scans /proc so servers are found by their command line, whoever started them.
  std::vector<pid_t> found;
  for (const auto &e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Skips entries of /proc that are not process IDs.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = slurp(e.path() / "cmdline");
    // cmdline separates arguments with NULs and ends with one; as spaces, the file is followed by
    // a space, so the trailing space in the pattern matches "system.json" but not "system.json2".
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("simaudio-server run " + file + " ") != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Paths of the two programs under test, given to the build as macros.
const std::string kTool = KQ_AUDIO_PATH;
const std::string kServer = SIMAUDIO_SERVER_PATH;

// Each test has its own scratch directory, system file and socket directory, so the servers of
// different tests never meet.
class ServerProcess : public ::testing::Test {
 protected:
  Scratch scratch;
  // `file` is written before SetUp runs; SetUp replaces `sockets` with the path of the private
  // socket directory.
  std::string sockets = scratch.write(".keep", ""), file = scratch.write("system.json", kSystem);
  std::vector<std::string> env;
  void SetUp() override {
    // The socket directory must be private to this user: ASocketDirectoryOthersCanUseIsRefused
    // shows that one with mode 0755 is refused.
    const fs::path dir = scratch.dir / "sockets";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    sockets = dir.string();
    // The environment of every child: socket directory and system file (tests replace them by
    // index, [0] and [1]), a one-second idle time so an unused server ends fast, and client mode
    // forced.
    env = {"SIMAUDIO_SOCKET_DIR=" + sockets, "SIMAUDIO_SYSTEM_FILE=" + file, "SIMAUDIO_SERVER_IDLE_SECONDS=1",
           "SIMAUDIO_IN_PROCESS=0"};
  }
  // Stops whatever server a test left running; its status is not checked because a test may have
  // ended the server already.
  void TearDown() override { run({kServer, "stop", file}, env); }
  // Sets the variable in our own environment first, so socketOf resolves the path in this test's
  // socket directory.
  std::string socket() {
    ::setenv("SIMAUDIO_SOCKET_DIR", sockets.c_str(), 1);
    return socketOf(file);
  }
};

TEST_F(ServerProcess, TheFirstProgramStartsItAndItEndsWhenIdle) {
  // The same listing made without a server is the reference: the client's output must match it
  // byte for byte.
  const Outcome inProcess = run({kTool, "list"}, {"SIMAUDIO_IN_PROCESS=1", "SIMAUDIO_SYSTEM_FILE=" + file});
  const Outcome client = run({kTool, "list"}, env);
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.out, inProcess.out);
  EXPECT_EQ(client.err, "");
  pid_t server;
  {
    // The connection is closed at the end of this block, before waiting, since a connected program
    // keeps the server from being idle.
    Raw raw(socket());
    ASSERT_GE(raw.fd, 0) << "the server the tool started is gone already";
    server = raw.serverPid();
  }
  // No program connected: it ends by itself, and takes its socket with it.
  ASSERT_TRUE(waitGone(server, 30));
  EXPECT_FALSE(fs::exists(socket()));
  // With the server gone, "status" answers 1.
  EXPECT_EQ(run({kServer, "status", file}, env).status, 1);
}

TEST_F(ServerProcess, RacingStartsGiveOneServerAndStopEndsIt) {
  std::vector<pid_t> racers;
  // Eight "start" commands at once for the same file; each must succeed, whether it started the
  // server or found one.
  for (int i = 0; i < 8; ++i) {
    const pid_t p = ::fork();
    if (p == 0) {
      // putenv in the child only, before exec, as in run().
      for (const auto &e : env) ::putenv(const_cast<char *>(e.c_str()));
      ::execl(kServer.c_str(), kServer.c_str(), "start", file.c_str(), nullptr);
      ::_exit(127);
    }
    racers.push_back(p);
  }
  for (pid_t p : racers) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // However many started, exactly one process serves the file.
  const auto servers = serversOf(file);
  ASSERT_EQ(servers.size(), 1u);
  // The connection must reach the very server found in /proc.
  Raw raw(socket());
  EXPECT_EQ(raw.serverPid(), servers[0]);
  ::close(raw.fd);
  // The socket is closed by hand and marked -1 so the destructor does not close it again, and so
  // no connection is open when stop runs.
  raw.fd = -1;
  EXPECT_EQ(run({kServer, "stop", file}, env).status, 0);
  // stop returning 0 is not enough: the process itself must end.
  EXPECT_TRUE(waitGone(servers[0], 30));
  EXPECT_TRUE(serversOf(file).empty());
}

TEST_F(ServerProcess, AStaleSocketOrADeadServerIsReplaced) {
  // A socket file nobody listens on.
  {
    // Binding creates the socket file; closing without listen leaves a file on which nobody
    // accepts, the stale socket the tool must replace.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ::close(fd);
  }
  // The tool must start a server in spite of the stale file.
  Outcome r = run({kTool, "default"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  // A server killed where it stood leaves its socket behind.
  pid_t server;
  {
    // Connects to the server the tool started to learn its process ID.
    Raw raw(socket());
    server = raw.serverPid();
  }
  ASSERT_GT(server, 0);
  ::kill(server, SIGKILL);
  ASSERT_TRUE(waitGone(server, 30));
  ASSERT_TRUE(fs::exists(socket()));
  // The next program must replace both the dead server and its socket and still answer.
  r = run({kTool, "list"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Desk DAC"), std::string::npos);
}

TEST_F(ServerProcess, ASocketDirectoryOthersCanUseIsRefused) {
  // A socket directory readable and searchable by others, put in place of the private one at
  // env[0].
  const fs::path open = scratch.dir / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  env[0] = "SIMAUDIO_SOCKET_DIR=" + open.string();
  const Outcome r = run({kTool, "list"}, env);
  // The tool ends with status 70, says why on stderr, and prints nothing on stdout.
  EXPECT_EQ(r.status, 70);
  EXPECT_NE(r.err.find("is not private to this user"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ServerProcess, AFileThatCannotBeLoadedEndsTheProgramWithTheSameLine) {
  // Two files that fail in different ways: broken JSON syntax, and a "devices" value of the wrong
  // type.
  for (const std::string &text : {std::string("{\"devices\": [}"), std::string("{\"devices\": 3}")}) {
    const std::string bad = scratch.write("bad.json", text);
    // Each bad file is loaded in process first; the client's status and stderr must match it
    // exactly.
    const Outcome inProcess = run({kTool, "list"}, {"SIMAUDIO_IN_PROCESS=1", "SIMAUDIO_SYSTEM_FILE=" + bad});
    auto clientEnv = env;
    // env[1] is the system file entry.
    clientEnv[1] = "SIMAUDIO_SYSTEM_FILE=" + bad;
    const Outcome client = run({kTool, "list"}, clientEnv);
    EXPECT_EQ(client.status, 70);
    EXPECT_EQ(client.status, inProcess.status);
    EXPECT_EQ(client.err, inProcess.err);
    EXPECT_EQ(client.out, "");
  }
}

// Sixteen programs at once, each a client of the one server, which is the
// file's only writer: every creation gets an ID of its own, every removal
// takes its own device, and the file on disk is whole after each round.
TEST_F(ServerProcess, SixteenProgramsRacingCreateAndRemoveWithoutLosingOne) {
  // Starts 16 runs of the tool at once, racer i with the arguments argsOf(i) and its stdout in its
  // own file, waits for all, and returns their outputs in order of i.
  auto race = [&](const std::function<std::vector<std::string>(int)> &argsOf) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 16; ++i) {
      const std::string out = (scratch.dir / ("racer" + std::to_string(i))).string();
      const auto args = argsOf(i);
      const pid_t p = ::fork();
      if (p == 0) {
        for (const auto &e : env) ::putenv(const_cast<char *>(e.c_str()));
        // Only stdout is redirected; stderr stays shared with this test.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        std::vector<std::string> all = {"timeout", "60", kTool};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("timeout", argv.data());
        ::_exit(127);
      }
      pids.push_back(p);
    }
    std::vector<std::string> answers;
    for (int i = 0; i < 16; ++i) {
      int status = 0;
      // EXPECT rather than ASSERT, so every child is still reaped and read when one fails.
      EXPECT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      answers.push_back(slurp(scratch.dir / ("racer" + std::to_string(i))));
    }
    return answers;
  };
  // Counts the devices in the file itself: the in-process listing loads the file directly rather
  // than asking the server, so it shows what was written to disk.
  auto devicesOnDisk = [&] {
    const Outcome list = run({kTool, "list"}, {"SIMAUDIO_IN_PROCESS=1", "SIMAUDIO_SYSTEM_FILE=" + file});
    EXPECT_EQ(list.status, 0) << list.err;
    size_t n = 0;
    // Counts each "uid" key, searching again from one past the last match; for example 2 devices
    // from kSystem plus 16 aggregates give 18.
    for (size_t at = list.out.find("\"uid\""); at != std::string::npos; at = list.out.find("\"uid\"", at + 1)) ++n;
    return n;
  };
  // Each racer makes an aggregate named "Racer i" over the device "dac".
  const std::vector<std::string> made = race([](int i) {
    return std::vector<std::string>{"aggregate", "Racer " + std::to_string(i), "dac"};
  });
  std::set<std::string> ids, uids;
  for (const auto &answer : made) {
    std::smatch m;
    // Pulls the uid and the numeric ID out of each answer; for example "uid":"x","id":123 gives
    // m[1] "x" and m[2] "123". It needs the uid key to come right before the id.
    ASSERT_TRUE(std::regex_search(answer, m, std::regex("\"uid\":\"([^\"]+)\",\"id\":([0-9]+)"))) << answer;
    uids.insert(m[1]);
    ids.insert(m[2]);
  }
  // Sets drop duplicates, so 16 entries in each mean 16 distinct IDs and 16 distinct uids.
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_EQ(uids.size(), 16u);
  EXPECT_EQ(devicesOnDisk(), 2u + 16u);
  // The sorted uids as a vector, so racer i removes the i-th and every aggregate is removed by
  // exactly one racer.
  const std::vector<std::string> order(uids.begin(), uids.end());
  const std::vector<std::string> removed = race([&](int i) {
    return std::vector<std::string>{"remove", order[static_cast<size_t>(i)]};
  });
  for (const auto &answer : removed) EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
  // After all removals only kSystem's two devices are left in the file.
  EXPECT_EQ(devicesOnDisk(), 2u);
}

TEST_F(ServerProcess, OtherUsersAreRefused) {
  // Becoming another user needs root; anyone else skips.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  ASSERT_EQ(run({kServer, "start", file}, env).status, 0);
  // Open the way to the socket, so that only the server's own check is left.
  const std::string path = socket();
  ::chmod(scratch.dir.c_str(), 0711);
  ::chmod(sockets.c_str(), 0711);
  ::chmod(path.c_str(), 0777);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, since after giving up root with setuid the process could no
    // longer change it; exit 3 tells the parent the switch was refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // The socket is open to all, so connecting must work: any refusal has to come from the server
    // itself.
    const int fd = simaudio::protocol::connectSocket(path);
    if (fd < 0) ::_exit(4);
    Writer w;
    w.u32(simaudio::protocol::kVersion);
    w.text("other");
    // The Hello claims process ID 0 and some other executable path.
    w.u32(0);
    w.text("/bin/other");
    Frame f;
    if (!simaudio::protocol::sendFrame(fd, Message::Hello, 1, 0, w.bytes) || !simaudio::protocol::receiveFrame(fd, f))
      ::_exit(5);
    ::_exit(f.header.status == kAudioDevicePermissionsError ? 0 : 6);
  }
  // The socket directory is made private again before the test can end by skip or by failure.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(sockets.c_str(), 0700);
  // A refused setuid or setgid skips rather than fails.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "setuid refused here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- protocol --------------------------------------------------------------------

Writer objectAddress(AudioObjectID object, AudioObjectPropertySelector selector) {
  // The start of every property call body here: the object ID and an address in global scope on
  // the main element.
  Writer w;
  w.u32(object);
  w.address({selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
  return w;
}

TEST_F(ServerProcess, HostileMessagesGetAnErrorAndTheServerGoesOn) {
  // The server is started by its own program, then reached through a connection of our own.
  ASSERT_EQ(run({kServer, "start", file}, env).status, 0);
  Raw raw(socket());
  ASSERT_GE(raw.fd, 0);
  const pid_t server = raw.serverPid();

  // Forty levels of one-element nesting, with a single value at the bottom.
  Writer deep;  // arrays in arrays, past the depth allowed
  for (int i = 0; i < 40; ++i) {
    deep.u32('a');
    deep.u32(1);
  }
  deep.u32('n');
  // A count of 4294967295 values with no bytes after it.
  Writer wide;  // claims more values than the body holds
  wide.u32('D');
  wide.u32(0xFFFFFFFFu);
  Writer badTag;
  badTag.u32('?');
  Writer badUTF8;
  badUTF8.u32('s');
  badUTF8.blob("\xff\xfe", 2);
  // A GetData body for the system's device list: address, payload kind, qualifier bytes when
  // asked, and the room for the answer.
  auto getData = [](UInt32 payloadKind, UInt32 room, bool withQualifierBytes) {
    Writer w = objectAddress(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    w.u32(payloadKind);
    if (withQualifierBytes) w.blob("xx", 2);
    w.u32(room);
    return w.bytes;
  };
  // The encoded address is cut to its first seven bytes, so it ends partway.
  auto truncated = objectAddress(40, kAudioDevicePropertyNominalSampleRate).bytes;
  truncated.resize(7);
  // Both sizes are zero and both blobs are empty.
  Writer setEmpty = objectAddress(40, kAudioDevicePropertyNominalSampleRate);
  setEmpty.u32(0);
  setEmpty.blob(nullptr, 0);
  setEmpty.u32(0);
  setEmpty.blob(nullptr, 0);
  // After a zero, a length of 0x7FFFFFFF with no bytes following it.
  Writer longLength = objectAddress(40, kAudioDevicePropertyNominalSampleRate);
  longLength.u32(0);
  longLength.u32(0x7FFFFFFF);  // a qualifier longer than the body

  // Each hostile case: its name for the trace, a message type, a body, and the status the server
  // must answer with.
  const struct {
    const char *what;
    UInt32 type;
    std::vector<unsigned char> body;
    OSStatus status;
  } cases[] = {
      {"unknown type", 999, {}, kAudioHardwareUnsupportedOperationError},
      {"notification type sent to the server",
       static_cast<UInt32>(Message::Notify),
       {},
       kAudioHardwareUnsupportedOperationError},
      {"second hello", static_cast<UInt32>(Message::Hello), {}, kAudioHardwareIllegalOperationError},
      {"empty property call", static_cast<UInt32>(Message::GetData), {}, kAudioHardwareIllegalOperationError},
      {"truncated address", static_cast<UInt32>(Message::HasProperty), truncated, kAudioHardwareIllegalOperationError},
      {"trailing bytes", static_cast<UInt32>(Message::HasProperty),
       [] {
         // A whole, valid HasProperty body plus one extra byte; bytes left over after a complete
         // message are refused too.
         auto b = objectAddress(1, kAudioHardwarePropertyDevices).bytes;
         b.push_back(0);
         return b;
       }(),
       kAudioHardwareIllegalOperationError},
      {"unknown payload kind", static_cast<UInt32>(Message::GetData), getData(9, 64, false),
       kAudioHardwareIllegalOperationError},
      {"room past the limit", static_cast<UInt32>(Message::GetData), getData(0, 0xFFFFFFFFu, true),
       kAudioHardwareIllegalOperationError},
      {"length past the body", static_cast<UInt32>(Message::GetSize), longLength.bytes,
       kAudioHardwareIllegalOperationError},
      {"set with no data", static_cast<UInt32>(Message::SetData), setEmpty.bytes, kAudioHardwareIllegalOperationError},
      {"CF nested too deep", static_cast<UInt32>(Message::CreateAggregate), deep.bytes,
       kAudioHardwareIllegalOperationError},
      {"CF count past the body", static_cast<UInt32>(Message::CreateAggregate), wide.bytes,
       kAudioHardwareIllegalOperationError},
      {"CF unknown tag", static_cast<UInt32>(Message::CreateAggregate), badTag.bytes,
       kAudioHardwareIllegalOperationError},
      {"CF text not UTF-8", static_cast<UInt32>(Message::CreateAggregate), badUTF8.bytes,
       kAudioHardwareIllegalOperationError},
      // The system file keeps NUL '#' texts for numbers: written back, they
      // were no JSON, and the file could not be loaded again.
      {"aggregate with a key the file keeps for numbers", static_cast<UInt32>(Message::CreateAggregate),
       [] {
         // Two key-value pairs: "uid" to "marked", and a key in the file's reserved form to "dac".
         Writer w;
         w.u32('D');
         w.u32(2);
         w.u32('s');
         w.text("uid");
         w.u32('s');
         w.text("marked");
         w.u32('s');
         w.text(std::string("\0#d", 3));
         w.u32('s');
         w.text("dac");
         return w.bytes;
       }(),
       kAudioHardwareIllegalOperationError},
      {"aggregate with a value the file keeps for numbers", static_cast<UInt32>(Message::CreateAggregate),
       [] {
         // One pair whose value, not key, is in the reserved form.
         Writer w;
         w.u32('D');
         w.u32(1);
         w.u32('s');
         w.text("uid");
         w.u32('s');
         w.text(std::string("\0#1e999", 7));
         return w.bytes;
       }(),
       kAudioHardwareIllegalOperationError},
      {"aggregate from a non-dictionary", static_cast<UInt32>(Message::CreateAggregate),
       [] {
         // A single value that is not a dictionary, where a description is required.
         Writer w;
         w.u32('i');
         w.u64(5);
         return w.bytes;
       }(),
       kAudioHardwareIllegalOperationError},
      {"remove of a listener never added", static_cast<UInt32>(Message::RemoveListener),
       [] {
         // Removes a listener with an ID, 12345, that was never added on this connection.
         Writer w = objectAddress(1, kAudioHardwarePropertyDevices);
         w.u64(12345);
         return w.bytes;
       }(),
       kAudioHardwareIllegalOperationError},
      {"sysctl name with a NUL", static_cast<UInt32>(Message::SysctlInteger),
       [] {
         // A three-byte name with a NUL in the middle.
         Writer w;
         w.blob("a\0b", 3);
         return w.bytes;
       }(),
       kAudioHardwareIllegalOperationError},
  };
  // Every case runs on the same connection, with serial 41, which the answer must echo.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Frame answer;
    ASSERT_TRUE(raw.call(c.type, c.body, answer, 41));
    EXPECT_EQ(answer.header.serial, 41u);
    EXPECT_EQ(answer.header.status, c.status);
    // The same connection still gets true answers.
    ASSERT_TRUE(raw.call(static_cast<UInt32>(Message::HasProperty),
                         objectAddress(40, kAudioDevicePropertyNominalSampleRate).bytes, answer, 42));
    EXPECT_EQ(answer.header.status, 0);
    Reader r(answer.body);
    EXPECT_EQ(r.u32(), 1u);
  }

  // A frame that claims more than a frame may hold ends that connection only.
  {
    // A second connection sends only a header claiming 0xFFFFFFF0 bytes of body.
    Raw liar(socket());
    simaudio::protocol::Header h;
    h.type = static_cast<UInt32>(Message::GetData);
    h.size = 0xFFFFFFF0u;
    ASSERT_EQ(::send(liar.fd, &h, sizeof h, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof h));
    Frame f;
    // The server ends this connection, so reading from it fails.
    EXPECT_FALSE(simaudio::protocol::receiveFrame(liar.fd, f));
  }
  // One that sends half a frame and stops holds up nobody else.
  Raw stalled(socket());
  // Two bytes, less than a header, then nothing more.
  ASSERT_EQ(::send(stalled.fd, "\x10\x00", 2, MSG_NOSIGNAL), 2);
  // Connected but never greeting.
  Raw silent(socket(), false);  // connected, never greets
  Frame answer;
  // With the stalled and the silent connections still open, the first connection is answered at
  // once.
  ASSERT_TRUE(
      raw.call(static_cast<UInt32>(Message::HasProperty), objectAddress(41, kAudioObjectPropertyName).bytes, answer));
  EXPECT_EQ(answer.header.status, 0);
  // The same server, and still only one: nothing crashed or restarted.
  EXPECT_EQ(raw.serverPid(), server);
  EXPECT_EQ(serversOf(file).size(), 1u);
}

// ---- the protocol's pieces ---------------------------------------------------------

TEST(Protocol, DescriptorsCrossWithTheirFrame) {
  // Two connected sockets stand in for client and server.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Writer body;
  body.text("with a pipe");
  // The pipe's write end travels with frame serial 9.
  ASSERT_TRUE(simaudio::protocol::sendFrame(pair[0], Message::GetData, 9, 0, body.bytes, {pipeFds[1]}));
  // More than a frame may carry is refused whole, before anything is sent.
  EXPECT_FALSE(simaudio::protocol::sendFrame(pair[0], Message::GetData, 10, 0, body.bytes,
                                             std::vector<int>(simaudio::protocol::kMaxFds + 1, pipeFds[1])));
  Frame f;
  ASSERT_TRUE(simaudio::protocol::receiveFrame(pair[1], f));
  EXPECT_EQ(f.header.serial, 9u);
  Reader r(f.body);
  EXPECT_EQ(r.text(), "with a pipe");
  // Exactly one descriptor came with the frame.
  ASSERT_EQ(f.fds.size(), 1u);
  // The descriptor received is the pipe's write end: what goes in comes out.
  ASSERT_EQ(::write(f.fds[0], "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  // Closes the descriptors that arrived with the frame; the original pipe ends are closed on the
  // next line.
  f.closeFds();
  for (int fd : {pair[0], pair[1], pipeFds[0], pipeFds[1]}) ::close(fd);
}

TEST(Protocol, CFValuesComeBackEqual) {
  // Builds a string from a byte count rather than a C string, so embedded NULs are kept.
  auto str = [](const char *t, CFIndex n) {
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(t), n, kCFStringEncodingUTF8, false);
  };
  // -(2^53 + 1) has no exact double, so it comes back equal only if integers cross as integers.
  const SInt64 big = -9007199254740993;
  const Float64 half = 0.5;
  CFNumberRef integer = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
  CFNumberRef real = CFNumberCreate(nullptr, kCFNumberFloat64Type, &half);
  // A five-byte string with a NUL inside and non-ASCII bytes.
  CFStringRef nul = str("a\0b\xc3\xa9", 5);
  CFURLRef url =
      CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>("/tmp/icon.icns"), 14, false);
  CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(list, integer);
  CFArrayAppendValue(list, kCFBooleanTrue);
  CFArrayAppendValue(list, nul);
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // The string with a NUL serves as a dictionary key, with the array as its value.
  CFDictionarySetValue(dict, nul, list);
  CFDictionarySetValue(dict, CFSTR("real"), real);
  const CFTypeRef values[] = {integer, real, nul, kCFBooleanFalse, list, dict};
  // Each value is written, read back with no bytes left over, and compared with CFEqual.
  for (CFTypeRef v : values) {
    Writer w;
    ASSERT_TRUE(simaudio::protocol::writeCF(w, v));
    Reader r(w.bytes);
    CFTypeRef back = simaudio::protocol::readCF(r);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(r.atEnd());
    EXPECT_TRUE(CFEqual(back, v));
    CFRelease(back);
  }
  {
    // The URL is checked through its file system path.
    Writer w;
    ASSERT_TRUE(simaudio::protocol::writeCF(w, url));
    Reader r(w.bytes);
    CFTypeRef back = simaudio::protocol::readCF(r);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(CFGetTypeID(back), CFURLGetTypeID());
    CFStringRef path = CFURLCopyFileSystemPath(static_cast<CFURLRef>(back), kCFURLPOSIXPathStyle);
    char text[64] = {};
    CFStringGetCString(path, text, sizeof text, kCFStringEncodingUTF8);
    EXPECT_STREQ(text, "/tmp/icon.icns");
    CFRelease(path);
    CFRelease(back);
  }
  // Every cut of a value short of its end is refused, never half made.
  Writer whole;
  ASSERT_TRUE(simaudio::protocol::writeCF(whole, dict));
  for (size_t n = 0; n < whole.bytes.size(); ++n) {
    Reader r(whole.bytes.data(), n);
    CFTypeRef part = simaudio::protocol::readCF(r);
    EXPECT_EQ(part, nullptr) << n;
    // Any partial value that did come back is released so its failure does not also leak.
    if (part) CFRelease(part);
  }
  // Each object made with a Create call is released once; the booleans are constants and are not
  // released.
  for (CFTypeRef o : {static_cast<CFTypeRef>(integer), static_cast<CFTypeRef>(real), static_cast<CFTypeRef>(nul),
                      static_cast<CFTypeRef>(url), static_cast<CFTypeRef>(list), static_cast<CFTypeRef>(dict)})
    CFRelease(o);
}

// ---- this process as a client ----------------------------------------------------

// Counts the calls of a listener and lets a test wait for the next one.
struct Heard {
  // The mutex guards calls, which the listener updates from whatever thread delivers it.
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  // The listener: `data` is the Heard given when it was added; it counts the call, wakes any
  // waiter and returns 0.
  static OSStatus proc(AudioObjectID, UInt32, const AudioObjectPropertyAddress *, void *data) {
    auto *h = static_cast<Heard *>(data);
    std::lock_guard<std::mutex> l(h->m);
    ++h->calls;
    h->cv.notify_all();
    return 0;
  }
  // True once the total count reaches n, false after 30 seconds; counts only grow, so a second
  // event is awaited with n = 2.
  bool waitFor(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return calls >= n; });
  }
};

// The suite's file: this process's calls all go to its server.
class Client : public ::testing::Test {
 protected:
  // One scratch directory, file and server for the whole suite; the environment is set in this
  // process, so its own API calls go to that server.
  static Scratch *scratch;
  static std::string file, sockets;
  static void SetUpTestSuite() {
    // Allocated here and deleted in TearDownTestSuite, so it lives exactly as long as the suite.
    scratch = new Scratch;
    file = scratch->write("client.json", kSystem);
    sockets = (scratch->dir / "sockets").string();
    fs::create_directory(sockets);
    ::chmod(sockets.c_str(), 0700);
    ::setenv("SIMAUDIO_SOCKET_DIR", sockets.c_str(), 1);
    ::setenv("SIMAUDIO_SYSTEM_FILE", file.c_str(), 1);
    ::setenv("SIMAUDIO_SERVER_IDLE_SECONDS", "1", 1);
    ::setenv("SIMAUDIO_IN_PROCESS", "0", 1);  // this suite is a client whatever runs it
  }
  // Stops the suite's server, then removes its directory.
  static void TearDownTestSuite() {
    run({kServer, "stop", file});
    delete scratch;
  }
  // Asks for the size, reads that many IDs, then trims to the size actually returned; either
  // failure gives an empty list.
  static std::vector<AudioObjectID> list(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(object, &a, 0, nullptr, &size) != 0) return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, ids.data()) != 0) return {};
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
  }
  // Opens a short-lived greeted connection to learn the server's process ID; the connection closes
  // on return.
  static pid_t serverPid() {
    Raw raw(socketOf(file));
    return raw.serverPid();
  }
};
Scratch *Client::scratch = nullptr;
std::string Client::file, Client::sockets;

TEST_F(Client, KillingTheServerIsAServiceRestartAndTheNextCallStartsAnother) {
  // The suite's environment must have put this process in client mode.
  ASSERT_FALSE(simaudio::inProcess());
  Heard restart;
  const AudioObjectPropertyAddress srst{kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  // A listener for service restarts on the system object.
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &srst, Heard::proc, &restart), 0);
  // The first call starts a server if none runs.
  EXPECT_EQ(list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), (std::vector<AudioObjectID>{40, 41}));
  const pid_t first = serverPid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  // SIGKILL is sent on the line before; losing the server must reach our listener as a service
  // restart.
  ASSERT_TRUE(restart.waitFor(1));
  // The next call starts a new server, which loads the file again.
  EXPECT_EQ(list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), (std::vector<AudioObjectID>{40, 41}));
  // A different process ID shows a new server, not the old one.
  const pid_t second = serverPid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  // Our listener went to the new server with us: a second kill is heard too.
  ::kill(second, SIGKILL);
  EXPECT_TRUE(restart.waitFor(2));
  // The listener is removed from the server that now runs.
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &srst, Heard::proc, &restart), 0);
}

TEST_F(Client, AnotherProgramsRateSetReachesOurListener) {
  Heard rate;
  const AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  // A listener in this process on device 40's nominal rate.
  ASSERT_EQ(AudioObjectAddPropertyListener(40, &nsrt, Heard::proc, &rate), 0);
  // Another program sets the rate of "dac" through the same server; the change must reach this
  // process's listener.
  const Outcome r = run({kTool, "rate", "dac", "48000"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(rate.waitFor(1));
  Float64 now = 0;
  UInt32 size = sizeof now;
  EXPECT_EQ(AudioObjectGetPropertyData(40, &nsrt, 0, nullptr, &size, &now), 0);
  // The value read afterwards is the one the other program set.
  EXPECT_EQ(now, 48000.0);
  EXPECT_EQ(AudioObjectRemovePropertyListener(40, &nsrt, Heard::proc, &rate), 0);
}

TEST_F(Client, ConnectedProgramsAreProcessObjectsWhileConnected) {
  // Reads a process object's process ID; 0 when the read fails.
  auto pidOf = [](AudioObjectID process) {
    const AudioObjectPropertyAddress a{kAudioProcessPropertyPID, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    pid_t pid = 0;
    UInt32 size = sizeof pid;
    AudioObjectGetPropertyData(process, &a, 0, nullptr, &size, &pid);
    return pid;
  };
  // Counts the process objects whose process ID is ours.
  auto ours = [&] {
    int n = 0;
    for (AudioObjectID p : list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList))
      n += pidOf(p) == ::getpid();
    return n;
  };
  // One object for this process's own connection.
  EXPECT_EQ(ours(), 1);
  char path[4096] = {};
  // proc_pidpath returns the length of the path it wrote, and the path must be the one /proc gives
  // for this executable.
  ASSERT_EQ(proc_pidpath(::getpid(), path, sizeof path), static_cast<int>(std::strlen(path)));
  EXPECT_EQ(fs::path(path), fs::read_symlink("/proc/self/exe"));

  Heard changes;
  const AudioObjectPropertyAddress prs{kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
  // A listener on the process object list, to learn when connections come and go.
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &prs, Heard::proc, &changes), 0);
  {
    Raw second(socketOf(file));  // a second connection: a second process object
    // The new connection changed the list once.
    ASSERT_TRUE(changes.waitFor(1));
    EXPECT_EQ(ours(), 2);
  }
  ASSERT_TRUE(changes.waitFor(2));  // and it goes when the connection does
  EXPECT_EQ(ours(), 1);
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &prs, Heard::proc, &changes), 0);
}

// A string going out of the server and a dictionary going in and back out.
TEST_F(Client, CFValuesCrossInBothDirections) {
  // A name (CFString out).
  const AudioObjectPropertyAddress name{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  // The string arrives owned by the caller, who releases it.
  CFStringRef text = nullptr;
  UInt32 size = sizeof text;
  ASSERT_EQ(AudioObjectGetPropertyData(40, &name, 0, nullptr, &size, &text), 0);
  ASSERT_NE(text, nullptr);
  char buf[64] = {};
  CFStringGetCString(text, buf, sizeof buf, kCFStringEncodingUTF8);
  EXPECT_STREQ(buf, "Desk DAC");
  CFRelease(text);

  // An aggregate from a description, and its composition read back.
  auto str = [](const char *t) { return CFStringCreateWithCString(nullptr, t, kCFStringEncodingUTF8); };
  // A sub-device entry naming "dac" by its UID.
  CFMutableDictionaryRef sub =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef dac = str("dac"), uidKey = str(kAudioSubDeviceUIDKey);
  CFDictionarySetValue(sub, uidKey, dac);
  CFMutableArrayRef subs = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(subs, sub);
  CFMutableDictionaryRef description =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // The name has non-ASCII characters and quotes, so the round trip covers text that needs
  // escaping.
  CFStringRef aggUID = str("test-aggregate"), aggName = str("Tést \"agg\""),
              subKey = str(kAudioAggregateDeviceSubDeviceListKey), nameKey = str(kAudioAggregateDeviceNameKey),
              privateKey = str(kAudioAggregateDeviceIsPrivateKey);
  const int one = 1;
  CFNumberRef yes = CFNumberCreate(nullptr, kCFNumberIntType, &one);
  CFDictionarySetValue(description, uidKey, aggUID);
  CFDictionarySetValue(description, nameKey, aggName);
  CFDictionarySetValue(description, subKey, subs);
  CFDictionarySetValue(description, privateKey, yes);
  AudioObjectID aggregate = 0;
  // Creating the aggregate sends the whole description to the server.
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(description, &aggregate), 0);
  EXPECT_NE(aggregate, 0u);
  const AudioObjectPropertyAddress acom{kAudioAggregateDevicePropertyComposition, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  CFDictionaryRef composition = nullptr;
  size = sizeof composition;
  // The composition read back is owned by the caller and released below.
  ASSERT_EQ(AudioObjectGetPropertyData(aggregate, &acom, 0, nullptr, &size, &composition), 0);
  ASSERT_NE(composition, nullptr);
  ASSERT_EQ(CFGetTypeID(composition), CFDictionaryGetTypeID());
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(composition, nameKey), aggName));
  // Values taken from the composition are borrowed, not released.
  auto members = static_cast<CFArrayRef>(CFDictionaryGetValue(composition, subKey));
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(CFArrayGetCount(members), 1);
  EXPECT_TRUE(
      CFEqual(CFDictionaryGetValue(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(members, 0)), uidKey), dac));
  CFRelease(composition);
  // Destroying the aggregate leaves the device list as before for later tests.
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
  // Every object made by a Create call above is released once.
  for (CFTypeRef o : {static_cast<CFTypeRef>(sub), static_cast<CFTypeRef>(subs), static_cast<CFTypeRef>(description),
                      static_cast<CFTypeRef>(dac), static_cast<CFTypeRef>(uidKey), static_cast<CFTypeRef>(aggUID),
                      static_cast<CFTypeRef>(aggName), static_cast<CFTypeRef>(subKey), static_cast<CFTypeRef>(nameKey),
                      static_cast<CFTypeRef>(privateKey), static_cast<CFTypeRef>(yes)})
    CFRelease(o);
}

TEST_F(Client, AProgramThatIsKilledLeavesNothingBehind) {
  // The lists before the helper runs, to compare with once it is gone.
  const std::vector<AudioObjectID> devices = list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  const std::vector<AudioObjectID> processes = list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  Heard changes;
  const AudioObjectPropertyAddress dev{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &dev, Heard::proc, &changes), 0);
  Heard programs;
  const AudioObjectPropertyAddress prs{kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &prs, Heard::proc, &programs), 0);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // The helper is this same program in its helper mode, with stdin from one pipe and stdout into
  // the other.
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl("/proc/self/exe", "server_process_tests", "--hold-private-aggregate", nullptr);
    ::_exit(127);
  }
  // On every way out of the test, the helper ends.
  struct Reaper {
    // Kills and reaps the helper when an ASSERT leaves the test early; pid 0 turns this off once
    // the helper has been reaped by hand.
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{helper};
  ::close(in[0]);
  ::close(out[1]);
  pollfd p{out[0], POLLIN, 0};
  // Waits up to 30 seconds for the helper to write.
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char said[16] = {};
  // Reads at most 15 bytes, so the buffer stays NUL-terminated; "ready" must arrive whole in one
  // read.
  ASSERT_GT(::read(out[0], said, sizeof said - 1), 0);
  ASSERT_STREQ(said, "ready\n");
  // One change to each list: the helper's aggregate appeared, and so did its process object.
  ASSERT_TRUE(changes.waitFor(1));
  ASSERT_TRUE(programs.waitFor(1));
  // Exactly one device and one process object more than before.
  EXPECT_EQ(list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size(), devices.size() + 1);
  EXPECT_EQ(list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList).size(), processes.size() + 1);
  ::kill(helper, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  // The helper has been reaped, so the reaper must not kill it again.
  reaper.pid = 0;
  // Its aggregate goes with it, and so do its process object and its listener.
  ASSERT_TRUE(changes.waitFor(2));
  ASSERT_TRUE(programs.waitFor(2));
  // Both lists are exactly as they were before the helper ran.
  EXPECT_EQ(list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), devices);
  EXPECT_EQ(list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList), processes);
  ::close(in[1]);
  ::close(out[0]);
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &dev, Heard::proc, &changes), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &prs, Heard::proc, &programs), 0);
}

// The helper program of AProgramThatIsKilledLeavesNothingBehind: a client of
// the suite's file that makes a private aggregate and listens, says "ready"
// and waits to be killed (what it made is never released: it never returns).
int holdPrivateAggregate() {
  // Description of a private aggregate with UID "held" over the device "dac".
  CFMutableDictionaryRef description =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  auto str = [](const char *t) { return CFStringCreateWithCString(nullptr, t, kCFStringEncodingUTF8); };
  CFDictionarySetValue(description, str(kAudioAggregateDeviceUIDKey), str("held"));
  CFDictionarySetValue(description, str(kAudioAggregateDeviceNameKey), str("Held"));
  CFDictionarySetValue(description, str(kAudioAggregateDeviceIsPrivateKey), kCFBooleanTrue);
  CFMutableDictionaryRef member =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(member, str(kAudioSubDeviceUIDKey), str("dac"));
  CFMutableArrayRef members = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(members, member);
  CFDictionarySetValue(description, str(kAudioAggregateDeviceSubDeviceListKey), members);
  AudioObjectID id = 0;
  // On failure the helper exits without "ready", so the parent's check of what it said fails.
  if (AudioHardwareCreateAggregateDevice(description, &id) != 0) return 1;
  Heard heard;
  const AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  // A listener of the helper's own, which must go with its connection too.
  if (AudioObjectAddPropertyListener(40, &nsrt, Heard::proc, &heard) != 0) return 1;
  std::printf("ready\n");
  // Flushed at once, since stdout is a pipe and would otherwise stay buffered.
  std::fflush(stdout);
  char c;
  // Reads until stdin reaches end of file; the parent keeps the write end open until after the
  // kill, so the helper waits here until it is killed.
  while (::read(0, &c, 1) != 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // The helper mode is checked before Google Test starts, so the helper runs no tests.
  if (argc == 2 && std::strcmp(argv[1], "--hold-private-aggregate") == 0) return holdPrivateAggregate();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
