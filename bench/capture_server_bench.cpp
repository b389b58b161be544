// Simulated capture with a player: `kq-audio capture` of the hosted loopback
// device's 8 channels while a player of the system file plays into it, on the
// simulated clock, which runs as fast as the machine allows. In process
// (SIMAUDIO_IN_PROCESS=1: the tool runs the server's model and IO thread
// itself) against through the server (the IO thread in the server process,
// the capture's IOProc in kq-audio, fed through shared memory), at 512 and
// 4,096 frames a cycle. The goal through the server: at least 100 times real
// time at 512 frames.
//
// Each iteration starts the capture (the server, when there is one, runs
// already), reads its standard output until it holds a minute of audio
// (48,000 frames a second), counted from its first byte, then stops it with
// SIGTERM. Counter "x_realtime": seconds of audio per wall second.
//
//   build/default/bench/capture_server_bench
//   RINGFOLD_BENCH_PLAYER=sine build/default/bench/capture_server_bench   (a player of sines)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000;
constexpr double kSeconds = 60;
constexpr size_t kChannels = 8;

[[noreturn]] void Fail(const std::string &what) {
  std::fprintf(stderr, "capture_server_bench: %s\n", what.c_str());
  std::exit(1);
}

// The player's signal: the frame counter (cheap to make), or with
// RINGFOLD_BENCH_PLAYER=sine a sine per channel (a sin() a sample).
std::string PlayerSignal() {
  const char *player = std::getenv("RINGFOLD_BENCH_PLAYER");
  if (player && std::string(player) == "sine")
    return R"({"sine": [{"frequency": 440, "amplitude": 0.5}, {"frequency": 1000, "amplitude": 0.25}]})";
  return R"({"frameCounter": true})";
}

struct Scratch {
  fs::path dir, file;
  Scratch() {
    std::string name = (fs::temp_directory_path() / "capture-server-bench-XXXXXX").string();
    if (!::mkdtemp(name.data())) Fail("cannot make a scratch directory");
    dir = name;
    file = dir / "system.json";
    std::ofstream(file) << R"({
  "plugInFolder": ")" << fs::path(RINGFOLD_DRIVER_BUNDLE).parent_path().string()
                        << R"(",
  "clock": "simulated",
  "devices": [{"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}],
  "players": [{"device": "com.kovrane.ringfold.8ch",
               "signal": )"
                        << PlayerSignal() << R"(}]
}
)";
  }
  ~Scratch() {
    Run({SIMAUDIO_SERVER, "stop", file.string()}, false);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  pid_t Start(const std::vector<std::string> &arguments, bool inProcess, int out) const {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("SIMAUDIO_SYSTEM_FILE=" + file.string());
    env.push_back(std::string("SIMAUDIO_IN_PROCESS=") + (inProcess ? "1" : "0"));
    env.push_back("SIMAUDIO_SERVER_IDLE_SECONDS=30");
    std::vector<char *> envp, argv;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = arguments;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
      posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) Fail("cannot run " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  void Run(const std::vector<std::string> &arguments, bool inProcess) const {
    const pid_t pid = Start(arguments, inProcess, -1);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

Scratch &TheScratch() {
  static Scratch s;
  return s;
}

// One minute of simulated capture; its wall seconds from the first byte.
double CaptureMinute(bool inProcess, int frames) {
  const Scratch &s = TheScratch();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) Fail("cannot make a pipe");
  const pid_t pid =
      s.Start({KQ_AUDIO, "capture", "Ringfold Audio 8ch", std::to_string(kChannels), std::to_string(frames)}, inProcess,
              pipeFds[1]);
  close(pipeFds[1]);
  const size_t want = static_cast<size_t>(kRate * kSeconds) * kChannels * 2;
  std::vector<char> buffer(1 << 20);
  size_t got = 0;
  Clock::time_point first{};
  while (got < want) {
    const ssize_t n = read(pipeFds[0], buffer.data(), buffer.size());
    if (n <= 0) Fail("the capture ended early");
    if (got == 0) first = Clock::now();
    got += static_cast<size_t>(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
  kill(pid, SIGTERM);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return seconds;
}

void BM_SimulatedCapture(benchmark::State &state, bool throughServer) {
  const int frames = static_cast<int>(state.range(0));
  if (throughServer) TheScratch().Run({SIMAUDIO_SERVER, "start", TheScratch().file.string()}, false);
  double wall = 0;
  for (auto _ : state) {
    const double seconds = CaptureMinute(!throughServer, frames);
    state.SetIterationTime(seconds);
    wall += seconds;
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()) / wall);
}

BENCHMARK_CAPTURE(BM_SimulatedCapture, in_process, false)
    ->Arg(512)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SimulatedCapture, through_server, true)
    ->Arg(512)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
