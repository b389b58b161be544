// simaudio-play: a program of the simulated machine that plays into a device
// from its own process, as any application would: through Core Audio's
// public IOProc calls (AudioDeviceCreateIOProcIDWithBlock, AudioDeviceStart,
// AudioDeviceStop), for a set number of frames. What it plays is a signal as
// the system file describes one, or a raw file of 32-bit floats or 16-bit
// integers. Usage: see kUsage.
#include "devices/InputFiles.h"
#include "store/Model.h"
#include "store/SystemFile.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <Block.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Four arguments select the signal form and six the raw-file form; main checks that count first.
constexpr const char kUsage[] =
    "usage: simaudio-play <device> <frames> <signal>\n"
    "       simaudio-play <device> <frames> --f32|--s16 <file> <channels>\n"
    "  <device>   a device's UID or exact name\n"
    "  <frames>   how many frames to play, from 1\n"
    "  <signal>   a signal of the system file, as JSON: {\"sine\": {\"frequency\": 440, \"amplitude\": 0.25}},\n"
    "             {\"constant\": 0.5}, {\"frameCounter\": true}, {\"file\": \"x.f32\", \"channels\": 2}\n"
    "  --f32, --s16  a raw file of interleaved 32-bit floats or signed 16-bit little-endian integers\n"
    "             (a sample v plays as v / 32768), of <channels> channels, played once, then silence\n";

// Status 2 marks a bad command line and 1 (fail) a failure after that; an empty problem prints
// only the usage text.
[[noreturn]] void usage(const std::string &problem) {
  if (!problem.empty()) std::fprintf(stderr, "simaudio-play: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

[[noreturn]] void fail(const std::string &problem) {
  std::fprintf(stderr, "simaudio-play: %s\n", problem.c_str());
  std::exit(1);
}

// A whole number from 1 to `most`, all digits; nothing otherwise.
std::optional<std::uint64_t> count(const char *text, std::uint64_t most) {
  // The first character must be a digit because strtoull would otherwise skip leading spaces and
  // accept a sign, reading "-1" as a huge value.
  if (*text < '0' || *text > '9') return std::nullopt;
  errno = 0;
  char *end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // errno catches overflow (ERANGE) and *end catches trailing text: "12" gives 12, while "0",
  // "12x" and anything above most give nothing.
  if (errno != 0 || *end != '\0' || value < 1 || value > most) return std::nullopt;
  return value;
}

// A raw file's samples as a signal, played once from its first frame.
simaudio::Signal rawFile(const char *format, const char *path, const char *channelText) {
  const std::optional<std::uint64_t> channels = count(channelText, 4096);
  if (!channels) usage(std::string("channels: expected a whole number from 1 to 4096, not \"") + channelText + "\"");
  simaudio::Signal signal;
  signal.kind = simaudio::Signal::Kind::Samples;
  signal.fileChannels = static_cast<UInt32>(*channels);
  std::string problem;
  // Any format but --f32 is decoded as --s16; main lets only these two through.
  if (std::strcmp(format, "--f32") == 0) {
    simaudio::SampleFiles files;
    std::shared_ptr<const std::vector<float>> samples;
    if (!simaudio::readSampleFile(path, simaudio::kMaxSampleFileBytes, files, samples, problem))
      fail(std::string(path) + ": " + problem);
    signal.samples = samples;
    return signal;
  }
  std::string bytes;
  // Half the byte limit: each 2-byte sample becomes a 4-byte float, so the decoded samples stay
  // within kMaxSampleFileBytes.
  if (!simaudio::readRegularFile(path, simaudio::kMaxSampleFileBytes / 2, bytes, problem))
    fail(std::string(path) + ": " + problem);
  // An odd trailing byte is dropped, since size / 2 rounds down.
  auto samples = std::make_shared<std::vector<float>>(bytes.size() / 2);
  for (std::size_t i = 0; i < samples->size(); ++i) {
    const auto low = static_cast<unsigned char>(bytes[2 * i]);
    const auto high = static_cast<unsigned char>(bytes[2 * i + 1]);
    // Little-endian: bytes 0x00 0x80 make 0x8000, which as int16_t is -32768 and plays as -1.0;
    // bytes 0xFF 0x7F make 32767, just under 1.0.
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | high << 8));
    (*samples)[i] = static_cast<float>(value) / 32768.0f;
  }
  signal.samples = std::move(samples);
  return signal;
}

