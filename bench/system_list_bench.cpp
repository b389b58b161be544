// How `kq-audio list` scales with the size of the system file: a machine of
// 100,000 file devices (each with a UID, a name, one input and one output
// stream and two rates; about 24 MB of JSON), listed by the built tool as a
// user runs it, against parsing the same text with the JSON library alone
// (nlohmann::json::parse, no schema, no model). The goal is a list within 20
// times the parse.
//
// Each iteration times one parse and one list (a process started with
// posix_spawn, its output to /dev/null), alternating which goes first. The
// counter "ratio" is the median over iterations of list time over parse time;
// parse_ms and list_ms are the medians. Wall time, since the list is another
// process.
//
//   build/default/bench/system_list_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//   RINGFOLD_BENCH_DEVICES=20000 build/default/bench/system_list_bench   (a smaller machine)
#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string &what) {
  std::fprintf(stderr, "system_list_bench: %s\n", what.c_str());
  std::exit(1);
}

size_t DeviceCount() {
  const char *text = std::getenv("RINGFOLD_BENCH_DEVICES");
  const long n = text ? std::atol(text) : 100000;
  return n > 0 ? static_cast<size_t>(n) : 100000;
}

// A scratch directory, removed when the benchmark ends.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string name = (fs::temp_directory_path() / "system-list-bench-XXXXXX").string();
    if (!::mkdtemp(name.data())) Fail("cannot make a scratch directory");
    dir = name;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// The machine's system file, written once into the scratch directory.
const fs::path &SystemFile() {
  static const Scratch scratch;
  static const fs::path path = [] {
    const fs::path dir = scratch.dir;
    std::ostringstream text;
    text << "{\n  \"devices\": [\n";
    const size_t n = DeviceCount();
    for (size_t i = 0; i < n; ++i) {
      text << "    {\"id\": " << 10 + i << ", \"uid\": \"dev-" << i << "\", \"name\": \"Device " << i
           << "\", \"manufacturer\": \"Bench\", \"transport\": \"usb \", \"input\": [2], \"output\": [2], "
              "\"nominalRate\": 48000, \"rates\": [44100, 48000]}"
           << (i + 1 < n ? ",\n" : "\n");
    }
    text << "  ]\n}\n";
    const fs::path file = fs::path(dir) / "system.json";
    std::ofstream(file, std::ios::binary) << text.str();
    return file;
  }();
  return path;
}

std::string ReadAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double ParseSeconds(const std::string &text) {
  const auto start = Clock::now();
  nlohmann::json parsed = nlohmann::json::parse(text);
  benchmark::DoNotOptimize(parsed);
  const auto end = Clock::now();
  if (parsed["devices"].size() != DeviceCount()) Fail("the parse lost devices");
  return std::chrono::duration<double>(end - start).count();
}

double ListSeconds() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string variable = "SIMAUDIO_SYSTEM_FILE=" + SystemFile().string();
  // The model's own scaling: the tool loads the file itself (bench/server_bench
  // measures what the server's socket adds).
  std::vector<char *> env{const_cast<char *>(variable.c_str()), const_cast<char *>("SIMAUDIO_IN_PROCESS=1"), nullptr};
  char *argv[] = {const_cast<char *>(KQ_AUDIO_PATH), const_cast<char *>("list"), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, KQ_AUDIO_PATH, &actions, nullptr, argv, env.data()) != 0) Fail("cannot start kq-audio");
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("kq-audio list failed");
  return std::chrono::duration<double>(end - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ListVsParse(benchmark::State &state) {
  const std::string text = ReadAll(SystemFile());
  std::vector<double> parse, list, ratio;
  bool parseFirst = true;
  for (auto _ : state) {
    double p = 0, l = 0;
    if (parseFirst) {
      p = ParseSeconds(text);
      l = ListSeconds();
    } else {
      l = ListSeconds();
      p = ParseSeconds(text);
    }
    parseFirst = !parseFirst;
    parse.push_back(p);
    list.push_back(l);
    ratio.push_back(l / p);
    state.SetIterationTime(l);
  }
  state.counters["devices"] = static_cast<double>(DeviceCount());
  state.counters["parse_ms"] = Median(parse) * 1e3;
  state.counters["list_ms"] = Median(list) * 1e3;
  state.counters["ratio"] = Median(ratio);
}
BENCHMARK(BM_ListVsParse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
