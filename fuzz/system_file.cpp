// Fuzz target: the simulated audio system's reader of system files, on
// arbitrary bytes, and what a loaded file then does through the public API.
// parseSystemText must answer every text with a model or a problem, never stop
// the process, never throw. Checked beyond the sanitizers:
//   - a refused text comes with a problem to print;
//   - an accepted text nests no deeper than kMaxNesting (measured by a
//     non-recursive reader, so the check itself can't overflow the stack);
//   - an accepted model is consistent: device, process and stream IDs are
//     unique and neither 0 nor 1; every stream is listed once, by its own
//     device, in its own scope; starting channels run on from 1 without
//     wrapping; the next free ID is above every ID in use (or 0: none left);
//   - the text written back for an accepted file stays in proportion to it.
// Every fourth accepted text also goes through the public API: it is written
// to the sandbox folder, the simulator is pointed at it and reset (as the
// platform tests do with unloadSystem), and
//   - the device list, UIDs, names, stream lists and starting channels it
//     reports must be the model's, plus the one hosted device of the driver
//     bundle, which is loaded once at start (so every input has it);
//   - one device (chosen by the text's hash) runs an IOProc for a few cycles on
//     the simulated clock, with the file's signals and players, its IO buffers
//     touched end to end (the address sanitizer sees any that is too small);
//   - a nominal rate is set on it and on the hosted device (whose plug-in
//     stores it in the file): whatever a set answers, the file must still load.
// Everything runs in one sandbox folder: a path of the file that names a
// sample file or a recording outside it (absolute, with a slash, or unknown)
// is replaced by one of the sandbox's files first, so no input reads the
// machine's files or blocks on a FIFO; a plug-in folder is always the driver's.
#include "store/SystemFile.h"
#include "server/Simulator.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using simaudio::Json;

[[noreturn]] void Fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "\n==== invariant broken: %s\n     %s\n", what, detail.c_str());
  std::abort();
}

// Reads JSON with comments into a value, as Json::parse does, and measures
// its nesting on the way (the library's reader keeps no recursion). Stops, as
// an error, at the first value nested deeper than kMaxNesting.
class DepthReader : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // True when `text` is JSON (with comments) no deeper than allowed, with
  // `value` its value; *tooDeep tells a text that nests deeper from one that is no JSON.
  static bool read(const std::string &text, Json &value, bool *tooDeep = nullptr) {
    DepthReader reader(value);
    const bool ok = Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/true);
    if (tooDeep) *tooDeep = reader.tooDeep_;
    return ok;
  }
  bool start_object(std::size_t n) { return open() && Base::start_object(n); }
  bool start_array(std::size_t n) { return open() && Base::start_array(n); }
  bool end_object() { return --depth_, Base::end_object(); }
  bool end_array() { return --depth_, Base::end_array(); }

 private:
  explicit DepthReader(Json &value) : Base(value, /*allow_exceptions=*/false) {}
  bool open() {
    tooDeep_ = ++depth_ > simaudio::kMaxNesting;
    return !tooDeep_;
  }
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

void CheckModel(const simaudio::System &system) {
  std::set<AudioObjectID> ids;
  auto claim = [&](AudioObjectID id, const char *kind) {
    if (id == 0 || id == 1) Fail("reserved object ID in use", std::string(kind) + " " + std::to_string(id));
    if (!ids.insert(id).second) Fail("object ID used twice", std::string(kind) + " " + std::to_string(id));
  };
  for (const auto &d : system.devices) claim(d.id, "device");
  for (const auto &p : system.processes) claim(p.id, "process");
  for (const auto &s : system.streams) claim(s.id, "stream");
  if (system.nextObjectID != 0 && !ids.empty() && system.nextObjectID <= *ids.rbegin())
    Fail("next object ID", std::to_string(system.nextObjectID) + " is not above " + std::to_string(*ids.rbegin()));

  std::map<AudioObjectID, const simaudio::Stream *> streamByID;  // IDs are unique (checked above)
  for (const auto &s : system.streams) streamByID[s.id] = &s;
  size_t listed = 0;
  for (const auto &d : system.devices) {
    for (const bool input : {true, false}) {
      uint64_t channel = 1;
      for (AudioObjectID id : input ? d.inputStreams : d.outputStreams) {
        ++listed;
        const auto found = streamByID.find(id);
        const simaudio::Stream *stream = found == streamByID.end() ? nullptr : found->second;
        if (stream == nullptr) Fail("device lists a stream that does not exist", std::to_string(id));
        if (stream->device != d.id || stream->isInput != input)
          Fail("stream listed by another device or scope", std::to_string(id));
        if (stream->startingChannel != channel)
          Fail("starting channel", "stream " + std::to_string(id) + " starts at " +
                                       std::to_string(stream->startingChannel) + ", not " + std::to_string(channel));
        channel += stream->channels;
        if (channel > UINT32_MAX) Fail("channels wrap", "device " + std::to_string(d.id));
      }
    }
  }
  if (listed != system.streams.size())
    Fail("streams not listed by a device", std::to_string(system.streams.size() - listed));
}