simaudio::Signal describedSignal(const char *text) {
  simaudio::Json json;
  try {
    json = simaudio::Json::parse(simaudio::markOverflowingNumbers(text));
  } catch (const std::exception &e) {
    usage(std::string("signal: ") + e.what());
  }
  // getcwd fails when the working folder's path needs more than these 4096 bytes, and that ends
  // the program.
  char folder[4096];
  if (getcwd(folder, sizeof folder) == nullptr)
    fail(std::string("cannot read the working folder: ") + std::strerror(errno));
  simaudio::Signal signal;
  const std::string problem = simaudio::parseSignal(json, "signal", folder, signal);
  if (!problem.empty()) usage(problem);
  return signal;
}

std::string text(CFStringRef string) {
  if (string == nullptr) return {};
  // The bound plus one leaves room for the NUL; the bound can exceed the real UTF-8 length, so the
  // string is cut at the first NUL afterwards.
  const CFIndex most = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::string bytes(static_cast<std::size_t>(most), '\0');
  if (!CFStringGetCString(string, bytes.data(), most, kCFStringEncodingUTF8)) return {};
  bytes.resize(std::strlen(bytes.c_str()));
  return bytes;
}

std::string textProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  CFStringRef value = nullptr;
  UInt32 size = sizeof value;
  // The property hands back a string the caller owns, which is why it is released once copied.
  if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != noErr || value == nullptr) return {};
  std::string result = text(value);
  CFRelease(value);
  return result;
}

// The device with this UID, else with this name; 0 when none has either.
AudioObjectID findDevice(const std::string &wanted) {
  const AudioObjectPropertyAddress list{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  // size comes back in bytes, so the device count is size / sizeof(AudioObjectID); an empty list
  // gives 0, as a failure does.
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size) != noErr) return 0;
  std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID));
  if (devices.empty() ||
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, devices.data()) != noErr)
    return 0;
  // The second call may report fewer bytes than the first if devices went away in between, so the
  // list is cut to what was written.
  devices.resize(size / sizeof(AudioObjectID));
  // For example, if one device is named X and a later one has UID X, the later one is returned.
  for (AudioObjectID device : devices)
    if (textProperty(device, kAudioDevicePropertyDeviceUID) == wanted) return device;
  for (AudioObjectID device : devices)
    if (textProperty(device, kAudioObjectPropertyName) == wanted) return device;
  return 0;
}

