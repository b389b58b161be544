// Fuzz target: the simulated audio system's reader of system files, on
// arbitrary bytes. parseSystemText must answer every text with a model or a
// problem, never stop the process, never throw. Checked beyond the sanitizers:
//   - a refused text comes with a problem to print;
//   - an accepted text nests no deeper than kMaxNesting (measured by a
//     non-recursive reader, so the check itself can't overflow the stack);
//   - an accepted model is consistent: device, process and stream IDs are
//     unique and neither 0 nor 1; every stream is listed once, by its own
//     device, in its own scope; starting channels run on from 1 without
//     wrapping; the next free ID is above every ID in use (or 0: none left);
//   - the text written back for an accepted file stays in proportion to it.
// Every eighth accepted text also goes through the public property API: it is
// written to a scratch system file, the simulator is pointed at it and reset
// (as the platform tests do with unloadSystem), and the device list, UIDs,
// names, stream lists and starting channels it reports must be the model's.
// Files naming a plug-in folder are left out of that step: loading one runs
// the plug-ins' code, which is not what this target is about; so a device
// entry naming a plug-in is no device there.
#include "SystemFile.h"
#include "Simulator.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using simaudio::Json;

[[noreturn]] void Fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "\n==== invariant broken: %s\n     %s\n", what, detail.c_str());
  std::abort();
}

// Nesting depth through the SAX interface, which keeps no recursion.
struct DepthCounter : nlohmann::json_sax<Json> {
  size_t depth = 0, deepest = 0;
  bool open() {
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t &) override { return true; }
  bool string(string_t &) override { return true; }
  bool binary(binary_t &) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t &) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }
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

  size_t listed = 0;
  for (const auto &d : system.devices) {
    for (const bool input : {true, false}) {
      uint64_t channel = 1;
      for (AudioObjectID id : input ? d.inputStreams : d.outputStreams) {
        ++listed;
        const simaudio::Stream *stream = nullptr;
        for (const auto &s : system.streams)
          if (s.id == id) stream = &s;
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
  if (listed != system.streams.size()) Fail("streams not listed by a device", std::to_string(system.streams.size() - listed));
}

// ---- Through the public property API ---------------------------------------------

std::string Utf8(CFStringRef text) {
  const CFIndex length = CFStringGetLength(text);
  std::string out(static_cast<size_t>(CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8)) + 1, '\0');
  CFIndex used = 0;
  CFStringGetBytes(text, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false,
                   reinterpret_cast<UInt8 *>(out.data()), static_cast<CFIndex>(out.size()), &used);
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

void ApiCase(const std::string &text, const simaudio::System &model) {
  static std::string dir, file;
  if (file.empty()) {
    char name[] = "/tmp/ringfold-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) Fail("scratch directory", "mkdtemp failed");
    dir = name;
    file = dir + "/system.json";
    std::atexit([] {
      std::remove(file.c_str());
      std::remove(dir.c_str());
    });
  }
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::setenv(simaudio::kSystemFileVariable, file.c_str(), 1);
  simaudio::unloadSystem();

  bool ok = false;
  const std::vector<AudioObjectID> devices =
      IDList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, ok);
  if (!ok) return;  // a failure the file injects
  // An entry naming a plug-in is no device here: no plug-in is ever loaded.
  auto hosted = [&](AudioObjectID id) {
    return std::any_of(model.devices.begin(), model.devices.end(),
                       [&](const auto &d) { return d.id == id && !d.plugIn.empty(); });
  };
  std::vector<AudioObjectID> expected;
  for (const auto &d : model.devices)
    if (!hosted(d.id)) expected.push_back(d.id);
  if (devices != expected)
    Fail("device list differs from the file",
         std::to_string(devices.size()) + " devices, the file has " + std::to_string(expected.size()));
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const simaudio::LoadResult r = simaudio::parseSystemText("/nonexistent/ringfold-fuzz/system.json", text);
  if (!r.system) {
    if (r.problem.empty()) Fail("refused without a problem", std::to_string(size) + " bytes");
    return 0;
  }
  // Accepted: as deep as allowed at most, and the same text as a reader of
  // JSON with comments sees it.
  DepthCounter depth;
  // (numbers past a double's range are read as marked texts).
  const std::string marked = simaudio::markOverflowingNumbers(text);
  if (!Json::sax_parse(marked, &depth, nlohmann::detail::input_format_t::json, true, /*ignore_comments=*/true))
    Fail("accepted text is not JSON", r.problem);
  if (depth.deepest > simaudio::kMaxNesting)
    Fail("accepted text nests too deep", std::to_string(depth.deepest) + " levels");
  CheckModel(*r.system);

  // Written back, it stays in proportion to what was read.
  try {
    const Json root = Json::parse(marked, nullptr, true, /*ignore_comments=*/true);
    const std::string back = simaudio::systemFileText(root, text.size());
    if (back.size() > 8 * text.size() + 4096)
      Fail("written-back file out of proportion", std::to_string(back.size()) + " bytes from " + std::to_string(size));
  } catch (const Json::exception &e) {
    Fail("accepted text can't be written back", e.what());
  }

  static unsigned accepted = 0;
  if (++accepted % 8 == 0 && (!r.system->server || r.system->server->plugInFolder.empty())) ApiCase(text, *r.system);
  return 0;
}
