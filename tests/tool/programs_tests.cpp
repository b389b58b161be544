// Several programs of the simulated machine at once, each a client of the one
// audio server of their system file, as on a Mac: what one program changes
// reaches the others' running captures; a player in one program is heard by a
// capture in another; `clients` lists the programs that run; many programs
// changing the machine at once lose nothing; a server killed at any point
// leaves a whole file and serves again on the next call.
//
// Every wait is on an event (a line, bytes on a pipe, a process's end) and has
// a deadline. Each test stops its file's server when it ends.
#include "capture_running.h"
#include "frame_counter.h"
#include "server_stop.h"
#include "tool_process.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;

// A capture that is streaming: its header line and its first bytes are there.
bool streaming(RunningCapture &capture) {
  if (capture.waitForHeader() && capture.readSome(4)) return true;
  capture.wait();
  ADD_FAILURE() << "the capture ended before it streamed: " << capture.err;
  return false;
}

std::string microphone(const std::string &extra = "") {
  return R"({"devices": [
    {"id": 20, "uid": "mic", "name": "Desk Microphone", "nominalRate": 48000, "rates": [44100, 48000, 96000],
     "input": [2], "signal": {"frameCounter": true}})" +
         extra + "]}";
}

Json answer(const ToolRun &run) {
  return Json::parse(run.out, nullptr, false);
}

// Another program sets the rate of a device a capture streams from: the
// capture ends with its line and status 1, the stream so far whole frames of
// the device's signal.
TEST(Programs, ACaptureEndsWhenAnotherProgramSetsTheRate) {
  ScratchDir dir;
  const auto system = writeSystemFile(dir, "system.json", microphone());
  ServerStop stop(system);
  RunningCapture capture({"mic", "2", "512"}, system, 1 << 20);
  ASSERT_TRUE(streaming(capture));
  const ToolRun set = runTool({"rate", "mic", "96000"}, system);
  EXPECT_EQ(set.out, "{\"ok\":true,\"rate\":96000}\n");
  EXPECT_EQ(capture.wait(), 1);
  EXPECT_EQ(capture.err, captureHeader(48000, 2, 2, 512) + "{\"error\":\"device rate changed\"}\n");
  EXPECT_EQ(checkFrameCounter(capture.out, 2, 512).problem, "");
}

// Another program removes the aggregate a capture streams from.
TEST(Programs, ACaptureEndsWhenAnotherProgramRemovesItsAggregate) {
  ScratchDir dir;
  const auto system = writeSystemFile(dir, "system.json", microphone());
  ServerStop stop(system);
  const ToolRun made = runTool({"aggregate", "Mics", "mic"}, system);
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string uid = answer(made).value("uid", "");
  RunningCapture capture({uid, "2", "512"}, system, 1 << 20);
  ASSERT_TRUE(streaming(capture));
  const ToolRun removed = runTool({"remove", uid}, system);
  EXPECT_EQ(removed.out, "{\"ok\":true}\n");
  EXPECT_EQ(capture.wait(), 1);
  EXPECT_EQ(capture.err, captureHeader(48000, 2, 2, 512) + "{\"error\":\"device went away\"}\n");
}