// Sums the channels of every output stream; 0 means no outputs or a layout that could not be read.
UInt32 outputChannels(AudioObjectID device) {
  const AudioObjectPropertyAddress layout{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput,
                                          kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  // The size must at least cover the buffer count before mNumberBuffers is read.
  if (AudioObjectGetPropertyDataSize(device, &layout, 0, nullptr, &size) != noErr ||
      size < offsetof(AudioBufferList, mBuffers))
    return 0;
  std::vector<unsigned char> bytes(size);
  auto *list = reinterpret_cast<AudioBufferList *>(bytes.data());
  if (AudioObjectGetPropertyData(device, &layout, 0, nullptr, &size, list) != noErr) return 0;
  // room is how many AudioBuffer entries the bytes really hold, so a larger mNumberBuffers cannot
  // read past the vector: with size = offsetof(AudioBufferList, mBuffers) + 2 *
  // sizeof(AudioBuffer), at most 2 buffers are summed.
  const UInt32 room = static_cast<UInt32>((size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer));
  UInt64 channels = 0;
  for (UInt32 b = 0; b < std::min(list->mNumberBuffers, room); ++b) channels += list->mBuffers[b].mNumberChannels;
  // Summed in 64 bits and clamped, so many wide streams cannot wrap to a small count.
  return static_cast<UInt32>(std::min<UInt64>(channels, UINT32_MAX));
}

// How the play ended, set once by the IOProc or a listener; the main thread
// waits for it.
enum End : int { kPlaying = 0, kPlayed, kDeviceGone, kServiceRestarted };
std::atomic<int> gEnd{kPlaying};
sem_t gEnded;

// Any thread, the IO thread included: no lock, no allocation; sem_post only
// wakes the main thread.
void endPlay(End reason) {
  int playing = kPlaying;
  // Only the first reason sticks: the exchange succeeds only from kPlaying, so sem_post runs once,
  // and a device lost after the last frame still reads as kPlayed.
  if (gEnd.compare_exchange_strong(playing, reason, std::memory_order_acq_rel)) sem_post(&gEnded);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 && argc != 6) usage("");
  const std::optional<std::uint64_t> frames = count(argv[2], UINT64_MAX);
  if (!frames) usage(std::string("frames: expected a whole number from 1, not \"") + argv[2] + "\"");
  simaudio::Signal signal;
  if (argc == 6) {
    if (std::strcmp(argv[3], "--f32") != 0 && std::strcmp(argv[3], "--s16") != 0) usage("");
    signal = rawFile(argv[3], argv[4], argv[5]);
  } else {
    signal = describedSignal(argv[3]);
  }

  const AudioObjectID device = findDevice(argv[1]);
  if (device == 0) fail(std::string("no device has the UID or name \"") + argv[1] + "\"");
  if (outputChannels(device) == 0) fail("the device has no outputs");
  Float64 rate = 0.0;
  const AudioObjectPropertyAddress nominal{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  UInt32 size = sizeof rate;
  // The status is not checked: if the read fails, rate stays 0.0, and the block captures that
  // value when it is made below.
  AudioObjectGetPropertyData(device, &nominal, 0, nullptr, &size, &rate);

  // The semaphore is set up before the listeners and the IOProc exist, since any of them can post
  // it.
  sem_init(&gEnded, 0, 0);
  const AudioObjectPropertyAddress alive{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  // The listener reads IsAlive again instead of trusting the notification; a failed read counts as
  // gone too, and a device still alive leaves the play running.
  AudioObjectAddPropertyListenerBlock(device, &alive, nullptr, ^(UInt32, const AudioObjectPropertyAddress *) {
    UInt32 value = 1;
    UInt32 valueSize = sizeof value;
    if (AudioObjectGetPropertyData(device, &alive, 0, nullptr, &valueSize, &value) != noErr || value == 0)
      endPlay(kDeviceGone);
  });
  const AudioObjectPropertyAddress restarted{kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
  AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &restarted, nullptr,
                                      ^(UInt32, const AudioObjectPropertyAddress *) {
                                        endPlay(kServiceRestarted);
                                      });

  // The IO thread's state: the signal (read only) and the frames played so
  // far, its own. Frame k of the signal goes out in the k-th frame of the
  // output this IOProc is handed; channel c on the device's output channel c,
  // counted across its streams; after `frames`, silence.
  const std::uint64_t total = *frames;
  // Blocks capture locals as const copies, so the counter the block advances lives behind a shared
  // pointer that the block copies; only the IO thread touches it.
  auto played = std::make_shared<std::uint64_t>(0);
  // A pointer, so the block does not copy the signal; main stops the device and destroys the
  // IOProc before signal leaves scope.
  const simaudio::Signal *source = &signal;
  AudioDeviceIOBlock block = ^(const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *,
                               AudioBufferList *output, const AudioTimeStamp *) {
    if (output == nullptr || output->mNumberBuffers == 0) return;
    const std::uint64_t start = *played;
    UInt32 cycle = 0;
    UInt32 firstChannel = 0;
    for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
      AudioBuffer &buffer = output->mBuffers[b];
      const UInt32 channels = buffer.mNumberChannels;
      // A buffer without data still advances firstChannel, so the next buffer's channels keep
      // their device numbering.
      if (buffer.mData == nullptr || channels == 0) {
        firstChannel += channels;
        continue;
      }
      // Frames follow from bytes: 4096 bytes across 2 channels of Float32 are 4096 / (2 * 4) = 512
      // frames.
      const UInt32 bufferFrames = buffer.mDataByteSize / (channels * sizeof(Float32));
      // cycle is the frame count of the first buffer that has data, and the counter advances by
      // that alone; with no such buffer it stays put.
      if (b == 0 || cycle == 0) cycle = bufferFrames;
      auto *samples = static_cast<Float32 *>(buffer.mData);
      for (UInt32 f = 0; f < bufferFrames; ++f) {
        const std::uint64_t frame = start + f;
        for (UInt32 c = 0; c < channels; ++c)
          samples[std::size_t{f} * channels + c] = frame < total ? source->at(frame, firstChannel + c, rate) : 0.0f;
      }
      firstChannel += channels;
    }
    *played = start + cycle;
    // For example, with total 1000 and 512-frame cycles, the second cycle ends at 1024, frames
    // 1000 to 1023 are silent, and the play is reported done.
    if (*played >= total) endPlay(kPlayed);
  };
  AudioDeviceIOProcID proc = nullptr;
  const OSStatus created = AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr, block);
  if (created != noErr || proc == nullptr) fail("cannot create an IOProc (" + std::to_string(created) + ")");
  const OSStatus started = AudioDeviceStart(device, proc);
  if (started != noErr) fail("cannot start the device (" + std::to_string(started) + ")");

  // sem_wait returns nonzero when a signal interrupts it, so the loop waits again until endPlay
  // has posted.
  while (sem_wait(&gEnded) != 0) {
  }
  AudioDeviceStop(device, proc);
  AudioDeviceDestroyIOProcID(device, proc);
  // kPlayed falls to default and exits 0; the other two end through fail with status 1, so no case
  // falls through.
  switch (gEnd.load(std::memory_order_acquire)) {
    case kDeviceGone:
      fail("the device went away");
    case kServiceRestarted:
      fail("the audio service restarted");
    default:
      return 0;
  }
}
