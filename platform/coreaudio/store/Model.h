// The simulated audio system: plain records loaded from the system file
// (docs/system-file.md). One record per device holds everything about it: what
// the file says, its streams, the composition of an aggregate as read and laid
// out, what a file device plays and records, its backend and its IO record.
// Everything here is guarded by the model mutex of its Server (Server.h; the
// backend state and the IO record are shared with the threads that run the
// device and guard themselves); nothing in this header locks.
#ifndef RINGFOLD_SIMAUDIO_MODEL_H
#define RINGFOLD_SIMAUDIO_MODEL_H

#include <CoreAudio/AudioHardwareBase.h>

#include "store/OrderedJson.h"

#include <map>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace simaudio {

// Member order is kept so that a file written back reads like the one loaded.
using Json = OrderedJson;

enum class Op { Size, Get, Set };

// One entry of a "fail" object: which calls fail, and with what status.
struct FailRule {
  std::optional<Op> op;  // absent: size, get and set
  AudioObjectPropertySelector selector = 0;
  std::optional<AudioObjectPropertyScope> scope;  // absent: every scope
  OSStatus status = 0;
};

// Calls that are not property operations ("createAggregate", "startIO" ...).
struct FailOperation {
  std::string name;
  OSStatus status = 0;
};

struct FailRules {
  std::vector<FailRule> rules;
  std::vector<FailOperation> operations;
};

// A described signal: one value per channel per frame, a pure function of the
// frame's sample time (samples from a file play once, then silence).
struct Signal {
  // FrameCounter: channel c of frame f is ((f mod 4096) × 8 + c mod 8 + 0.5) / 32767,
  // so that every 16-bit sample a capture makes of it names its frame and channel.
  enum class Kind { Silence, Constant, Sine, Samples, FrameCounter } kind = Kind::Silence;
  std::vector<Float32> constants;                       // per channel; the last repeats
  std::vector<std::pair<Float64, Float64>> sines;       // per channel: frequency (Hz), amplitude
  std::shared_ptr<const std::vector<Float32>> samples;  // interleaved
  UInt32 fileChannels = 1;                              // channels of `samples`
  // The sample of `channel` at frame `frame` at `rate` Hz. Allocates nothing.
  Float32 at(UInt64 frame, UInt32 channel, Float64 rate) const;
};

// What a file device does when it runs.
struct FileDeviceIO {
  Signal input;                  // carried by every input stream, channel by channel across the device
  std::string record;            // output recorded as raw interleaved float32 to this file; empty: none
  UInt32 inputSplit = 1;         // each input stream's data handed over as this many buffers
  UInt32 emptyEvery = 0;         // every n-th cycle (n > 0) the split's last buffer carries no data
  UInt64 vanishAfterFrames = 0;  // > 0: the device goes away once its IO has run this many frames
  Float64 clockPPM = 0;          // its clock against the host's: parts per million fast (> 0) or slow
};

// The bound of a device's "clockPPM", either way.
constexpr Float64 kMaxClockPPM = 1000.0;

// A simulated client that plays into a device whenever the device runs.
struct Player {
  std::string device;  // UID or name; the device may appear later
  Signal signal;       // frames from the first cycle it plays in, channel by channel
};

// The audio server's members of the file.
struct ServerConfig {
  std::string plugInFolder;             // absolute; empty: no plug-ins
  Json plugInStorage = Json::object();  // bundle ID -> {key: value}, as the file has it
  bool simulatedClock = false;
  std::vector<Player> players;
  UInt64 restartServiceAfterFrames = 0;       // > 0: the service restarts once a device's IO has run this many frames
  std::vector<std::string> microphoneDenied;  // executables refused input: paths, or file names
};

struct DeviceBackend;   // Backend.h
struct AggregateSetup;  // Aggregates.h
struct DeviceIO;        // IOProcs.cpp

struct Stream {
  AudioObjectID id = 0;
  AudioObjectID plugInID = 0;  // the plug-in's own ID of a hosted device's stream; 0 otherwise
  AudioObjectID device = 0;
  bool isInput = false;
  UInt32 channels = 0;
  UInt32 startingChannel = 1;  // first channel of the stream within its device, from 1
};

struct Device {
  AudioObjectID id = 0;
  std::optional<std::string> uid;
  std::optional<std::string> name;
  std::optional<std::string> manufacturer;
  std::optional<std::string> modelUID;
  std::optional<UInt32> transport;
  std::vector<AudioObjectID> inputStreams;  // in stream order
  std::vector<AudioObjectID> outputStreams;
  std::vector<UInt32> inputChannels;  // per stream, kept with the streams by addStream
  std::vector<UInt32> outputChannels;
  std::optional<Float64> nominalRate;
  std::vector<Float64> rates;  // the rates a set of 'nsrt' accepts
  UInt32 bufferFrameSize = 512;
  UInt32 bufferFrameSizeMin = 15;
  UInt32 bufferFrameSizeMax = 4096;
  UInt32 running = 0;                               // "running": 'gone' as the file gives it (another process's IO)
  bool alive = true;                                // false once a scripted removal took it away
  std::optional<Json> composition;                  // present: an aggregate device
  std::shared_ptr<const AggregateSetup> aggregate;  // the composition read and laid out; null when unreadable
  FileDeviceIO file;                                // a file device's signal, recording and split
  std::string plugIn;                               // a "plugIn" entry: the bundle identifier it names
  AudioObjectID plugInID = 0;                       // a hosted device's ID within its plug-in; 0 otherwise
  FailRules fail;
  // What answers for the device and runs its IO (Backend.h): every IO slot filled.
  // The state is shared with the IO record, which the threads using it hold.
  const DeviceBackend *backend = nullptr;
  std::shared_ptr<void> state;
  std::shared_ptr<DeviceIO> io;  // IOProcs and the IO thread (IOProcs.cpp)
};

