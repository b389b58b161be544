// The cost of one property read answered by the simulated audio server in
// this process: a file device's nominal rate, a stream's format, the system
// object's device list and a process object's PID, each read with
// AudioObjectGetPropertyData on a small machine (8 devices, 2 streams each,
// 2 processes). The figure is the time of one call (the benchmark's ns).
//
//   build/default/bench/property_read_bench
#include <CoreAudio/AudioHardware.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr AudioObjectID kDevice = 14, kStream = 101, kProcess = 90;

// Writes the machine's system file once and points the stand-in at it.
void UseMachine() {
  static const bool done = [] {
    std::string name = (fs::temp_directory_path() / "property-read-bench-XXXXXX").string();
    if (!::mkdtemp(name.data())) {
      std::fprintf(stderr, "property_read_bench: cannot make a scratch directory\n");
      std::exit(1);
    }
    const fs::path file = fs::path(name) / "system.json";
    std::ofstream out(file, std::ios::binary);
    out << "{\"devices\": [\n";
    for (int i = 0; i < 8; ++i)
      out << (i ? ",\n" : "") << "{\"id\": " << 10 + i << ", \"uid\": \"dev-" << i << "\", \"name\": \"Device " << i
          << "\", \"input\": [{\"channels\": 2, \"id\": " << 100 + 2 * i
          << "}], \"output\": [{\"channels\": 2, \"id\": " << 101 + 2 * i
          << "}], \"nominalRate\": 48000, \"rates\": [44100, 48000]}";
    out << "],\n\"processes\": [{\"id\": 90, \"pid\": 4242}, {\"id\": 91, \"pid\": 4243}]}\n";
    out.close();
    ::setenv("SIMAUDIO_SYSTEM_FILE", file.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::path(std::getenv("SIMAUDIO_SYSTEM_FILE")).parent_path(), ignored);
    });
    return true;
  }();
  (void)done;
}

template <class T>
void Read(benchmark::State &state, AudioObjectID object, AudioObjectPropertySelector selector) {
  UseMachine();
  const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  T value{};
  for (auto _ : state) {
    UInt32 size = sizeof value;
    if (AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value) != 0) {
      state.SkipWithError("the read failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
}

void BM_DeviceNominalRate(benchmark::State &state) {
  Read<Float64>(state, kDevice, kAudioDevicePropertyNominalSampleRate);
}
void BM_StreamFormat(benchmark::State &state) {
  Read<AudioStreamBasicDescription>(state, kStream, kAudioStreamPropertyVirtualFormat);
}
void BM_SystemDeviceList(benchmark::State &state) {
  Read<AudioObjectID[8]>(state, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}
void BM_ProcessPID(benchmark::State &state) {
  Read<SInt32>(state, kProcess, kAudioProcessPropertyPID);
}

BENCHMARK(BM_DeviceNominalRate);
BENCHMARK(BM_StreamFormat);
BENCHMARK(BM_SystemDeviceList);
BENCHMARK(BM_ProcessPID);

}  // namespace

BENCHMARK_MAIN();
