// Property service of the simulated objects. One table per kind of object
// ({selector, scopes, reader, writer}); size, get, set, has and settable all
// go through the same reader, so they cannot disagree. These answer for the
// system object, processes, file devices and aggregates and the selectors the
// server owns for every device; Hardware.cpp's route calls them under the
// model mutex with the object found once.
#include "store/CFBridge.h"
#include "server/Server.h"
#include "store/Store.h"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace simaudio {
namespace {

// A property's current value, produced without side effects. CF values are
// described here and created only when a get hands one to the caller.
struct Value {
  // The shape decides how modelGetData hands the value out: Fixed needs room for every byte, List
  // is cut to whole items, and String and PropertyList each give one new CF reference made at get
  // time.
  enum class Shape {
    Fixed,         // one value of bytes.size(); a smaller room is '!siz'
    List,          // items of itemSize bytes; as many whole items as fit
    String,        // a new CFString made from `text`
    PropertyList,  // a new CF property list made from `plist`
  } shape = Shape::Fixed;
  // Holds the value for Fixed and List only; String and PropertyList keep theirs in text or plist.
  std::vector<unsigned char> bytes;
  // Set only by list(), always to a nonzero sizeof(T), which modelGetData divides by for List
  // values, so a List must be built through list().
  UInt32 itemSize = 0;
  std::string text;
  Json plist;

