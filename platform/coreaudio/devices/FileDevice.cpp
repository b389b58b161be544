// The backend of a device described by the system file: its properties are
// the model's (Properties.cpp: a rate set goes through the file); its clock
// runs at its nominal rate on the host clock, made fast or slow by its
// "clockPPM"; its input carries the signal the file describes and its output can be
// recorded to a raw file of interleaved 32-bit floats (every channel of the
// device, stream after stream, frame by frame).
#include "devices/InputFiles.h"
#include "server/Server.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <memory>
#include <mutex>
#include <vector>

namespace simaudio {
namespace {

struct FileDeviceState {
  Server *server = nullptr;  // the owner, which outlives the state
  AudioObjectID id = 0;
  FileDeviceIO io;
  std::vector<UInt32> inputChannels, outputChannels;  // per stream
  std::atomic<Float64> rate{0};
  std::atomic<Float64> ticksPerFrame{0};
  std::atomic<UInt64> anchor{0};
  std::atomic<UInt64> seed{0};
  std::mutex startMutex;           // guards `starts`; held only by start/stop, which call nothing out
  int starts = 0;                  // the device's own run and those of aggregates it is a member of
  FILE *record = nullptr;          // opened at the first start; IO thread and start/stop only
  std::vector<Float32> scratch;    // scratchFrames of every output channel, for the recording; made with the state
  UInt32 scratchFrames = 0;        // 0: no scratch, nothing is recorded
  std::vector<char> recordBuffer;  // the recording's stdio buffer
  ~FileDeviceState() {
    if (record) std::fclose(record);
  }
};

constexpr UInt32 kScratchFrames = 1024;  // at most; a longer cycle is recorded in parts

FileDeviceState &st(void *state) {
  return *static_cast<FileDeviceState *>(state);
}

// A start from idle anchors the clock; further starts (an aggregate over a
// running device) share the running timeline.
OSStatus fileStart(void *state) {
  FileDeviceState &s = st(state);
  std::optional<Float64> rate;
  s.server->withModel([&](System &sys) -> OSStatus {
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
  // A clock that is fast runs more frames in a host second: fewer ticks each.
  const Float64 ticks = tb.numer ? static_cast<Float64>(tb.denom) * 1e9 / tb.numer / r : 0.0;
  s.ticksPerFrame = s.io.clockPPM == 0 ? ticks : ticks / (1.0 + s.io.clockPPM * 1e-6);
  s.anchor = mach_absolute_time();
  s.seed.fetch_add(1);
  if (!s.io.record.empty() && !s.record && s.scratchFrames == 0) {
    // Run by an aggregate with shorter cycles than its own buffers allow.
    std::fprintf(stderr, "simaudio: %s: not recorded: the device's output buffers would pass %s\n", s.io.record.c_str(),
                 sizeText(kMaxBufferBytes).c_str());
  } else if (!s.io.record.empty() && !s.record) {
    std::string why;
    s.record = openRecording(s.io.record, why);
    if (!s.record) std::fprintf(stderr, "simaudio: %s: %s\n", s.io.record.c_str(), why.c_str());
    // The stream's buffer is ours, made here: the IO thread's writes allocate nothing.
    else
      std::setvbuf(s.record, s.recordBuffer.data(), _IOFBF, s.recordBuffer.size());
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

Float64 fileTicks(void *state) {
  return st(state).ticksPerFrame.load();
}

UInt32 fileSafety(void *, bool) {
  return 0;
}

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

// The IO thread: interleaves every output channel into the scratch made with
// the state, a part at a time, and appends it to the recording.
OSStatus fileWrite(void *state, const CycleTimes &, UInt32 frames, const AudioBufferList *output) {
  FileDeviceState &s = st(state);
  const UInt32 width = total(s.outputChannels);
  if (!s.record || width == 0 || s.scratchFrames == 0) return 0;
  for (UInt32 done = 0; done < frames;) {
    const UInt32 part = std::min(frames - done, s.scratchFrames);
    UInt32 first = 0;
    for (UInt32 b = 0; b < s.outputChannels.size(); ++b) {
      const UInt32 channels = s.outputChannels[b];
      const auto *in = b < output->mNumberBuffers ? static_cast<const Float32 *>(output->mBuffers[b].mData) : nullptr;
      for (UInt32 f = 0; f < part; ++f)
        for (UInt32 c = 0; c < channels; ++c)
          s.scratch[f * width + first + c] = in ? in[(done + f) * channels + c] : 0.0f;
      first += channels;
    }
    std::fwrite(s.scratch.data(), sizeof(Float32), static_cast<size_t>(part) * width, s.record);
    done += part;
  }
  return 0;
}

}  // namespace

const DeviceBackend kFileBackend = {
    .kind = "file",
    // The model answers its properties, under the server's mutex.
    .hasProperty = nullptr,
    .isSettable = nullptr,
    .getSize = nullptr,
    .getData = nullptr,
    .setData = nullptr,
    .startIO = fileStart,
    .stopIO = fileStop,
    .zeroTimeStamp = fileZero,
    .hostTicksPerFrame = fileTicks,
    .safetyOffset = fileSafety,
    .readInput = fileRead,
    .writeOutput = fileWrite,
};

std::shared_ptr<void> makeFileDevice(Server &server, const Device &d) {
  auto state = std::make_shared<FileDeviceState>();
  state->server = &server;
  state->id = d.id;
  state->io = d.file;
  state->inputChannels = d.inputChannels;
  state->outputChannels = d.outputChannels;
  // No larger than one of the device's output buffers, and made only when
  // those fit: a device whose buffers don't is described, never run (IOProcs.cpp).
  const UInt32 maxFrames = std::max(d.bufferFrameSizeMax, d.bufferFrameSize);
  const uint64_t width = total(d.outputChannels);
  if (!d.file.record.empty() && width > 0 && width * maxFrames <= kMaxBufferBytes / sizeof(Float32)) {
    state->scratchFrames = std::min(kScratchFrames, maxFrames);
    state->scratch.assign(static_cast<size_t>(state->scratchFrames) * width, 0.0f);
    state->recordBuffer.resize(1 << 16);
  }
  return state;
}

Float32 Signal::at(UInt64 frame, UInt32 channel, Float64 rate) const {
  switch (kind) {
    case Kind::Silence:
      return 0.0f;
    case Kind::Constant:
      return constants[std::min<size_t>(channel, constants.size() - 1)];
    case Kind::Sine: {
      const auto &[frequency, amplitude] = sines[std::min<size_t>(channel, sines.size() - 1)];
      if (rate <= 0) return 0.0f;
      if (frequency == 0) return static_cast<Float32>(amplitude * 0.0);  // sin(0), without the call
      // The phase from the frame within whole periods keeps long runs exact enough.
      const Float64 phase = std::fmod(static_cast<Float64>(frame) * frequency / rate, 1.0);
      return static_cast<Float32>(amplitude * std::sin(2.0 * std::numbers::pi * phase));
    }
    case Kind::FrameCounter:
      // Half a step above the value, so that truncation after × 32767 gives it.
      return (static_cast<Float32>((frame % 4096) * 8 + channel % 8) + 0.5f) / 32767.0f;
    case Kind::Samples: {
      // Frames past the samples first: frame × channels would wrap for frames
      // near 2^64 / channels and land back inside them.
      if (channel >= fileChannels || frame > samples->size() / fileChannels) return 0.0f;
      const UInt64 index = frame * fileChannels + channel;
      return index < samples->size() ? (*samples)[index] : 0.0f;
    }
  }
  return 0.0f;
}

}  // namespace simaudio
