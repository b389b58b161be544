// The audio server's members of the system file: the plug-in folder and the
// plug-ins' storage, the clock mode, and what file devices carry (input
// signals, output recordings, splits) and the players. Read by
// parseServerMembers, kept apart from the device and process schema of
// SystemFile.cpp. Plain functions, no state.
#ifndef RINGFOLD_SIMAUDIO_SERVERFILE_H
#define RINGFOLD_SIMAUDIO_SERVERFILE_H

#include "Model.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace simaudio {

// A described signal: one value per channel per frame, a pure function of the
// frame's sample time (samples from a file play once, then silence).
struct Signal {
  // FrameCounter: channel c of frame f is ((f mod 4096) × 8 + c mod 8 + 0.5) / 32767,
  // so that every 16-bit sample a capture makes of it names its frame and channel.
  enum class Kind { Silence, Constant, Sine, Samples, FrameCounter } kind = Kind::Silence;
  std::vector<Float32> constants;                    // per channel; the last repeats
  std::vector<std::pair<Float64, Float64>> sines;    // per channel: frequency (Hz), amplitude
  std::shared_ptr<const std::vector<Float32>> samples;  // interleaved
  UInt32 fileChannels = 1;                           // channels of `samples`
  // The sample of `channel` at frame `frame` at `rate` Hz.
  Float32 at(UInt64 frame, UInt32 channel, Float64 rate) const;
};

// What a file device does when it runs.
struct FileDeviceIO {
  Signal input;              // carried by every input stream, channel by channel across the device
  std::string record;        // output recorded as raw interleaved float32 to this file; empty: none
  UInt32 inputSplit = 1;     // each input stream's data handed over as this many buffers
  UInt32 emptyEvery = 0;     // every n-th cycle (n > 0) the split's last buffer carries no data
  UInt64 vanishAfterFrames = 0;  // > 0: the device goes away once its IO has run this many frames
};

// A simulated client that plays into a device whenever the device runs.
struct Player {
  std::string device;  // UID or name; the device may appear later
  Signal signal;       // frames from the first cycle it plays in, channel by channel
};

struct ServerConfig {
  std::string plugInFolder;   // absolute; empty: no plug-ins
  Json plugInStorage = Json::object();  // bundle ID -> {key: value}
  bool simulatedClock = false;
  std::map<AudioObjectID, FileDeviceIO> fileDevices;
  std::map<AudioObjectID, std::string> plugInDevices;  // device ID -> plug-in bundle ID
  std::vector<Player> players;
  UInt64 restartServiceAfterFrames = 0;  // > 0: the service restarts once a device's IO has run this many frames
};

// Reads the server's members of `root`; relative paths are taken from the
// directory of `systemPath`. Returns "" or the problem ("players[0].signal: ...").
std::string parseServerMembers(const Json &root, const std::string &systemPath, ServerConfig &out);

// A signal description (docs/system-file.md, "Signals"); "" or the problem.
std::string parseSignal(const Json &value, const std::string &where, const std::string &baseDir, Signal &out);

}  // namespace simaudio

#endif