  template <class T>
  void fixed(const T &v) {
    shape = Shape::Fixed;
    bytes.resize(sizeof(T));
    std::memcpy(bytes.data(), &v, sizeof(T));
  }
  template <class T>
  void list(const std::vector<T> &items) {
    shape = Shape::List;
    itemSize = sizeof(T);
    bytes.resize(sizeof(T) * items.size());
    // An empty vector's data() may be null, which memcpy must not receive even for zero bytes.
    if (!items.empty()) std::memcpy(bytes.data(), items.data(), bytes.size());
  }
  void string(const std::string &s) {
    shape = Shape::String;
    text = s;
  }
  // A get hands back a reference, not the text, so a long name still reports the size of one
  // CFTypeRef.
  UInt32 size() const {
    if (shape == Shape::String || shape == Shape::PropertyList) return sizeof(CFTypeRef);
    return static_cast<UInt32>(bytes.size());
  }
};

using Reader = OSStatus (*)(System &, const Target &, AudioObjectPropertyScope, Value &);
using Writer = OSStatus (*)(System &, const Target &, AudioObjectPropertyScope, const void *, UInt32);

// scopeAllowed checks these against the asked scope before any reader runs; a scope not allowed
// makes the property unknown.
enum class Scopes {
  Any,                  // the same value in every scope
  Directional,          // input or output only
  DirectionalOrGlobal,  // global: both directions together
};

// One row of a kind's table; lookup takes the first row whose selector matches.
struct Property {
  AudioObjectPropertySelector selector;
  Scopes scopes;
  Reader read;
  Writer write = nullptr;  // null: not settable
};

// Readers return this when the model holds no value, so the property counts as absent rather than
// empty, and modelHas answers false for it.
constexpr OSStatus kMissing = kAudioHardwareUnknownPropertyError;

// An unset field makes the property unknown, while an empty string is still a valid String value.
OSStatus text(const std::optional<std::string> &s, Value &v) {
  if (!s) return kMissing;
  v.string(*s);
  return 0;
}

// Same rule as text: an unset field is reported as an unknown property.
template <class T>
OSStatus fixed(const std::optional<T> &x, Value &v) {
  if (!x) return kMissing;
  v.fixed(*x);
  return 0;
}

// Any other scope, global included, counts as output for readers that choose one direction.
bool isInputScope(AudioObjectPropertyScope scope) {
  return scope == kAudioObjectPropertyScopeInput;
}

// ---- system object -----------------------------------------------------

OSStatus systemClass(System &, const Target &, AudioObjectPropertyScope, Value &v) {
  v.fixed<AudioClassID>(kAudioSystemObjectClassID);
  return 0;
}

// IDs come in the order of s.devices; an empty model gives an empty list.
OSStatus systemDevices(System &s, const Target &, AudioObjectPropertyScope, Value &v) {
  std::vector<AudioObjectID> ids;
  for (const Device &d : s.devices) ids.push_back(d.id);
  v.list(ids);
  return 0;
}

// Serves both the default output and the default system output selector; with no default set, both
// are unknown properties.
OSStatus systemDefaultOutput(System &s, const Target &, AudioObjectPropertyScope, Value &v) {
  return fixed(s.defaultOutput, v);
}

OSStatus systemDefaultInput(System &s, const Target &, AudioObjectPropertyScope, Value &v) {
  return fixed(s.defaultInput, v);
}

OSStatus systemProcesses(System &s, const Target &, AudioObjectPropertyScope, Value &v) {
  std::vector<AudioObjectID> ids;
  for (const Process &p : s.processes) ids.push_back(p.id);
  v.list(ids);
  return 0;
}

// Each system selector answers the same value in every scope.
const Property kSystemProperties[] = {
    {.selector = kAudioObjectPropertyClass, .scopes = Scopes::Any, .read = systemClass},
    {.selector = kAudioHardwarePropertyDevices, .scopes = Scopes::Any, .read = systemDevices},
    {.selector = kAudioHardwarePropertyDefaultOutputDevice, .scopes = Scopes::Any, .read = systemDefaultOutput},
    {.selector = kAudioHardwarePropertyDefaultSystemOutputDevice, .scopes = Scopes::Any, .read = systemDefaultOutput},
    {.selector = kAudioHardwarePropertyDefaultInputDevice, .scopes = Scopes::Any, .read = systemDefaultInput},
    {.selector = kAudioHardwarePropertyProcessObjectList, .scopes = Scopes::Any, .read = systemProcesses},
};

// ---- devices -----------------------------------------------------------

OSStatus deviceClass(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  // The same composition field that makes deviceComposition answer also switches the class to
  // aggregate.
  v.fixed<AudioClassID>(t.device->composition ? AudioClassID{kAudioAggregateDeviceClassID}
                                              : AudioClassID{kAudioDeviceClassID});
  return 0;
}
OSStatus deviceUID(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  return text(t.device->uid, v);
}
OSStatus deviceName(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  return text(t.device->name, v);
}
OSStatus deviceManufacturer(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  return text(t.device->manufacturer, v);
}
OSStatus deviceModelUID(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  return text(t.device->modelUID, v);
}
OSStatus deviceTransport(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  return fixed(t.device->transport, v);
}
OSStatus deviceAlive(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  v.fixed<UInt32>(t.device->alive ? 1 : 0);
  return 0;
}

// An AudioBufferList of exactly offsetof(mBuffers) + n buffers: one buffer
// per stream, sized for one IO cycle of 32-bit samples, with no data.
OSStatus deviceStreamConfiguration(System &, const Target &t, AudioObjectPropertyScope scope, Value &v) {
  // Only input or output scope reaches this reader, as its row is Directional; each entry of
  // channels is one stream's channel count.
  const auto &channels = isInputScope(scope) ? t.device->inputChannels : t.device->outputChannels;
  // Shape is set by hand because the size varies with the stream count; as Fixed, a smaller buffer
  // fails with a size error rather than being cut.
  v.shape = Value::Shape::Fixed;
  // Zero-filling covers padding and the unused fields. For example, two streams of 2 and 1
  // channels with a buffer of 512 frames give a header plus two AudioBuffers, whose mDataByteSize
  // are 2*4*512 = 4096 and 1*4*512 = 2048.
  v.bytes.assign(offsetof(AudioBufferList, mBuffers) + channels.size() * sizeof(AudioBuffer), 0);
  auto count = static_cast<UInt32>(channels.size());
  std::memcpy(v.bytes.data() + offsetof(AudioBufferList, mNumberBuffers), &count, sizeof count);
  for (size_t i = 0; i < channels.size(); ++i) {
    AudioBuffer b{};
    b.mNumberChannels = channels[i];
    b.mDataByteSize = b.mNumberChannels * static_cast<UInt32>(sizeof(Float32)) * t.device->bufferFrameSize;
    b.mData = nullptr;
    std::memcpy(v.bytes.data() + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), &b, sizeof b);
  }
  return 0;
}

OSStatus deviceStreams(System &, const Target &t, AudioObjectPropertyScope scope, Value &v) {
  std::vector<AudioObjectID> ids;
  // Global scope lists input streams first, then output streams.
  if (scope != kAudioObjectPropertyScopeOutput) ids = t.device->inputStreams;
  if (scope != kAudioObjectPropertyScopeInput)
    ids.insert(ids.end(), t.device->outputStreams.begin(), t.device->outputStreams.end());
  v.list(ids);
  return 0;
}

