// The backend of a device described by the system file: its properties are
// the model's (Properties.cpp); its clock is the host clock at its nominal
// rate; its input carries the signal the file describes and its output can be
// recorded to a raw file of interleaved 32-bit floats (every channel of the
// device, stream after stream, frame by frame).
#include "InputFiles.h"
#include "Server.h"
#include "Simulator.h"

#include <mach/mach_time.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace simaudio {
namespace {

struct FileDeviceState {
  AudioObjectID id = 0;
  FileDeviceIO io;
  std::vector<UInt32> inputChannels, outputChannels;  // per stream
  std::atomic<Float64> rate{0};
  std::atomic<Float64> ticksPerFrame{0};
  std::atomic<UInt64> anchor{0};
  std::atomic<UInt64> seed{0};
  std::mutex startMutex;  // guards `starts`; held only by start/stop, which call nothing out
  int starts = 0;         // the device's own run and those of aggregates it is a member of
  FILE *record = nullptr;         // opened at the first start; IO thread and start/stop only
  std::vector<Float32> scratch;   // one cycle of every output channel, for the recording
};

// Lives as long as the process: the IO thread may still hold a state while a
// test loads another system file.
std::vector<std::unique_ptr<FileDeviceState>> &states() {
  static auto *all = new std::vector<std::unique_ptr<FileDeviceState>>;
  return *all;
}

FileDeviceState &st(void *state) { return *static_cast<FileDeviceState *>(state); }

// A start from idle anchors the clock; further starts (an aggregate over a
// running device) share the running timeline.
OSStatus fileStart(void *state) {
  FileDeviceState &s = st(state);
  std::optional<Float64> rate;
  withSystem([&](System &sys) -> OSStatus {
    if (Device *d = findDevice(sys, s.id)) rate = d->nominalRate;
    return 0;
  });
  // A device without a rate runs at 48000 Hz; one whose rate is outside what
  // runs does not start, as its clock would have no meaning.
  if (rate && *rate != 0 && !runnableRate(*rate)) return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::mutex> lock(s.startMutex);
  if (s.starts++ > 0) return 0;
  const Float64 r = rate && *rate > 0 ? *rate : 48000.0;
  mach_timebase_info_data_t tb{};
  mach_timebase_info(&tb);
  s.rate = r;
  s.ticksPerFrame = tb.numer ? static_cast<Float64>(tb.denom) * 1e9 / tb.numer / r : 0.0;
  s.anchor = mach_absolute_time();
  s.seed.fetch_add(1);
  if (!s.io.record.empty() && !s.record) {
    std::string why;
    s.record = openRecording(s.io.record, why);
    if (!s.record) std::fprintf(stderr, "simaudio: %s: %s\n", s.io.record.c_str(), why.c_str());
  }
  return 0;
}

OSStatus fileStop(void *state) {
  FileDeviceState &s = st(state);
  std::lock_guard<std::mutex> lock(s.startMutex);
  if (s.starts > 0) --s.starts;
  if (s.record) std::fflush(s.record);
  return 0;
}

OSStatus fileZero(void *state, Float64 *sample, UInt64 *host, UInt64 *seed) {
  FileDeviceState &s = st(state);
  *sample = 0;
  *host = s.anchor.load();
  *seed = s.seed.load();
  return 0;
}

Float64 fileTicks(void *state) { return st(state).ticksPerFrame.load(); }

UInt32 fileSafety(void *, bool) { return 0; }

OSStatus fileRead(void *state, const CycleTimes &t, UInt32 frames, AudioBufferList *input) {
  FileDeviceState &s = st(state);
  const Float64 rate = s.rate.load(std::memory_order_relaxed);
  UInt32 firstChannel = 0;
  for (UInt32 b = 0; b < input->mNumberBuffers && b < s.inputChannels.size(); ++b) {
    const UInt32 channels = s.inputChannels[b];
    auto *out = static_cast<Float32 *>(input->mBuffers[b].mData);
    if (out) {
      for (UInt32 f = 0; f < frames; ++f) {
        const Float64 when = t.input + f;
        for (UInt32 c = 0; c < channels; ++c)
          out[f * channels + c] = when < 0 ? 0.0f : s.io.input.at(static_cast<UInt64>(when), firstChannel + c, rate);
      }
    }
    firstChannel += channels;
  }
  return 0;
}

OSStatus fileWrite(void *state, const CycleTimes &, UInt32 frames, const AudioBufferList *output) {
  FileDeviceState &s = st(state);
  if (!s.record) return 0;
  UInt32 total = 0;
  for (UInt32 c : s.outputChannels) total += c;
  if (total == 0) return 0;
  s.scratch.resize(static_cast<size_t>(frames) * total);
  UInt32 first = 0;
  for (UInt32 b = 0; b < s.outputChannels.size(); ++b) {
    const UInt32 channels = s.outputChannels[b];
    const auto *in = b < output->mNumberBuffers ? static_cast<const Float32 *>(output->mBuffers[b].mData) : nullptr;
    for (UInt32 f = 0; f < frames; ++f)
      for (UInt32 c = 0; c < channels; ++c) s.scratch[f * total + first + c] = in ? in[f * channels + c] : 0.0f;
    first += channels;
  }
  std::fwrite(s.scratch.data(), sizeof(Float32), s.scratch.size(), s.record);
  return 0;
}

}  // namespace

const DeviceBackend kFileBackend = {
    "file",    nullptr,   nullptr,    nullptr,  nullptr,  nullptr,  fileStart,
    fileStop,  fileZero,  fileTicks,  fileSafety, fileRead, fileWrite,
};

void attachFileDevices(System &sys) {
  for (Device &d : sys.devices) {
    if (d.backend || d.composition) continue;  // hosted devices and aggregates have backends of their own
    auto state = std::make_unique<FileDeviceState>();
    state->id = d.id;
    if (sys.server)
      if (auto it = sys.server->fileDevices.find(d.id); it != sys.server->fileDevices.end()) state->io = it->second;
    for (AudioObjectID id : d.inputStreams)
      if (const Stream *s = findStream(sys, id)) state->inputChannels.push_back(s->channels);
    for (AudioObjectID id : d.outputStreams)
      if (const Stream *s = findStream(sys, id)) state->outputChannels.push_back(s->channels);
    d.backend = &kFileBackend;
    d.backendState = state.get();
    states().push_back(std::move(state));
  }
}

}  // namespace simaudio
