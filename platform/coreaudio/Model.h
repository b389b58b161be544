// The simulated audio system's device graph: plain records loaded from the
// system file (docs/system-file.md). Everything here is guarded by the one
// model mutex of Hardware.cpp; nothing in this header locks.
#ifndef RINGFOLD_SIMAUDIO_MODEL_H
#define RINGFOLD_SIMAUDIO_MODEL_H

#include <CoreAudio/AudioHardwareBase.h>

#include "OrderedJson.h"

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
  std::optional<Op> op;                                // absent: size, get and set
  AudioObjectPropertySelector selector = 0;
  std::optional<AudioObjectPropertyScope> scope;       // absent: every scope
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

struct DeviceBackend;  // Backend.h
struct ServerConfig;   // ServerFile.h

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
  std::vector<AudioObjectID> inputStreams;   // in stream order
  std::vector<AudioObjectID> outputStreams;
  std::optional<Float64> nominalRate;
  std::vector<Float64> rates;                // the rates a set of 'nsrt' accepts
  UInt32 bufferFrameSize = 512;
  UInt32 bufferFrameSizeMin = 15;
  UInt32 bufferFrameSizeMax = 4096;
  bool runningSomewhere = false;
  bool alive = true;                         // false once a scripted removal took it away
  std::optional<Json> composition;           // present: an aggregate device
  FailRules fail;
  // What answers for the device and runs its IO (Backend.h). Null: a device
  // whose IO has not been set up (an aggregate whose composition can't be
  // read); its properties come from this record.
  const DeviceBackend *backend = nullptr;
  void *backendState = nullptr;  // the backend's own record; lives as long as the process
  AudioObjectID plugInID = 0;    // a hosted device's ID within its plug-in; 0 otherwise
};

struct Process {
  AudioObjectID id = 0;
  SInt32 pid = 0;
  std::optional<std::string> bundleID;
  std::vector<AudioObjectID> inputDevices;
  std::vector<AudioObjectID> outputDevices;
  bool runningInput = false;
  bool runningOutput = false;
  std::optional<std::string> path;  // the executable, for proc_pidpath of `pid`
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
  FailRules fail;    // the system object's
  std::vector<Device> devices;  // in the order 'dev#' reports them
  std::vector<Stream> streams;
  std::vector<Process> processes;
  AudioObjectID nextObjectID = 2;  // above every ID in use; 0 when no ID is left above them
  std::shared_ptr<const ServerConfig> server;  // the audio server's members (ServerFile.h)
  ObjectIndex index;  // kept by findObject, findDevice and findStream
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

// The status injected for this call, 0 when none. The most specific rule wins:
// operation and scope, then operation, then scope, then the bare selector.
OSStatus injectedStatus(const FailRules &rules, Op op, AudioObjectPropertySelector selector,
                        AudioObjectPropertyScope scope);
OSStatus injectedOperation(const FailRules &rules, const std::string &name);

// The rates a device runs at, and the rates a set of 'nsrt' or a new
// aggregate takes (docs/system-file.md, "Limits"): finite, 1 Hz to 10 MHz.
// The file may still describe a device reporting any other value.
constexpr Float64 kLowestRate = 1.0, kHighestRate = 1e7;
inline bool runnableRate(Float64 rate) { return rate >= kLowestRate && rate <= kHighestRate; }

// "dev#" <-> 'dev#'. Text must be four printable ASCII characters.
std::optional<UInt32> fourCharCode(const std::string &text);
std::string fourCharText(UInt32 code);

}  // namespace simaudio

#endif