// simaudio-play in one program, kq-audio capture of the loopback device in
// another: the played frames come back bit for bit, 2 × (512 + 48) frames
// after the cycle the player started in.
TEST(Programs, WhatAPlayerProgramPlaysComesBackFromTheLoopbackDevice) {
  ScratchDir dir;
  const auto system = writeSystemFile(dir, "system.json",
                                      std::string(R"({"plugInFolder": ")") + KQ_PLUGIN_FOLDER +
                                          R"(", "devices": [{"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}]})");
  ServerStop stop(system);
  constexpr std::size_t kChannels = 8, kPlayed = 4096, kOffset = 2 * (512 + 48);
  RunningCapture capture({"Ringfold Audio 8ch", "8", "512"}, system, 1 << 20);
  ASSERT_TRUE(streaming(capture));
  const ToolRun played = runProgram(
      SIMAUDIO_PLAY_PATH, {"com.kovrane.ringfold.8ch", std::to_string(kPlayed), R"({"frameCounter": true})"}, system);
  ASSERT_EQ(played.status, 0) << played.err;
  // Whatever came so far, and then the played frames and a cycle of silence
  // after them, however late the player began.
  const std::size_t frameBytes = kChannels * 2;
  capture.readAvailable();
  ASSERT_TRUE(capture.readAtLeast((kOffset + kPlayed + 1024) * frameBytes));
  ASSERT_EQ(capture.stop(SIGTERM), 0);
  const std::string &out = capture.out;
  std::size_t first = 0;  // the first frame that isn't silence
  while (first < out.size() / frameBytes &&
         out.compare(first * frameBytes, frameBytes, std::string(frameBytes, '\0')) == 0)
    ++first;
  ASSERT_LT(first, out.size() / frameBytes) << "nothing played came back";
  EXPECT_GE(first, kOffset);
  EXPECT_EQ((first - kOffset) % 512, 0u) << "the player starts with a cycle";
  std::string expected;
  for (std::size_t f = 0; f < kPlayed + 512; ++f)
    for (std::size_t c = 0; c < kChannels; ++c)
      appendSample(expected, f < kPlayed ? frameCounterSample(f, static_cast<unsigned>(c)) : 0.0f);
  ASSERT_GE(out.size(), first * frameBytes + expected.size());
  EXPECT_TRUE(out.compare(first * frameBytes, expected.size(), expected) == 0) << "not bit for bit";
}

// Two capture programs of one device: `clients` lists both, by their PIDs.
TEST(Programs, ClientsListsBothCapturePrograms) {
  ScratchDir dir;
  const auto system = writeSystemFile(dir, "system.json",
                                      std::string(R"({"osVersion": "14.5", "plugInFolder": ")") + KQ_PLUGIN_FOLDER +
                                          R"(", "devices": [{"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}]})");
  ServerStop stop(system);
  RunningCapture first({"Ringfold Audio 8ch", "2", "512"}, system, 1 << 20);
  ASSERT_TRUE(streaming(first));
  RunningCapture second({"Ringfold Audio 8ch", "2", "512"}, system, 1 << 20);
  ASSERT_TRUE(streaming(second));
  const ToolRun listed = runTool({"clients", "Ringfold Audio 8ch"}, system);
  ASSERT_EQ(listed.status, 0) << listed.out;
  const Json clients = answer(listed);
  EXPECT_EQ(clients.value("running", false), true) << listed.out;
  std::set<int> inputPids;
  for (const Json &client : clients.value("clients", Json::array()))
    if (client.value("input", false) && client.value("inputRunning", false)) inputPids.insert(client.value("pid", 0));
  EXPECT_TRUE(inputPids.count(first.pid()) == 1 && inputPids.count(second.pid()) == 1) << listed.out;
  EXPECT_EQ(first.stop(SIGTERM), 0);
  EXPECT_EQ(second.stop(SIGTERM), 0);
}

// 16 programs at once, each a sequence of kq-audio runs: aggregates made and
// kept, multi-output devices made and removed, a rate set, lists. Nothing is
// lost, no object ID is handed out twice, and every read of the file while
// they run finds it whole.
TEST(Programs, SixteenProgramsRacingLoseNothing) {
  constexpr int kPrograms = 16, kRounds = 3;
  std::string devices = R"({"devices": [{"id": 20, "uid": "mic", "input": [2], "nominalRate": 48000})";
  for (int i = 0; i < kPrograms; ++i)
    devices += ",\n{\"id\": " + std::to_string(30 + i) + ", \"uid\": \"out" + std::to_string(i) +
               "\", \"output\": [2], \"nominalRate\": 48000, \"rates\": [48000, 96000]}";
  devices += "]}";
  ScratchDir dir;
  const auto system = writeSystemFile(dir, "system.json", devices);
  ServerStop stop(system);

  std::atomic<bool> racing{true};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (racing.load()) {
      const Json file = Json::parse(readFile(system), nullptr, false);
      if (file.is_discarded() || !file.contains("devices")) ++torn;
      ++reads;
    }
  });
  struct Outcome {
    std::vector<std::string> failures;
    std::vector<std::pair<std::string, std::int64_t>> kept;  // uid, id
    std::vector<std::int64_t> ids;                           // every ID handed out
  };
  std::vector<Outcome> outcomes(kPrograms);
  std::vector<std::thread> programs;
  for (int i = 0; i < kPrograms; ++i)
    programs.emplace_back([&, i] {
      Outcome &o = outcomes[i];
      const std::string out = "out" + std::to_string(i);
      const auto expectOk = [&](const ToolRun &run, const std::string &what) {
        if (run.status != 0) o.failures.push_back(what + ": " + run.out + run.err);
        return answer(run);
      };
      for (int round = 0; round < kRounds; ++round) {
        const std::string tag = std::to_string(i) + "." + std::to_string(round);
        const Json kept = expectOk(runTool({"aggregate", "Keep " + tag, "mic"}, system), "aggregate " + tag);
        const Json gone = expectOk(runTool({"multiout", "Gone " + tag, out}, system), "multiout " + tag);
        expectOk(runTool({"rate", out, round % 2 == 0 ? "96000" : "48000"}, system), "rate " + tag);
        expectOk(runTool({"list"}, system), "list " + tag);
        if (kept.contains("id")) {
          o.kept.emplace_back(kept.value("uid", ""), kept.value("id", std::int64_t{0}));
          o.ids.push_back(kept.value("id", std::int64_t{0}));
        }
        if (gone.contains("uid")) {
          o.ids.push_back(gone.value("id", std::int64_t{0}));
          expectOk(runTool({"remove", gone.value("uid", "")}, system), "remove " + tag);
        }
      }
    });
  for (std::thread &t : programs) t.join();
  racing = false;
  reader.join();

  std::multiset<std::int64_t> ids;
  std::map<std::string, std::int64_t> kept;
  for (const Outcome &o : outcomes) {
    for (const std::string &failure : o.failures) ADD_FAILURE() << failure;
    ids.insert(o.ids.begin(), o.ids.end());
    for (const auto &[uid, id] : o.kept) kept[uid] = id;
  }
  EXPECT_EQ(ids.size(), std::size_t{kPrograms * kRounds * 2});
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), ids.size()) << "an ID was handed out twice";
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads of the file";

  // Every aggregate kept is there, with its ID; no removed one is; every
  // program's last rate (48000 after an odd number of rounds) holds.
  const Json listed = answer(runTool({"list"}, system));
  std::map<std::string, std::int64_t> aggregates;
  const Json file = Json::parse(readFile(system));
  for (const Json &device : file["devices"])
    if (device.contains("composition")) aggregates[device.value("uid", "")] = device.value("id", std::int64_t{0});
  EXPECT_EQ(aggregates, kept);
  for (const auto &[uid, id] : kept)
    EXPECT_NE(listed.dump().find("\"" + uid + "\""), std::string::npos) << uid << " is not listed";
  for (int i = 0; i < kPrograms; ++i)
    EXPECT_EQ(runTool({"rate", "out" + std::to_string(i)}, system).out,
              kRounds % 2 == 1 ? "{\"ok\":true,\"rate\":96000}\n" : "{\"ok\":true,\"rate\":48000}\n");
}

