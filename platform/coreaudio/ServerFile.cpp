/*
 * Reads the audio server's members of the system file's JSON into a ServerConfig, and works out
 * the sample a described Signal gives at any frame. Each parser checks one value and throws
 * Problem with a dotted place, such as "devices[2].signal.sine[1].frequency", and what was
 * expected there. parseServerMembers and parseSignal catch it and return it as text, or "" when
 * all is well. Relative file and folder names are resolved against the system file's directory
 * before they are stored. Signal::at depends only on its arguments and the Signal, so frames can
 * be asked for in any order and more than once.
 */
#include "ServerFile.h"
#include "InputFiles.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>

#include <sys/stat.h>

namespace simaudio {
namespace {

// The thrown problem; `text` is already "where: what" and is returned as it is.
struct Problem {
  std::string text;
};

[[noreturn]] void problem(const std::string &where, const std::string &what) { throw Problem{where + ": " + what}; }

// Purely textual: an empty or absolute path comes back unchanged, and anything else is joined and
// normalized without touching the disk. For example, base "/etc/sim" and "../tones/a.raw" give
// "/etc/tones/a.raw". Symbolic links are not resolved.
std::string absoluteFrom(const std::string &baseDir, const std::string &path) {
  if (path.empty() || path[0] == '/') return path;
  return (std::filesystem::path(baseDir) / path).lexically_normal().string();
}

Float64 numberAt(const Json &v, const std::string &where) {
  if (!v.is_number()) problem(where, "expected a number");
  return v.get<Float64>();
}

// The range is checked on the 64-bit value before it is narrowed, so 4294967297 is refused rather
// than read as 1. `least` of 0 or 1 sets the bottom of the range, which runs up to 65536.
UInt32 countAt(const Json &v, const std::string &where, UInt32 least) {
  if (!v.is_number_unsigned() || v.get<unsigned long long>() > 65536 || v.get<UInt32>() < least)
    problem(where, "expected a whole number from " + std::to_string(least) + " to 65536");
  return v.get<UInt32>();
}

// A count of IO frames for a scripted event: at least 1.
UInt64 framesAt(const Json &v, const std::string &where) {
  // There is no upper bound: any unsigned 64-bit count of 1 or more is taken.
  if (!v.is_number_unsigned() || v.get<unsigned long long>() < 1) problem(where, "expected a whole number of frames, at least 1");
  return v.get<UInt64>();
}

// Every one of the four keys that is present is parsed and counted, and the last one overwrites
// `kind`. Only at the end is a count other than one refused, so a bad value under one key is
// reported before the "exactly one" problem is.
void signalFrom(const Json &value, const std::string &where, const std::string &baseDir, Signal &out) {
  if (!value.is_object()) problem(where, "expected an object with \"constant\", \"sine\", \"file\" or \"frameCounter\"");
  int kinds = 0;
  if (auto c = value.find("constant"); c != value.end()) {
    ++kinds;
    out.kind = Signal::Kind::Constant;
    const std::string at = where + ".constant";
    // A single number gives one constant, which at() repeats for every channel.
    if (c->is_number()) {
      out.constants.push_back(static_cast<Float32>(c->get<Float64>()));
    } else if (c->is_array() && !c->empty()) {
      for (size_t i = 0; i < c->size(); ++i)
        out.constants.push_back(static_cast<Float32>(numberAt((*c)[i], at + "[" + std::to_string(i) + "]")));
    } else {
      problem(at, "expected a number or a non-empty list of numbers (one per channel)");
    }
  }
  if (auto s = value.find("sine"); s != value.end()) {
    ++kinds;
    out.kind = Signal::Kind::Sine;
    const std::string at = where + ".sine";
    // A single object is wrapped as a one-element list so both forms share the loop; itemAt then
    // omits the index, so the place matches what was written.
    Json list = s->is_array() ? *s : Json::array({*s});
    if (list.empty()) problem(at, "expected an object or a non-empty list of objects (one per channel)");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string itemAt = s->is_array() ? at + "[" + std::to_string(i) + "]" : at;
      const Json &item = list[i];
      if (!item.is_object() || !item.contains("frequency"))
        problem(itemAt, "expected {\"frequency\": Hz, \"amplitude\": a}");
      // Amplitude defaults to 1.0; frequency is required.
      Float64 amplitude = item.contains("amplitude") ? numberAt(item["amplitude"], itemAt + ".amplitude") : 1.0;
      out.sines.emplace_back(numberAt(item["frequency"], itemAt + ".frequency"), amplitude);
    }
  }
  if (auto f = value.find("file"); f != value.end()) {
    ++kinds;
    out.kind = Signal::Kind::Samples;
    if (!f->is_string()) problem(where + ".file", "expected a file name");
    const std::string path = absoluteFrom(baseDir, f->get<std::string>());
    // At least 1, which at() relies on when it divides by fileChannels.
    out.fileChannels = value.contains("channels") ? countAt(value["channels"], where + ".channels", 1) : 1;
    // Only a regular file of bounded size: a device or a FIFO would grow memory
    // without bound or block the load.
    auto samples = std::make_shared<std::vector<Float32>>();
    std::string why;
    if (!readSampleFile(path, kMaxSampleFileBytes, *samples, why))
      problem(where + ".file", why.starts_with("cannot") ? "cannot read " + path : path + " is " + why);
    // Shared and const, so copies of the Signal share one sample buffer.
    out.samples = samples;
  }
  if (auto c = value.find("frameCounter"); c != value.end()) {
    ++kinds;
    out.kind = Signal::Kind::FrameCounter;
    // Only the JSON value true is accepted; false is refused.
    if (*c != true) problem(where + ".frameCounter", "expected true");
  }
  if (kinds != 1) problem(where, "expected exactly one of \"constant\", \"sine\", \"file\" and \"frameCounter\"");
}

// Returns a pointer or null, so presence can be tested and the value used in one `if`.
const Json *find(const Json &obj, const char *key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Members that are absent keep ServerConfig's defaults; the first problem throws and ends the
// parse.
void parseAll(const Json &root, const std::string &baseDir, ServerConfig &out) {
  if (const Json *folder = find(root, "plugInFolder")) {
    if (!folder->is_string()) problem("plugInFolder", "expected a folder name");
    out.plugInFolder = absoluteFrom(baseDir, folder->get<std::string>());
  }
  if (const Json *storage = find(root, "plugInStorage")) {
    if (!storage->is_object()) problem("plugInStorage", "expected an object (bundle ID: {key: value})");
    for (const auto &[key, value] : storage->items())
      if (!value.is_object()) problem("plugInStorage." + key, "expected an object");
    // Only the first level is checked (each bundle ID maps to an object); the entries inside are
    // stored as written.
    out.plugInStorage = *storage;
  }
  if (const Json *clock = find(root, "clock")) {
    if (!clock->is_string() || (*clock != "realtime" && *clock != "simulated"))
      problem("clock", "expected \"realtime\" or \"simulated\"");
    out.simulatedClock = *clock == "simulated";
  }
  // A missing or non-list "devices" is skipped here; buildSystem has already required a list of
  // devices with valid IDs before this runs.
  if (const Json *devices = find(root, "devices"); devices && devices->is_array()) {
    for (size_t i = 0; i < devices->size(); ++i) {
      const Json &d = (*devices)[i];
      const std::string where = "devices[" + std::to_string(i) + "]";
      if (!d.is_object() || !d.contains("id") || !d["id"].is_number_unsigned()) continue;  // SystemFile.cpp reports
      const auto id = d["id"].get<AudioObjectID>();
      if (const Json *plugIn = find(d, "plugIn")) {
        if (!plugIn->is_string() || plugIn->get<std::string>().empty())
          problem(where + ".plugIn", "expected the plug-in's bundle identifier");
        // The plug-in publishes the device's streams; streams of the file's beside
        // them would not match the buffers of its IO.
        for (const char *key : {"input", "output"})
          if (find(d, key)) problem(where + "." + key, "a plug-in device's streams are the plug-in's");
        // A plug-in device gets no FileDeviceIO entry, and its "signal", "record" and other
        // file-device keys are not read.
        out.plugInDevices[id] = plugIn->get<std::string>();
        continue;
      }
      // Starts as silence, with no recording, one buffer per stream and no empty buffers.
      FileDeviceIO io;
      if (const Json *signal = find(d, "signal")) signalFrom(*signal, where + ".signal", baseDir, io.input);
      if (const Json *record = find(d, "record")) {
        if (!record->is_string() || record->get<std::string>().empty())
          problem(where + ".record", "expected a file name");
        io.record = absoluteFrom(baseDir, record->get<std::string>());
      }
      if (const Json *split = find(d, "inputSplit")) {
        if (!split->is_object()) problem(where + ".inputSplit", "expected {\"buffers\": n, \"emptyEvery\": m}");
        // "buffers" must be 1 or more, while "emptyEvery" may be 0, which leaves the split's last
        // buffer always carrying data.
        if (const Json *b = find(*split, "buffers")) io.inputSplit = countAt(*b, where + ".inputSplit.buffers", 1);
        if (const Json *e = find(*split, "emptyEvery"))
          io.emptyEvery = countAt(*e, where + ".inputSplit.emptyEvery", 0);
      }
      if (const Json *vanish = find(d, "vanishAfterFrames")) io.vanishAfterFrames = framesAt(*vanish, where + ".vanishAfterFrames");
      // Every device that is not a plug-in device gets an entry, even one with none of these keys.
      out.fileDevices[id] = std::move(io);
    }
  }
  if (const Json *restart = find(root, "restartServiceAfterFrames"))
    out.restartServiceAfterFrames = framesAt(*restart, "restartServiceAfterFrames");
  if (const Json *players = find(root, "players")) {
    if (!players->is_array()) problem("players", "expected a list");
    for (size_t i = 0; i < players->size(); ++i) {
      const Json &p = (*players)[i];
      const std::string where = "players[" + std::to_string(i) + "]";
      if (!p.is_object()) problem(where, "expected an object");
      // Unlike a file device, a player must name both a device and a signal.
      Player player;
      const Json *device = find(p, "device");
      if (!device || !device->is_string() || device->get<std::string>().empty())
        problem(where + ".device", "expected the UID or name of a device");
      player.device = device->get<std::string>();
      const Json *signal = find(p, "signal");
      if (!signal) problem(where, "missing \"signal\"");
      signalFrom(*signal, where + ".signal", baseDir, player.signal);
      out.players.push_back(std::move(player));
    }
  }
}

}  // namespace

// Each kind returns a value for any channel and frame; past the described data it repeats the last
// entry or gives silence.
Float32 Signal::at(UInt64 frame, UInt32 channel, Float64 rate) const {
  switch (kind) {
  case Kind::Silence:
    return 0.0f;
  case Kind::Constant:
    // Channels past the list take the last entry: with constants {0.1, 0.2}, channel 5 gives 0.2.
    return constants[std::min<size_t>(channel, constants.size() - 1)];
  case Kind::Sine: {
    const auto &[frequency, amplitude] = sines[std::min<size_t>(channel, sines.size() - 1)];
    // A rate of zero or less gives silence, avoiding a division by zero.
    if (rate <= 0) return 0.0f;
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
  // Reached only for a kind value outside the enumerators.
  return 0.0f;
}

// On a problem, `out` may already be partly filled.
std::string parseSignal(const Json &value, const std::string &where, const std::string &baseDir, Signal &out) {
  try {
    signalFrom(value, where, baseDir, out);
  } catch (const Problem &p) {
    return p.text;
  }
  return "";
}

std::string parseServerMembers(const Json &root, const std::string &systemPath, ServerConfig &out) {
  // A root that is not an object reads as no problem and leaves `out` as it was. On the load path,
  // buildSystem has already refused such a root.
  if (!root.is_object()) return "";
  // A bare file name such as "system.json" has an empty parent directory, which becomes ".", so
  // its relative names resolve from the current directory.
  const std::string baseDir = std::filesystem::path(systemPath).parent_path().string();
  try {
    parseAll(root, baseDir.empty() ? "." : baseDir, out);
  } catch (const Problem &p) {
    return p.text;
  }
  return "";
}

}  // namespace simaudio
