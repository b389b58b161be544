// A program with one IOProc on a device, for the tests of IO through the
// audio server (io_clients_test.cpp). SIMAUDIO_SYSTEM_FILE names the system;
// SIMAUDIO_IN_PROCESS=1 runs it in this process instead.
//
//   io_client <device ID> record <cycles> [block]
//     records what its IOProc gets each cycle (the time stamps' sample times,
//     the input list's layout and bytes) and writes a pattern of the cycle
//     into the output; stops itself from inside the last cycle, destroys the
//     IOProc and writes the record to standard output. With "block", the
//     IOProc is a block.
//   io_client <device ID> nested
//     in its first cycle creates a second IOProc on the device and starts it,
//     stops itself, and prints the two statuses ("create start\n").
//   io_client <device ID> hold [hang]
//     says "running" on standard output after the first cycle and waits to be
//     killed: between cycles, or with "hang" inside its second cycle.
#include <CoreAudio/AudioHardware.h>

#include <Block.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct State {
  AudioObjectID device = 0;
  AudioDeviceIOProcID id = nullptr, second = nullptr;
  bool hold = false, hang = false, nested = false;
  OSStatus created = 0, started = 0;
  int cycles = 0;
  int cycle = 0;
  std::string record;
  std::atomic<int> phase{0};  // 1: the first cycle ran; 2: the last one did
};
State gState;

template <class T>
void put(const T &value) {
  gState.record.append(reinterpret_cast<const char *>(&value), sizeof value);
}

OSStatus silent(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *,
                AudioBufferList *, const AudioTimeStamp *, void *) {
  return 0;
}

void cycle(const AudioTimeStamp *now, const AudioBufferList *input, const AudioTimeStamp *inputTime,
           AudioBufferList *output, const AudioTimeStamp *outputTime) {
  State &s = gState;
  const int n = s.cycle++;
  if (s.nested) {
    if (n == 0) {
      s.created = AudioDeviceCreateIOProcID(s.device, silent, nullptr, &s.second);
      s.started = AudioDeviceStart(s.device, s.second);
      AudioDeviceStop(s.device, s.id);
      s.phase = 2;
      s.phase.notify_all();
    }
    return;
  }
  if (s.hold) {
    if (n == 0) {
      s.phase = 1;
      s.phase.notify_all();
    }
    if (s.hang && n == 1)
      for (;;) pause();
    return;
  }
  if (n >= s.cycles) return;  // never: it stopped itself
  put(now->mSampleTime);
  put(inputTime->mSampleTime);
  put(outputTime->mSampleTime);
  put(input->mNumberBuffers);
  for (UInt32 i = 0; i < input->mNumberBuffers; ++i) {
    const AudioBuffer &b = input->mBuffers[i];
    put(b.mNumberChannels);
    put(b.mDataByteSize);
    put(static_cast<UInt32>(b.mData != nullptr));
    if (b.mData) s.record.append(static_cast<const char *>(b.mData), b.mDataByteSize);
  }
  put(output->mNumberBuffers);
  for (UInt32 i = 0; i < output->mNumberBuffers; ++i) {
    auto *data = static_cast<Float32 *>(output->mBuffers[i].mData);
    const UInt32 count = output->mBuffers[i].mDataByteSize / sizeof(Float32);
    put(output->mBuffers[i].mNumberChannels);
    put(count);
    for (UInt32 k = 0; data && k < count; ++k)
      data[k] = static_cast<Float32>(static_cast<int>((n * 131 + i * 17 + k) % 2001) - 1000) / 1000.0f;
  }
  if (n + 1 == s.cycles) {
    put(AudioDeviceStop(s.device, s.id));  // from inside the cycle
    s.phase = 2;
    s.phase.notify_all();
  }
}

OSStatus procCycle(AudioObjectID, const AudioTimeStamp *now, const AudioBufferList *input,
                   const AudioTimeStamp *inputTime, AudioBufferList *output, const AudioTimeStamp *outputTime, void *) {
  cycle(now, input, inputTime, output, outputTime);
  return 0;
}

int fail(const char *what, OSStatus status) {
  std::fprintf(stderr, "io_client: %s failed (%d)\n", what, static_cast<int>(status));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: io_client <device ID> record <cycles> [block] | nested | hold [hang]\n");
    return 2;
  }
  State &s = gState;
  const std::string mode = argv[2];
  s.hold = mode == "hold";
  s.hang = s.hold && argc > 3 && std::strcmp(argv[3], "hang") == 0;
  s.nested = mode == "nested";
  const bool block = !s.hold && argc > 4 && std::strcmp(argv[4], "block") == 0;
  s.cycles = s.hold || s.nested ? 0 : std::atoi(argc > 3 ? argv[3] : "0");
  if (!s.hold && !s.nested && s.cycles <= 0) return 2;
  s.record.reserve(static_cast<size_t>(s.cycles) * 65536);
  s.device = static_cast<AudioObjectID>(std::strtoul(argv[1], nullptr, 10));
  OSStatus st = 0;
  if (block)
    st = AudioDeviceCreateIOProcIDWithBlock(
        &s.id, s.device, nullptr,
        ^(const AudioTimeStamp *now, const AudioBufferList *input, const AudioTimeStamp *inputTime,
          AudioBufferList *output, const AudioTimeStamp *outputTime) {
          cycle(now, input, inputTime, output, outputTime);
        });
  else
    st = AudioDeviceCreateIOProcID(s.device, procCycle, nullptr, &s.id);
  if (st) return fail("create IOProc", st);
  if ((st = AudioDeviceStart(s.device, s.id))) return fail("start", st);
  s.phase.wait(0);
  if (s.hold) {
    std::fputs("running\n", stdout);
    std::fflush(stdout);
    for (;;) pause();
  }
  s.phase.wait(1);
  if (s.nested) {
    if (s.second) AudioDeviceDestroyIOProcID(s.device, s.second);
    AudioDeviceDestroyIOProcID(s.device, s.id);
    std::printf("%d %d\n", static_cast<int>(s.created), static_cast<int>(s.started));
    return 0;
  }
  if ((st = AudioDeviceDestroyIOProcID(s.device, s.id))) return fail("destroy IOProc", st);
  std::fwrite(s.record.data(), 1, s.record.size(), stdout);
  return 0;
}