// ---- Through the public property API ---------------------------------------------

std::string Utf8(CFStringRef text) {
  const CFIndex length = CFStringGetLength(text);
  std::string out(static_cast<size_t>(CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8)) + 1, '\0');
  CFIndex used = 0;
  CFStringGetBytes(text, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8 *>(out.data()),
                   static_cast<CFIndex>(out.size()), &used);
  out.resize(static_cast<size_t>(used));
  return out;
}

std::vector<AudioObjectID> IDList(AudioObjectID object, AudioObjectPropertySelector selector,
                                  AudioObjectPropertyScope scope, bool &ok) {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  ok = AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) == 0;
  if (!ok) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID) + 1, 0xDEADBEEF);
  UInt32 got = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  ok = AudioObjectGetPropertyData(object, &address, 0, nullptr, &got, ids.data()) == 0;
  if (!ok) return {};
  if (got > size) Fail("list larger than its size", std::to_string(got) + " > " + std::to_string(size));
  ids.resize(got / sizeof(AudioObjectID));
  return ids;
}

void CompareText(AudioObjectID device, AudioObjectPropertySelector selector, const std::optional<std::string> &model) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  CFStringRef text = nullptr;
  UInt32 size = sizeof(text);
  if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &text) != 0) return;  // absent or injected
  if (text == nullptr) Fail("text property gave no string", std::to_string(device));
  const std::string got = Utf8(text);
  CFRelease(text);
  if (!model || got != *model)
    Fail("text property differs from the file", "device " + std::to_string(device) + ": \"" + got + "\"");
}

// ---- The sandbox ------------------------------------------------------------------

constexpr const char *kLoopbackUID = "com.kovrane.ringfold.8ch";

struct Sandbox {
  std::string dir, file, plugInFolder;
  std::string loadedText;  // the system file's text when the system last loaded it
};

Sandbox &TheSandbox() {
  static Sandbox *sandbox = new Sandbox;
  return *sandbox;
}

void WriteText(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every "file" and "record" member anywhere names a file of the sandbox, and
// "plugInFolder" the driver's folder. True when something was replaced.
bool KeepInSandbox(Json &value) {
  bool replaced = false;
  if (value.is_object()) {
    for (auto &[key, member] : value.items()) {
      if (key == "file" && member.is_string() && member != "ramp.f32" && member != "short.f32") {
        member = "ramp.f32";
        replaced = true;
      } else if (key == "record" && member.is_string() && member != "out.f32") {
        member = "out.f32";
        replaced = true;
      } else if (key == "plugInFolder" && member != TheSandbox().plugInFolder) {
        member = TheSandbox().plugInFolder;
        replaced = true;
      } else {
        replaced |= KeepInSandbox(member);
      }
    }
  } else if (value.is_array()) {
    for (Json &item : value) replaced |= KeepInSandbox(item);
  }
  return replaced;
}

// The text to read: the input itself, or, when it names files outside the
// sandbox, the input with those names replaced (and its comments dropped).
// When the input is the text, what was learnt of it on the way is kept for
// the checks below, which would otherwise read it again: its value, as JSON
// with comments and numbers no double holds marked, no deeper than allowed.
struct Prepared {
  std::string text;
  std::optional<Json> value;  // the text's value (markOverflowingNumbers), when it is JSON
};

Prepared Sandboxed(std::string text) {
  // A text that spells none of the members naming files (nor any escape that
  // could spell one) names no file: nothing to replace, nothing to read here.
  if (text.find('\\') == std::string::npos && text.find("file") == std::string::npos &&
      text.find("record") == std::string::npos && text.find("plugInFolder") == std::string::npos)
    return {std::move(text), std::nullopt};
  // Read as the system file's reader reads it (marked numbers are texts, and
  // no deeper than it accepts), or refused by it before any file is opened.
  Json root;
  if (!DepthReader::read(simaudio::markOverflowingNumbers(text), root)) return {std::move(text), std::nullopt};
  if (!KeepInSandbox(root)) return {std::move(text), std::move(root)};  // still the text's value
  return {simaudio::systemFileText(root, text.size()), std::nullopt};
}

// ---- Through the public API --------------------------------------------------------

std::optional<std::string> TextProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  CFStringRef text = nullptr;
  UInt32 size = sizeof(text);
  if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &text) != 0 || text == nullptr)
    return std::nullopt;
  std::string out = Utf8(text);
  CFRelease(text);
  return out;
}