struct Process {
  AudioObjectID id = 0;
  SInt32 pid = 0;
  std::optional<std::string> bundleID;
  std::vector<AudioObjectID> inputDevices;
  std::vector<AudioObjectID> outputDevices;
  UInt32 runningInput = 0;          // 'piri', raw
  UInt32 runningOutput = 0;         // 'piro', raw
  std::optional<UInt32> running;    // 'pir?', raw; absent: 1 when either of the above is non-zero
  std::optional<std::string> path;  // the executable, byte for byte, for proc_pidpath of `pid`
  FailRules fail;
};

// Where each object ID is in a system's lists: built by the lookups and
// rebuilt by them when the lists have changed since (sizes, or the last ID of
// a list, differ) or an ID is not found, so that a lookup of an object takes
// constant time and nothing that adds or removes objects has to keep it. A
// found position is checked against the ID it holds before it is used.
struct ObjectIndex {
  enum class List : unsigned char { Device, Stream, Process };
  std::unordered_map<AudioObjectID, std::pair<List, size_t>> at;
  size_t devices = SIZE_MAX, streams = 0, processes = 0;  // the lists' sizes when built
  AudioObjectID lastDevice = 0, lastStream = 0, lastProcess = 0;
};

struct System {
  std::string path;  // the system file, as named by SIMAUDIO_SYSTEM_FILE
  std::optional<AudioObjectID> defaultOutput;
  std::optional<AudioObjectID> defaultInput;
  std::optional<std::string> osVersion;  // sysctl kern.osproductversion ("14.2.1")
  // Whole-number sysctl names the file sets; an absent value (null) removes
  // the name. Names it doesn't set: the processor's own features.
  std::map<std::string, std::optional<int>> sysctl;
  FailRules fail;                     // the system object's
  std::optional<Json> aggregateFail;  // "aggregateFail": the "fail" every created aggregate gets
  std::vector<Device> devices;        // in the order 'dev#' reports them
  std::vector<Stream> streams;
  std::vector<Process> processes;
  AudioObjectID nextObjectID = 2;              // above every ID in use; 0 when no ID is left above them
  std::shared_ptr<const ServerConfig> server;  // the audio server's members
  ObjectIndex index;                           // kept by findObject, findDevice and findStream
};

// What an object ID names.
enum class Kind { None, System, Device, Stream, Process };

struct Target {
  Kind kind = Kind::None;
  AudioObjectID id = 0;
  Device *device = nullptr;
  Stream *stream = nullptr;
  Process *process = nullptr;
  FailRules *fail = nullptr;
};

Target findObject(System &system, AudioObjectID id);
Device *findDevice(System &system, AudioObjectID id);
Stream *findStream(System &system, AudioObjectID id);

// Gives `device` its next stream of a direction: the stream record, the
// device's list of stream IDs and its channel list, and the stream's first
// channel (one after the channels before it). The only place these are made.
void addStream(System &system, Device &device, bool isInput, UInt32 channels, AudioObjectID id,
               AudioObjectID plugInID = 0);
UInt32 total(const std::vector<UInt32> &channels);

// Where a device's output channels go in a wider output (an aggregate's, or
// a player's channels): worked out per channel, so that no list as long as
// the device's channels, which may number billions, is ever made.
struct OutputRoute {
  enum class Kind { None, Offset, Map } kind = Kind::None;
  UInt32 offset = 0;        // Offset: channel c goes to offset + c
  std::vector<SInt32> map;  // Map: channel c goes to map[c] (-1: nowhere); channels past its end nowhere
  // Where channel `c` goes (from 0); -1: nowhere.
  int64_t operator()(UInt32 c) const {
    if (kind == Kind::Offset) return int64_t{offset} + c;
    if (kind == Kind::Map) return c < map.size() ? map[c] : -1;
    return -1;
  }
  static OutputRoute shifted(UInt32 by) { return OutputRoute{Kind::Offset, by, {}}; }
};

// The status injected for this call, 0 when none. The most specific rule wins:
// operation and scope, then operation, then scope, then the bare selector.
OSStatus injectedStatus(const FailRules &rules, Op op, AudioObjectPropertySelector selector,
                        AudioObjectPropertyScope scope);
OSStatus injectedOperation(const FailRules &rules, const std::string &name);

// The rates a device runs at, and the rates a set of 'nsrt' or a new
// aggregate takes (docs/system-file.md, "Limits"): finite, 1 Hz to 10 MHz.
// The file may still describe a device reporting any other value.
constexpr Float64 kLowestRate = 1.0, kHighestRate = 1e7;
inline bool runnableRate(Float64 rate) {
  return rate >= kLowestRate && rate <= kHighestRate;
}

// "dev#" <-> 'dev#'. Text must be four printable ASCII characters.
std::optional<UInt32> fourCharCode(const std::string &text);
std::string fourCharText(UInt32 code);

}  // namespace simaudio

#endif