// A device whose file gives no nominal rate has no nominal-rate property, and a set on it fails in
// resolve before any writer runs.
OSStatus deviceNominalRate(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  return fixed(t.device->nominalRate, v);
}

// Only the check: the store writes the rate to the file and then applies
// it, with no lock held for the write.
OSStatus checkNominalRate(System &, const Target &t, AudioObjectPropertyScope, const void *data, UInt32 size) {
  // The size must be exactly one Float64; both a larger and a smaller buffer are refused.
  if (size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
  Float64 rate;
  // Copied rather than cast, since the caller's data need not be aligned for a Float64.
  std::memcpy(&rate, data, sizeof rate);
  const auto &rates = t.device->rates;
  // A rate no device runs at is refused even when the file lists it, as a
  // real device refuses it: the file could not hold a non-finite one.
  if (!runnableRate(rate) || std::find(rates.begin(), rates.end(), rate) == rates.end())
    return kAudioHardwareIllegalOperationError;
  return 0;
}

OSStatus deviceAvailableRates(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  std::vector<AudioValueRange> ranges;
  // Each listed rate becomes a range with equal ends, e.g. 44100 and 48000 give {44100,44100} and
  // {48000,48000}.
  for (Float64 r : t.device->rates) ranges.push_back(AudioValueRange{r, r});
  v.list(ranges);
  return 0;
}

OSStatus deviceBufferFrameSize(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  v.fixed<UInt32>(t.device->bufferFrameSize);
  return 0;
}

// The buffer size belongs to this process only, as on a real system; it is
// not written to the file.
OSStatus setBufferFrameSize(System &, const Target &t, AudioObjectPropertyScope, const void *data, UInt32 size) {
  // The size must be exactly one UInt32.
  if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  UInt32 frames;
  std::memcpy(&frames, data, sizeof frames);
  // Both bounds are inclusive: with a range of 64 to 4096, 4096 is taken and 4097 is refused.
  if (frames < t.device->bufferFrameSizeMin || frames > t.device->bufferFrameSizeMax)
    return kAudioHardwareIllegalOperationError;
  // Only the model changes here; modelSetData then records the device's io so finishModelSet can
  // tell the IO thread.
  t.device->bufferFrameSize = frames;
  return 0;
}

OSStatus deviceBufferFrameSizeRange(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  v.fixed(AudioValueRange{static_cast<Float64>(t.device->bufferFrameSizeMin),
                          static_cast<Float64>(t.device->bufferFrameSizeMax)});
  return 0;
}

// The file's raw value (another process's IO), else 1 while the device runs here.
OSStatus deviceRunningSomewhere(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  // Parsed as running ? running : ((io && ioRunning) ? 1 : 0), so a nonzero file value such as 3
  // is reported as is.
  v.fixed<UInt32>(t.device->running ? t.device->running : t.device->io && ioRunning(*t.device->io) ? 1 : 0);
  return 0;
}

OSStatus deviceComposition(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  // A device with no composition has no composition property at all, so it is not an aggregate.
  if (!t.device->composition) return kMissing;
  v.shape = Value::Shape::PropertyList;
  v.plist = *t.device->composition;
  return 0;
}

// Only the nominal rate and the buffer frame size have writers; every other device property is
// read-only.
const Property kDeviceProperties[] = {
    {.selector = kAudioObjectPropertyClass, .scopes = Scopes::Any, .read = deviceClass},
    {.selector = kAudioDevicePropertyDeviceUID, .scopes = Scopes::Any, .read = deviceUID},
    {.selector = kAudioObjectPropertyName, .scopes = Scopes::Any, .read = deviceName},
    {.selector = kAudioObjectPropertyManufacturer, .scopes = Scopes::Any, .read = deviceManufacturer},
    {.selector = kAudioDevicePropertyModelUID, .scopes = Scopes::Any, .read = deviceModelUID},
    {.selector = kAudioDevicePropertyTransportType, .scopes = Scopes::Any, .read = deviceTransport},
    {.selector = kAudioDevicePropertyDeviceIsAlive, .scopes = Scopes::Any, .read = deviceAlive},
    {.selector = kAudioDevicePropertyStreamConfiguration,
     .scopes = Scopes::Directional,
     .read = deviceStreamConfiguration},
    {.selector = kAudioDevicePropertyStreams, .scopes = Scopes::DirectionalOrGlobal, .read = deviceStreams},
    {.selector = kAudioDevicePropertyNominalSampleRate,
     .scopes = Scopes::Any,
     .read = deviceNominalRate,
     .write = checkNominalRate},
    {.selector = kAudioDevicePropertyAvailableNominalSampleRates, .scopes = Scopes::Any, .read = deviceAvailableRates},
    {.selector = kAudioDevicePropertyBufferFrameSize,
     .scopes = Scopes::Any,
     .read = deviceBufferFrameSize,
     .write = setBufferFrameSize},
    {.selector = kAudioDevicePropertyBufferFrameSizeRange, .scopes = Scopes::Any, .read = deviceBufferFrameSizeRange},
    {.selector = kAudioDevicePropertyDeviceIsRunningSomewhere, .scopes = Scopes::Any, .read = deviceRunningSomewhere},
    {.selector = kAudioAggregateDevicePropertyComposition, .scopes = Scopes::Any, .read = deviceComposition},
};

// ---- streams -----------------------------------------------------------

OSStatus streamClass(System &, const Target &, AudioObjectPropertyScope, Value &v) {
  v.fixed<AudioClassID>(kAudioStreamClassID);
  return 0;
}
OSStatus streamDirection(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  // 1 means input and 0 means output.
  v.fixed<UInt32>(t.stream->isInput ? 1 : 0);
  return 0;
}
OSStatus streamStartingChannel(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  v.fixed<UInt32>(t.stream->startingChannel);
  return 0;
}
// Interleaved 32-bit float at the device's nominal rate (0 when it has none).
OSStatus streamFormat(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  AudioStreamBasicDescription f{};
  // A stream with no device, or a device with no nominal rate, reports a rate of 0.
  f.mSampleRate = t.device && t.device->nominalRate ? *t.device->nominalRate : 0.0;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
  f.mChannelsPerFrame = t.stream->channels;
  f.mBitsPerChannel = 32;
  // Four bytes per channel, e.g. 2 channels give 8 bytes per frame and, with one frame per packet,
  // 8 per packet.
  f.mBytesPerFrame = 4 * t.stream->channels;
  f.mFramesPerPacket = 1;
  f.mBytesPerPacket = f.mBytesPerFrame;
  v.fixed(f);
  return 0;
}

const Property kStreamProperties[] = {
    {.selector = kAudioObjectPropertyClass, .scopes = Scopes::Any, .read = streamClass},
    {.selector = kAudioStreamPropertyDirection, .scopes = Scopes::Any, .read = streamDirection},
    {.selector = kAudioStreamPropertyStartingChannel, .scopes = Scopes::Any, .read = streamStartingChannel},
    {.selector = kAudioStreamPropertyVirtualFormat, .scopes = Scopes::Any, .read = streamFormat},
    {.selector = kAudioStreamPropertyPhysicalFormat, .scopes = Scopes::Any, .read = streamFormat},
};

// ---- processes ---------------------------------------------------------

OSStatus processClass(System &, const Target &, AudioObjectPropertyScope, Value &v) {
  v.fixed<AudioClassID>(kAudioProcessClassID);
  return 0;
}
OSStatus processPID(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  v.fixed<SInt32>(t.process->pid);
  return 0;
}
OSStatus processBundleID(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  return text(t.process->bundleID, v);
}
// Global scope gives input devices, then output devices not already listed: inputs {5} and outputs
// {5,7} give {5,7}.
OSStatus processDevices(System &, const Target &t, AudioObjectPropertyScope scope, Value &v) {
  std::vector<AudioObjectID> ids;
  if (scope != kAudioObjectPropertyScopeOutput) ids = t.process->inputDevices;
  if (scope != kAudioObjectPropertyScopeInput)
    for (AudioObjectID id : t.process->outputDevices)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  v.list(ids);
  return 0;
}
OSStatus processRunning(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  // A running value from the file wins; otherwise the process runs while either direction runs.
  v.fixed<UInt32>(t.process->running.value_or(t.process->runningInput || t.process->runningOutput ? 1 : 0));
  return 0;
}
OSStatus processRunningInput(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  v.fixed<UInt32>(t.process->runningInput);
  return 0;
}
OSStatus processRunningOutput(System &, const Target &t, AudioObjectPropertyScope, Value &v) {
  v.fixed<UInt32>(t.process->runningOutput);
  return 0;
}

const Property kProcessProperties[] = {
    {.selector = kAudioObjectPropertyClass, .scopes = Scopes::Any, .read = processClass},
    {.selector = kAudioProcessPropertyPID, .scopes = Scopes::Any, .read = processPID},
    {.selector = kAudioProcessPropertyBundleID, .scopes = Scopes::Any, .read = processBundleID},
    {.selector = kAudioProcessPropertyDevices, .scopes = Scopes::DirectionalOrGlobal, .read = processDevices},
    {.selector = kAudioProcessPropertyIsRunning, .scopes = Scopes::Any, .read = processRunning},
    {.selector = kAudioProcessPropertyIsRunningInput, .scopes = Scopes::Any, .read = processRunningInput},
    {.selector = kAudioProcessPropertyIsRunningOutput, .scopes = Scopes::Any, .read = processRunningOutput},
};

// ---- dispatch ----------------------------------------------------------

template <size_t N>
const Property *lookup(const Property (&table)[N], AudioObjectPropertySelector selector) {
  // A linear scan of a small table; a selector missing from the table gives null.
  for (const Property &p : table)
    if (p.selector == selector) return &p;
  return nullptr;
}

const Property *findProperty(Kind kind, AudioObjectPropertySelector selector) {
  // Each kind has its own table, so the same selector, such as the class, answers differently per
  // kind.
  switch (kind) {
    case Kind::System:
      return lookup(kSystemProperties, selector);
    case Kind::Device:
      return lookup(kDeviceProperties, selector);
    case Kind::Stream:
      return lookup(kStreamProperties, selector);
    case Kind::Process:
      return lookup(kProcessProperties, selector);
    case Kind::None:
      break;
  }
  return nullptr;
}

bool scopeAllowed(Scopes scopes, AudioObjectPropertyScope scope) {
  bool directional = scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
  switch (scopes) {
    case Scopes::Any:
      return true;
    case Scopes::Directional:
      return directional;
    case Scopes::DirectionalOrGlobal:
      return directional || scope == kAudioObjectPropertyScopeGlobal;
  }
  // Reached only by a value outside the declared enumerators.
  return false;
}

// The steps every operation shares, with the object found: injected failures
// (which apply whether or not the object has the property), the property and
// its scope and element, and the current value.
OSStatus resolve(System &system, const Target &target, const AudioObjectPropertyAddress &address, std::optional<Op> op,
                 const Property *&property, Value &value) {
  // A missing object is reported before injected failures, which need an object to hang on.
  if (target.kind == Kind::None) return kAudioHardwareBadObjectError;
  // Has and settable pass no op, so injected failures only affect size, get and set.
  if (target.fail && op)
    if (OSStatus st = injectedStatus(*target.fail, *op, address.mSelector, address.mScope)) return st;
  property = findProperty(target.kind, address.mSelector);
  // Only the main element exists; any other element, wildcard included, is unknown.
  if (!property || address.mElement != kAudioObjectPropertyElementMain ||
      !scopeAllowed(property->scopes, address.mScope))
    return kAudioHardwareUnknownPropertyError;
  // The reader runs for every operation, set included, so a property whose value is unset cannot
  // be set either.
  return property->read(system, target, address.mScope, value);
}

}  // namespace