// The process IDs of the servers of `file` that run now.
std::vector<pid_t> serverPids(const std::filesystem::path &file) {
  std::vector<pid_t> pids;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent *entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string cmdline = readFile(std::filesystem::path("/proc") / entry->d_name / "cmdline");
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < cmdline.size();) {
      const std::size_t end = cmdline.find('\0', at);
      argv.push_back(cmdline.substr(at, end - at));
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    // Its last three arguments: under an emulator (qemu-user through
    // binfmt_misc) the emulator's own come first.
    std::error_code ignored;
    const std::size_t n = argv.size();
    if (n >= 3 && argv[n - 3].ends_with("simaudio-server") && argv[n - 2] == "run" &&
        std::filesystem::equivalent(argv[n - 1], file, ignored))
      pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

// Waits until a rewrite's temporary file is made in the watched folder
// (true), or until `ended` (the requesting program's output) ends first or
// the deadline passes (false).
bool rewriteBegins(int notify, int ended) {
  const auto deadline = std::chrono::steady_clock::now() + kCaptureDeadline;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{notify, POLLIN, 0}, {ended, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(notify, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(events + at);
      if (event->len > 0 && std::string(event->name).find(".simaudio-rewrite-") != std::string::npos) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (fds[1].revents != 0) return false;  // answered (or gone) without a rewrite
  }
}

// How many rewrite temporaries the folder holds.
int temporaries(const std::filesystem::path &folder) {
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().find(".simaudio-rewrite-") != std::string::npos) ++count;
  return count;
}

// A program that only listens for the service's restart.
struct Watcher {
  explicit Watcher(const std::filesystem::path &system) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    spawnProgram(RESTART_WATCH_PATH, {}, system, out[1], STDERR_FILENO, &pid);
    close(out[1]);
    fd = out[0];
  }
  ~Watcher() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) close(fd);
  }
  // Reads standard output until it holds `line`; false at its end or after the deadline.
  bool saw(const std::string &line) {
    const auto deadline = std::chrono::steady_clock::now() + kCaptureDeadline;
    while (said.find(line) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return said.find(line) != std::string::npos;
      said.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  pid_t pid = -1;
  int fd = -1;
  std::string said;
};

// The server is killed (SIGKILL) at a random point while a program makes a
// multi-output device, mid-write of the file included (a large file makes the
// write long): the file is then the state before or the state after, whole;
// a program listening and a capture see the restart; the next call starts a
// new server, which answers from the file.
TEST(Programs, AServerKilledAtAnyPointLeavesTheFileWholeAndServesAgain) {
  ScratchDir dir;
  // A note of 1 MB, which the server keeps and writes back with every change.
  const auto system =
      writeSystemFile(dir, "system.json", R"({"note": ")" + std::string(1 << 20, 'x') + R"(", "devices": [
    {"id": 20, "uid": "spk", "output": [2], "nominalRate": 48000},
    {"id": 21, "uid": "mic", "input": [2], "nominalRate": 48000}]})");
  ServerStop stop(system);
  std::mt19937 random(std::random_device{}());
  const auto aggregateUids = [&] {
    std::set<std::string> uids;
    const Json file = Json::parse(readFile(system), nullptr, false);
    EXPECT_FALSE(file.is_discarded()) << "the file is not whole";
    if (file.is_discarded()) return uids;
    EXPECT_EQ(file.value("note", "").size(), std::size_t{1 << 20});
    for (const Json &device : file["devices"])
      if (device.contains("composition")) uids.insert(device.value("uid", ""));
    return uids;
  };
  // The server's rewrites make "<file>.simaudio-rewrite-XXXXXX" next to it.
  const int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(notify, 0);
  ASSERT_GE(inotify_add_watch(notify, dir.path.c_str(), IN_CREATE), 0);
  int midWrite = 0;  // kills that left a rewrite's temporary file behind
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(runProgram(SIMAUDIO_SERVER_BIN, {"start", system.string()}, system).status, 0);
    const std::vector<pid_t> servers = serverPids(system);
    ASSERT_EQ(servers.size(), 1u);
    Watcher watcher(system);
    ASSERT_TRUE(watcher.saw("listening\n"));
    RunningCapture capture({"mic", "2", "512"}, system, 1 << 20);
    ASSERT_TRUE(streaming(capture));
    const std::set<std::string> before = aggregateUids();

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t maker = -1;
    ASSERT_EQ(spawnTool({"multiout", "M" + std::to_string(round), "spk"}, system, out[1], STDERR_FILENO, &maker), 0);
    close(out[1]);
    if (round % 2 == 0) {
      // Mid-write: as soon as the server has made its temporary file.
      ASSERT_TRUE(rewriteBegins(notify, out[0])) << "no rewrite of the file began";
    } else {
      // Any point from before the request arrives to after the answer.
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
    }
    kill(servers[0], SIGKILL);  // not our child: the maker's end is what the test waits for
    midWrite += temporaries(dir.path);
    int status = 0;
    std::string answered;
    char chunk[512];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) answered.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    waitpid(maker, &status, 0);

    const std::set<std::string> after = aggregateUids();
    const Json made = Json::parse(answered, nullptr, false);
    if (!made.is_discarded() && made.value("ok", false)) {
      // Answered: the change is in the file.
      std::set<std::string> expected = before;
      expected.insert(made.value("uid", ""));
      EXPECT_EQ(after, expected);
    } else {
      EXPECT_TRUE(after == before || (after.size() == before.size() + 1 &&
                                      std::includes(after.begin(), after.end(), before.begin(), before.end())));
    }
    EXPECT_TRUE(watcher.saw("restarted\n")) << "the listening program was not told";
    EXPECT_EQ(capture.wait(), 1);
    EXPECT_EQ(capture.err, captureHeader(48000, 2, 2, 512) + "{\"error\":\"audio service restarted\"}\n");
    const ToolRun listed = runTool({"list"}, system);
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    for (const std::string &uid : after) EXPECT_NE(listed.out.find(uid), std::string::npos) << uid;
  }
  close(notify);
  RecordProperty("killsMidWrite", midWrite);
}

}  // namespace
