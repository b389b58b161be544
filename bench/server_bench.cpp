// What the simulated audio server's process costs a program: a property read
// as a client (a round trip over the server's socket) against the same read
// in process, and the wall time of `kq-audio list` both ways.
//
// BM_PropertyRead/<mode>: one read of a device's nominal rate, repeated; each
// iteration runs a batch of reads in a child process of this one that takes
// the mode (0: in process, SIMAUDIO_IN_PROCESS=1; 1: client of a server
// process), since a process takes its form once. Counter "us_per_read" is the
// median per read.
// BM_List/<mode>: `kq-audio list` of a machine of RINGFOLD_BENCH_DEVICES file
// devices (default 200), as a user runs it: in process (0), as a client of a
// server that runs already (1), and as the first client, which starts the
// server (2). Counter "list_ms" is the median.
//
//   build/default/bench/server_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <CoreAudio/AudioHardware.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kReadsPerBatch = 20000;

[[noreturn]] void Fail(const std::string &what) {
  std::fprintf(stderr, "server_bench: %s\n", what.c_str());
  std::exit(1);
}

size_t DeviceCount() {
  const char *text = std::getenv("RINGFOLD_BENCH_DEVICES");
  const long n = text ? std::atol(text) : 200;
  return n > 0 ? static_cast<size_t>(n) : 200;
}

struct Scratch {
  fs::path dir;
  std::string file, sockets;
  Scratch() {
    std::string name = (fs::temp_directory_path() / "server-bench-XXXXXX").string();
    if (!::mkdtemp(name.data())) Fail("cannot make a scratch directory");
    dir = name;
    sockets = (dir / "sockets").string();
    fs::create_directory(sockets);
    fs::permissions(sockets, fs::perms::owner_all);
    std::ostringstream text;
    text << "{\n  \"devices\": [\n";
    const size_t n = DeviceCount();
    for (size_t i = 0; i < n; ++i)
      text << "    {\"id\": " << 10 + i << ", \"uid\": \"dev-" << i << "\", \"name\": \"Device " << i
           << "\", \"manufacturer\": \"Bench\", \"transport\": \"usb \", \"input\": [2], \"output\": [2], "
              "\"nominalRate\": 48000, \"rates\": [44100, 48000]}"
           << (i + 1 < n ? ",\n" : "\n");
    text << "  ]\n}\n";
    file = (dir / "system.json").string();
    std::ofstream(file, std::ios::binary) << text.str();
  }
  ~Scratch() {
    Run({SIMAUDIO_SERVER_PATH, "stop", file}, false);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::vector<std::string> Environment(bool inProcess) const {
    return {"SIMAUDIO_SYSTEM_FILE=" + file, "SIMAUDIO_SOCKET_DIR=" + sockets,
            std::string("SIMAUDIO_IN_PROCESS=") + (inProcess ? "1" : "0")};
  }
  // Runs a program with this machine's environment; its wall time in seconds.
  double Run(const std::vector<std::string> &args, bool inProcess) const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> envText = Environment(inProcess);
    std::vector<char *> env;
    for (auto &e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> argText = args;
    std::vector<char *> argv;
    for (auto &a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) Fail("cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto end = Clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(args[0] + " " + args[1] + " failed");
    return std::chrono::duration<double>(end - start).count();
  }
};

const Scratch &Machine() {
  static const Scratch scratch;
  return scratch;
}

// Seconds per read, measured in a child that takes the form asked for.
double ReadSeconds(bool inProcess) {
  int fds[2];
  if (::pipe(fds) != 0) Fail("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    for (const auto &e : Machine().Environment(inProcess)) ::putenv(::strdup(e.c_str()));
    const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    // The first read loads the file (in process) or connects (as a client).
    if (AudioObjectGetPropertyData(10, &a, 0, nullptr, &size, &rate) != 0 || rate != 48000) ::_exit(1);
    const auto start = Clock::now();
    for (int i = 0; i < kReadsPerBatch; ++i) {
      size = sizeof rate;
      if (AudioObjectGetPropertyData(10, &a, 0, nullptr, &size, &rate) != 0) ::_exit(1);
      benchmark::DoNotOptimize(rate);
    }
    const double perRead = std::chrono::duration<double>(Clock::now() - start).count() / kReadsPerBatch;
    if (::write(fds[1], &perRead, sizeof perRead) != sizeof perRead) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  double perRead = 0;
  const bool got = ::read(fds[0], &perRead, sizeof perRead) == sizeof perRead;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the reads failed");
  return perRead;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PropertyRead(benchmark::State &state) {
  const bool inProcess = state.range(0) == 0;
  std::vector<double> reads;
  for (auto _ : state) {
    const double s = ReadSeconds(inProcess);
    reads.push_back(s);
    state.SetIterationTime(s);
  }
  state.SetLabel(inProcess ? "in process" : "client");
  state.counters["us_per_read"] = Median(reads) * 1e6;
}
BENCHMARK(BM_PropertyRead)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

void BM_List(benchmark::State &state) {
  const Scratch &m = Machine();
  const int mode = static_cast<int>(state.range(0));
  std::vector<double> lists;
  for (auto _ : state) {
    if (mode == 1) m.Run({KQ_AUDIO_PATH, "list"}, false);  // a server that runs already
    if (mode == 2) m.Run({SIMAUDIO_SERVER_PATH, "stop", m.file}, false);
    const double s = m.Run({KQ_AUDIO_PATH, "list"}, mode == 0);
    lists.push_back(s);
    state.SetIterationTime(s);
  }
  state.SetLabel(mode == 0 ? "in process" : mode == 1 ? "client, server running" : "client, server started");
  state.counters["devices"] = static_cast<double>(DeviceCount());
  state.counters["list_ms"] = Median(lists) * 1e3;
}
BENCHMARK(BM_List)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