// The third cycle ends the run: on the simulated clock the IO thread would
// otherwise run on at full speed, thousands of cycles while the thread that
// stops it waits to be scheduled. Either the IOProc stops the device itself
// then, or it holds that cycle until the waiting thread is about to stop it.
struct Cycles {
  AudioObjectID device = 0;
  AudioDeviceIOProcID proc = nullptr;
  bool stopInCycle = false;
  std::atomic<int> count{0};
  std::atomic<unsigned> checksum{0};
  // Told at the third cycle: the waiting thread wakes then, not at its next poll.
  std::mutex mutex;
  std::condition_variable third, released;
  bool stopping = false;  // under `mutex`
};

// Reads every input byte and writes every output byte it is handed.
OSStatus TouchBuffers(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *input, const AudioTimeStamp *,
                      AudioBufferList *output, const AudioTimeStamp *, void *data) {
  auto *cycles = static_cast<Cycles *>(data);
  unsigned sum = 0;
  for (UInt32 b = 0; input && b < input->mNumberBuffers; ++b) {
    const auto *bytes = static_cast<const unsigned char *>(input->mBuffers[b].mData);
    if (bytes)
      for (UInt32 i = 0; i < input->mBuffers[b].mDataByteSize; i += 61) sum += bytes[i];
    if (bytes && input->mBuffers[b].mDataByteSize) sum += bytes[input->mBuffers[b].mDataByteSize - 1];
  }
  for (UInt32 b = 0; output && b < output->mNumberBuffers; ++b)
    if (output->mBuffers[b].mData) std::memset(output->mBuffers[b].mData, 0, output->mBuffers[b].mDataByteSize);
  cycles->checksum += sum;
  const int count = ++cycles->count;
  if (count == 3 && cycles->stopInCycle) AudioDeviceStop(cycles->device, cycles->proc);
  if (count >= 3) {
    std::unique_lock<std::mutex> lock(cycles->mutex);
    cycles->third.notify_all();
    if (!cycles->stopInCycle)
      cycles->released.wait_for(lock, std::chrono::seconds(10), [&] { return cycles->stopping; });
  }
  return 0;
}

// A few IO cycles of `device` on the simulated clock; a start the file makes
// fail is no finding, a started device that never calls its IOProc is. The
// IOProc stops the device in its third cycle when `stopInCycle`; this thread
// stops it after that cycle either way (stopping a stopped device is no error).
void RunIO(AudioObjectID device, bool stopInCycle) {
  Cycles cycles;
  cycles.device = device;
  cycles.stopInCycle = stopInCycle;
  AudioDeviceIOProcID &proc = cycles.proc;
  if (AudioDeviceCreateIOProcID(device, TouchBuffers, &cycles, &proc) != 0) return;
  if (AudioDeviceStart(device, proc) == 0) {
    {
      std::unique_lock<std::mutex> lock(cycles.mutex);
      cycles.third.wait_for(lock, std::chrono::seconds(10), [&] { return cycles.count >= 3; });
    }
    if (cycles.count < 3) Fail("a started device runs no IO", "device " + std::to_string(device));
    {
      std::lock_guard<std::mutex> lock(cycles.mutex);
      cycles.stopping = true;
    }
    cycles.released.notify_all();
    AudioDeviceStop(device, proc);
  }
  AudioDeviceDestroyIOProcID(device, proc);
}

