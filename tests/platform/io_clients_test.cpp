// IO of programs that are clients of the audio server: each IOProc runs in
// its program, fed by the device's IO thread in the server. The programs here
// are io_client (io_client.cpp) and kq-audio; each test has a system file and
// a server of its own, which it stops at its end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CoreAudio/AudioHardwareBase.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program started with the test's environment and `extra` on top; its
// standard output and error go to files of the scratch directory.
struct Program {
  pid_t pid = -1;
  int status = -1;
  fs::path out, err;
  bool ended = false;
  int wait() {
    if (!ended && waitpid(pid, &status, 0) == pid) ended = true;
    return status;
  }
  ~Program() {
    if (!ended && pid > 0) {
      kill(pid, SIGKILL);
      wait();
    }
  }
};

class IOClients : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/simaudio-io-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    file = dir / "system.json";
    // Each test's server ends soon once the test's programs are gone.
    setenv("SIMAUDIO_SERVER_IDLE_SECONDS", "2", 1);
    unsetenv("SIMAUDIO_IN_PROCESS");
  }
  void TearDown() override {
    stopServer();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  void stopServer() {
    if (fs::exists(file)) run({SIMAUDIO_SERVER_PATH, "stop", file.string()});
  }

  void useSystem(const Json &root) { std::ofstream(file) << root.dump(2) << "\n"; }

  void start(Program &p, const std::vector<std::string> &arguments, std::vector<std::string> extra = {}) {
    static int n = 0;
    ++n;
    p.out = dir / ("out" + std::to_string(n));
    p.err = dir / ("err" + std::to_string(n));
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("SIMAUDIO_SYSTEM_FILE=" + file.string());
    for (auto &e : extra) env.push_back(e);
    std::vector<char *> envp, argv;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = arguments;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0) << arguments[0];
    posix_spawn_file_actions_destroy(&actions);
  }

  // Runs a program to its end; its standard output.
  std::string run(const std::vector<std::string> &arguments, std::vector<std::string> extra = {},
                  int *status = nullptr) {
    Program p;
    start(p, arguments, std::move(extra));
    const int s = p.wait();
    if (status) *status = s;
    return readFile(p.out);
  }

  Json clients(const std::string &device) { return Json::parse(run({KQ_AUDIO_PATH, "clients", device})); }

  // Waits until the program's standard output has `text` (it says so once
  // it runs), or the program ended.
  bool waitForOutput(Program &p, const std::string &text) {
    for (;;) {
      if (readFile(p.out).find(text) != std::string::npos) return true;
      if (waitpid(p.pid, &p.status, WNOHANG) == p.pid) {
        p.ended = true;
        return readFile(p.out).find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The PIDs `clients` lists for the device, once its answer satisfies `done`
  // (each answer is a new program's view of the server; at most 2,000 asked).
  template <class Done>
  Json clientsOnce(const std::string &device, Done done) {
    Json answer;
    for (int n = 0; n < 2000; ++n) {
      answer = clients(device);
      if (done(answer)) break;
    }
    return answer;
  }

  static bool lists(const Json &answer, pid_t pid) {
    for (const Json &c : answer["clients"])
      if (c["pid"] == pid) return true;
    return false;
  }

  fs::path dir, file;
};

// A file device with split input (a buffer without data every other cycle)
// and a recording of its output, and a plain input device.
Json splitSystem(const fs::path &recording) {
  Json root = Json::parse(R"({
    "clock": "simulated",
    "osVersion": "14.5",
    "devices": [
      {"id": 40, "uid": "split", "name": "Split", "input": [2, 3], "output": [2, 1], "nominalRate": 48000.0,
       "bufferFrameSize": 256,
       "inputSplit": {"buffers": 3, "emptyEvery": 2},
       "signal": {"sine": {"frequency": 997, "amplitude": 0.75}}},
      {"id": 50, "uid": "mic", "name": "Mic", "input": [2], "nominalRate": 48000.0,
       "signal": {"sine": {"frequency": 440}}}
    ]
  })");
  root["devices"][0]["record"] = recording.string();
  return root;
}

// An IOProc in a client program gets what it gets in process, bit for bit
// (time stamps, the split input's layout and bytes), its output reaches the
// device bit for bit, and it stops itself from inside its cycle as it does there.
TEST_F(IOClients, AnIOProcThroughTheServerRunsAsInProcess) {
  const fs::path recording = dir / "recorded.f32";
  useSystem(splitSystem(recording));
  for (const char *kind : {"proc", "block"}) {
    SCOPED_TRACE(kind);
    std::string record[2], recorded[2];
    for (int server = 0; server < 2; ++server) {
      int status = -1;
      record[server] = run({IO_CLIENT_PATH, "40", "record", "24", kind},
                           {std::string("SIMAUDIO_IN_PROCESS=") + (server ? "0" : "1")}, &status);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      if (server) stopServer();  // the next run's first start truncates the recording again
      recorded[server] = readFile(recording);
    }
    // Every other cycle a third of each stream's input has no data.
    EXPECT_GT(record[0].size(), 24u * 256 * 5 * 4 * 2 / 3) << "the record of 24 cycles";
    EXPECT_EQ(recorded[0].size(), 24u * 256 * 3 * 4) << "24 cycles of output, and none after the stop";
    EXPECT_TRUE(record[0] == record[1]) << "what the IOProc got differs through the server";
    EXPECT_TRUE(recorded[0] == recorded[1]) << "what the device got differs through the server";
    if (recorded[0] != recorded[1]) {
      size_t first = 0;
      while (first < std::min(recorded[0].size(), recorded[1].size()) && recorded[0][first] == recorded[1][first])
        ++first;
      ADD_FAILURE() << "sizes " << recorded[0].size() << " " << recorded[1].size() << " first difference at byte "
                    << first;
    }
  }
}

// From inside its IOProc a program may create another IOProc, but a start of
// it on the same device answers 'nope' (the device's IO thread waits for the
// cycle) rather than waiting for good.
TEST_F(IOClients, AStartFromInsideACycleIsRefusedNotWaitedFor) {
  useSystem(splitSystem(dir / "recorded.f32"));
  int status = -1;
  const std::string out = run({IO_CLIENT_PATH, "50", "nested"}, {}, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, "0 " + std::to_string(kAudioHardwareIllegalOperationError) + "\n");
}

// A client that dies (between cycles, or inside one) loses its IOProc and
// its place among the device's clients; another client's IO on the device
// goes on; when that one stops, the device stops.
TEST_F(IOClients, AClientThatDiesTakesItsIOWithItAndNoOneElses) {
  useSystem(splitSystem(dir / "recorded.f32"));
  for (const char *where : {"between", "hang"}) {
    SCOPED_TRACE(where);
    Program capture, client;
    start(capture, {KQ_AUDIO_PATH, "capture", "mic", "2"});
    // The capture runs before the other client may hold the device's cycle.
    EXPECT_TRUE(lists(clientsOnce("mic", [&](const Json &a) { return lists(a, capture.pid); }), capture.pid));
    start(client, {IO_CLIENT_PATH, "50", "hold", where});
    ASSERT_TRUE(waitForOutput(client, "running\n")) << readFile(client.err);
    Json both = clientsOnce("mic", [&](const Json &a) { return lists(a, capture.pid) && lists(a, client.pid); });
    EXPECT_TRUE(lists(both, capture.pid) && lists(both, client.pid)) << both.dump();
    EXPECT_EQ(both["running"], true);
    for (const Json &c : both["clients"]) EXPECT_EQ(c["inputRunning"], true) << c.dump();

    kill(client.pid, SIGKILL);
    client.wait();
    const Json after = clientsOnce("mic", [&](const Json &a) { return !lists(a, client.pid); });
    EXPECT_FALSE(lists(after, client.pid)) << after.dump();
    EXPECT_TRUE(lists(after, capture.pid)) << after.dump();
    EXPECT_EQ(after["running"], true);
    // The capture's IO goes on: its stream grows.
    const auto size = fs::file_size(capture.out);
    for (int n = 0; n < 100000 && fs::file_size(capture.out) == size; ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(fs::file_size(capture.out), size) << "the other client's IO stopped";

    kill(capture.pid, SIGTERM);
    const int status = capture.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readFile(capture.err);
    const Json idle = clientsOnce("mic", [](const Json &a) { return a["running"] == false && a["clients"].empty(); });
    EXPECT_EQ(idle["running"], false) << idle.dump();
    EXPECT_TRUE(idle["clients"].empty()) << idle.dump();
  }
}

// An aggregate that another program removes ends every client's IO on it:
// the capture hears that it went away.
TEST_F(IOClients, ARemovedAggregateEndsItsClientsIO) {
  useSystem(splitSystem(dir / "recorded.f32"));
  const Json made = Json::parse(run({KQ_AUDIO_PATH, "aggregate", "Both", "mic"}));
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string uid = made["uid"];
  const std::string id = std::to_string(made["id"].get<unsigned>());
  Program capture, client;
  start(capture, {KQ_AUDIO_PATH, "capture", uid, "2"});
  EXPECT_TRUE(lists(clientsOnce(uid, [&](const Json &a) { return lists(a, capture.pid); }), capture.pid))
      << readFile(capture.err);
  start(client, {IO_CLIENT_PATH, id, "hold"});
  ASSERT_TRUE(waitForOutput(client, "running\n")) << readFile(client.err);
  ASSERT_EQ(Json::parse(run({KQ_AUDIO_PATH, "remove", uid}))["ok"], true);
  const int status = capture.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string err = readFile(capture.err);
  EXPECT_NE(err.find("{\"error\":\"device went away\"}\n"), std::string::npos) << err;
  // The device and its IO are gone for the other client too.
  const Json mic = clientsOnce("mic", [](const Json &a) { return a["running"] == false; });
  EXPECT_EQ(mic["running"], false) << mic.dump();
}

}  // namespace