// Injected failures make a property fail, not vanish: they don't apply here.
Boolean modelHas(System &s, const Target &t, const AudioObjectPropertyAddress &a) {
  const Property *p = nullptr;
  Value v;
  // The value is built only to learn whether the reader succeeds, then discarded.
  return resolve(s, t, a, std::nullopt, p, v) == 0;
}

OSStatus modelIsSettable(System &s, const Target &t, const AudioObjectPropertyAddress &a, Boolean *out) {
  const Property *p = nullptr;
  Value v;
  if (OSStatus st = resolve(s, t, a, std::nullopt, p, v)) return st;
  *out = p->write ? 1 : 0;
  return 0;
}

OSStatus modelGetSize(System &s, const Target &t, const AudioObjectPropertyAddress &a, UInt32 *out) {
  const Property *p = nullptr;
  Value v;
  if (OSStatus st = resolve(s, t, a, Op::Size, p, v)) return st;
  *out = v.size();
  return 0;
}

OSStatus modelGetData(System &s, const Target &t, const AudioObjectPropertyAddress &a, UInt32 inSize, UInt32 *outSize,
                      void *out) {
  const Property *p = nullptr;
  Value v;
  if (OSStatus st = resolve(s, t, a, Op::Get, p, v)) return st;
  switch (v.shape) {
    case Value::Shape::Fixed:
      // A larger buffer is accepted, and only the value's own bytes are written and reported.
      if (inSize < v.size()) return kAudioHardwareBadPropertySizeError;
      std::memcpy(out, v.bytes.data(), v.bytes.size());
      *outSize = v.size();
      return 0;
    case Value::Shape::List: {
      // A List never fails for lack of room: inSize 10 with three 4-byte IDs returns two IDs and
      // outSize 8, and inSize 3 returns none with outSize 0.
      UInt32 items = std::min<UInt32>(inSize / v.itemSize, v.size() / v.itemSize);
      if (items) std::memcpy(out, v.bytes.data(), static_cast<size_t>(items) * v.itemSize);
      *outSize = items * v.itemSize;
      return 0;
    }
    case Value::Shape::String:
    case Value::Shape::PropertyList: {
      if (inSize < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
      CFTypeRef made = v.shape == Value::Shape::String ? makeString(v.text) : makePropertyList(v.plist);
      // Creation can fail; the get then fails without writing to out.
      if (!made) return kAudioHardwareUnspecifiedError;
      // Each get creates a new object, so every successful call hands the caller one more
      // reference to release.
      std::memcpy(out, &made, sizeof made);  // the caller owns it
      *outSize = sizeof(CFTypeRef);
      return 0;
    }
  }
  return kAudioHardwareUnspecifiedError;
}

// A rate is left to the store, which checks it again with the file's write
// between its check and its apply; anything else is the model's alone.
OSStatus modelSetData(System &s, const Target &t, const AudioObjectPropertyAddress &a, UInt32 size, const void *data,
                      AfterSet &after) {
  const Property *p = nullptr;
  Value v;
  if (OSStatus st = resolve(s, t, a, Op::Set, p, v)) return st;
  // Checked after resolve, so an unknown property is reported before a read-only one.
  if (!p->write) return kAudioHardwareIllegalOperationError;
  // checkNominalRate is not run here: only throughStore is set, and finishModelSet hands the raw
  // bytes to the store's commit.
  if (a.mSelector == kAudioDevicePropertyNominalSampleRate) {
    after.throughStore = true;
    return 0;
  }
  // A failed write leaves after.io unset, so nothing reaches the IO thread.
  if (OSStatus st = p->write(s, t, a.mScope, data, size)) return st;
  // The io is kept for finishModelSet, which tells the IO thread outside this call.
  if (t.device && a.mSelector == kAudioDevicePropertyBufferFrameSize) after.io = t.device->io;
  return 0;
}

// Finds the object by ID itself, so a device removed since the set began fails here with a bad
// object error.
OSStatus checkRateSet(System &s, AudioObjectID object, const AudioObjectPropertyAddress &a, UInt32 size,
                      const void *data, std::optional<std::string> &uid, Float64 &rate) {
  const Target t = findObject(s, object);
  const Property *p = nullptr;
  Value v;
  if (OSStatus st = resolve(s, t, a, Op::Set, p, v)) return st;
  // Only the device nominal rate is accepted here; any other property set through this path is an
  // illegal operation.
  if (!t.device || a.mSelector != kAudioDevicePropertyNominalSampleRate || !p->write)
    return kAudioHardwareIllegalOperationError;
  if (OSStatus st = p->write(s, t, a.mScope, data, size)) return st;
  uid = t.device->uid;
  // Safe to read eight bytes here because checkNominalRate has already required the size to be one
  // Float64.
  std::memcpy(&rate, data, sizeof rate);
  return 0;
}

// A new buffer size reaches the device's IO thread too. A rate set answered
// 0 is what the file holds afterwards.
OSStatus finishModelSet(Server &server, AudioObjectID object, const AudioObjectPropertyAddress &a, UInt32 size,
                        const void *data, const AfterSet &after) {
  // A failed commit returns before any notify, so listeners hear of no change that did not happen.
  if (after.throughStore) {
    RateEdit edit;
    edit.device = object;
    edit.address = a;
    edit.size = size;
    edit.data = data;
    if (OSStatus st = server.store().commit(edit)) return st;
  }
  // after.io is set only for a buffer size that was accepted, so data already holds one UInt32.
  if (after.io) {
    UInt32 frames = 0;
    std::memcpy(&frames, data, sizeof frames);
    ioBufferFrameSizeChanged(*after.io, frames);
  }
  // Listeners receive the address as set, its scope included.
  server.notify(object, a);
  return 0;
}

}  // namespace simaudio