// Sets a rate (one the device lists, or one from the edges, by `pick`); the
// file must load afterwards whatever the set answered. A set that left the
// file as it was (most are refused) leaves a text that loaded already.
void SetRate(AudioObjectID device, uint64_t pick) {
  const Float64 edges[] = {96000.0, 44100.0, INFINITY, -INFINITY, NAN, 1e-300, 1e300, 0.0, -48000.0, 4e9};
  const Float64 rate = edges[pick % (sizeof edges / sizeof edges[0])];
  const AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  const OSStatus status = AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof rate, &rate);
  std::string now = ReadText(TheSandbox().file);
  if (now == TheSandbox().loadedText) return;
  const simaudio::LoadResult again = simaudio::loadSystemFile(TheSandbox().file);
  if (!again.system)
    Fail("a rate set left a file that can't be loaded", "device " + std::to_string(device) + ", rate " +
                                                            std::to_string(rate) + ", answered " +
                                                            std::to_string(status) + ": " + again.problem);
  TheSandbox().loadedText = std::move(now);
}

void ApiCase(const std::string &text, Json root, const simaudio::System &model) {
  Sandbox &sandbox = TheSandbox();
  // Unloaded again when the case ends, however it ends: an execution that
  // left the system loaded would end with more allocations than it freed, and
  // libFuzzer would run it a second time to look for a leak.
  struct Unload {
    ~Unload() { simaudio::unloadSystem(); }
  } unload;
  // On the simulated clock, so that IO cycles come as fast as they can run.
  if (!root.is_object()) Fail("accepted text is no object", text.substr(0, 200));
  root["clock"] = "simulated";
  std::string written = simaudio::systemFileText(root, text.size());
  WriteText(sandbox.file, written);
  ::setenv(simaudio::kSystemFileVariable, sandbox.file.c_str(), 1);
  simaudio::unloadSystem();

  bool ok = false;
  const std::vector<AudioObjectID> devices =
      IDList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, ok);
  sandbox.loadedText = std::move(written);  // the system loaded it (or the process would have stopped)
  if (!ok) return;                          // a failure the file injects
  // The file's devices in its order, except entries naming a plug-in: the first
  // naming the driver is its device, the rest are none. An unnamed hosted device follows.
  auto hosted = [&](AudioObjectID id) {
    return std::any_of(model.devices.begin(), model.devices.end(),
                       [&](const auto &d) { return d.id == id && !d.plugIn.empty(); });
  };
  std::vector<AudioObjectID> fileDevices, others;
  for (const auto &d : model.devices)
    if (!hosted(d.id)) fileDevices.push_back(d.id);
  for (AudioObjectID id : devices)
    if (std::find(fileDevices.begin(), fileDevices.end(), id) == fileDevices.end()) others.push_back(id);
  std::vector<AudioObjectID> listedFileDevices;
  for (AudioObjectID id : devices)
    if (std::find(fileDevices.begin(), fileDevices.end(), id) != fileDevices.end()) listedFileDevices.push_back(id);
  if (listedFileDevices != fileDevices)
    Fail("device list differs from the file", std::to_string(listedFileDevices.size()) +
                                                  " of the file's devices listed, the file has " +
                                                  std::to_string(fileDevices.size()));
  if (others.size() > 1) Fail("more than the one hosted device", std::to_string(others.size()) + " devices");
  AudioObjectID loopback = 0;
  if (!others.empty()) {
    loopback = others[0];
    const auto uid = TextProperty(loopback, kAudioDevicePropertyDeviceUID);
    if (uid && *uid != kLoopbackUID) Fail("a device the file does not have", "UID " + *uid);
  }
  for (const auto &d : model.devices) {
    if (hosted(d.id)) continue;
    CompareText(d.id, kAudioDevicePropertyDeviceUID, d.uid);
    CompareText(d.id, kAudioObjectPropertyName, d.name);
    if (d.composition) continue;  // an aggregate's streams come from its members
    for (const bool input : {true, false}) {
      const auto scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
      const std::vector<AudioObjectID> streams = IDList(d.id, kAudioDevicePropertyStreams, scope, ok);
      if (!ok) continue;
      if (streams != (input ? d.inputStreams : d.outputStreams))
        Fail("stream list differs from the file", "device " + std::to_string(d.id));
      for (AudioObjectID s : streams) {
        const AudioObjectPropertyAddress address{kAudioStreamPropertyStartingChannel, kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMain};
        UInt32 start = 0, size = sizeof(start);
        if (AudioObjectGetPropertyData(s, &address, 0, nullptr, &size, &start) != 0) continue;
        for (const auto &m : model.streams)
          if (m.id == s && m.startingChannel != start)
            Fail("starting channel differs from the file", "stream " + std::to_string(s));
      }
    }
  }

  // IO, players, signals and storage on one device the hash picks.
  if (devices.empty()) return;
  const uint64_t hash = std::hash<std::string>{}(text);
  const AudioObjectID chosen = devices[hash % devices.size()];
  RunIO(chosen, (hash >> 8) & 1);
  SetRate(chosen, hash >> 16);
  if (loopback) SetRate(loopback, hash >> 32);
}

}  // namespace

// The sandbox folder with its sample files, and the driver bundle loaded from
// its folder by a first system file, once: every later file has its device.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Sandbox &sandbox = TheSandbox();
  // In memory where the machine has a folder for it: each rate set rewrites
  // the file with two fsyncs, which on a disk would take most of the run.
  std::string name =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm/ringfold-fuzz-XXXXXX" : "/tmp/ringfold-fuzz-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) Fail("scratch directory", "mkdtemp failed");
  sandbox.dir = name;
  sandbox.file = sandbox.dir + "/system.json";
  ::setenv("SIMAUDIO_IN_PROCESS", "1", 1);  // the model runs here, not in a server process
  sandbox.plugInFolder = std::filesystem::path(RINGFOLD_DRIVER_BUNDLE).parent_path().string();
  std::atexit([] { std::filesystem::remove_all(TheSandbox().dir); });
  std::vector<float> ramp(4096);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 4096.0f;
  WriteText(sandbox.dir + "/ramp.f32", std::string(reinterpret_cast<const char *>(ramp.data()), ramp.size() * 4));
  WriteText(sandbox.dir + "/short.f32", "\x01\x02\x03");  // less than one sample

  WriteText(sandbox.file,
            "{\"devices\": [], \"clock\": \"simulated\", \"plugInFolder\": \"" + sandbox.plugInFolder + "\"}");
  ::setenv(simaudio::kSystemFileVariable, sandbox.file.c_str(), 1);
  simaudio::unloadSystem();
  bool ok = false;
  const auto devices =
      IDList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, ok);
  if (!ok || devices.size() != 1 || TextProperty(devices[0], kAudioDevicePropertyDeviceUID) != kLoopbackUID)
    Fail("the driver bundle did not load", RINGFOLD_DRIVER_BUNDLE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Prepared prepared = Sandboxed(std::string(reinterpret_cast<const char *>(data), size));
  const std::string &text = prepared.text;
  const simaudio::LoadResult r = simaudio::parseSystemText(TheSandbox().file, text);
  if (!r.system) {
    if (r.problem.empty()) Fail("refused without a problem", std::to_string(size) + " bytes");
    return 0;
  }
  // Accepted: as deep as allowed at most, and the same text as a reader of
  // JSON with comments sees it (numbers past a double's range are read as
  // marked texts). Read on the way in when the text is the input's.
  Json root;
  if (prepared.value) {
    root = std::move(*prepared.value);
  } else {
    bool tooDeep = false;
    if (!DepthReader::read(simaudio::markOverflowingNumbers(text), root, &tooDeep))
      Fail(tooDeep ? "accepted text nests too deep" : "accepted text is not JSON",
           tooDeep ? "more than " + std::to_string(simaudio::kMaxNesting) + " levels" : r.problem);
  }
  CheckModel(*r.system);

  // Written back, it stays in proportion to what was read.
  try {
    const std::string back = simaudio::systemFileText(root, text.size());
    if (back.size() > 8 * text.size() + 4096)
      Fail("written-back file out of proportion",
           std::to_string(back.size()) + " bytes from " + std::to_string(text.size()));
  } catch (const Json::exception &e) {
    Fail("accepted text can't be written back", e.what());
  }

  static unsigned accepted = 0;
  if (++accepted % 4 == 0) ApiCase(text, std::move(root), *r.system);
  return 0;
}
