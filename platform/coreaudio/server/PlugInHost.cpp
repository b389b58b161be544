// Hosting AudioServerPlugIn bundles as the audio server does: the plug-in
// folder's bundles are loaded through their Info.plist (the factory registered
// for kAudioServerPlugInTypeUUID), asked for the driver interface and
// initialised with a host interface of this server. Their devices become
// devices of the server; every property and IO call goes to the plug-in.
//
// Locks: the storage and request tables each have a mutex that is held only to
// touch them. No plug-in code runs while any lock of the server is held.
// Threads: configuration changes a plug-in requests (from any call, a property
// set or not) are performed by a control thread per plug-in, a short while
// after the request and never inside the call that made it, with the IO of
// the device stopped around the change: as a real server may, so that the
// plug-in and the server's clients cannot count on the change being done
// when a set returns. A client that needs to know waits for the property's
// listeners.
#include "store/CFBridge.h"
#include "server/Server.h"
#include "store/Store.h"
#include "store/SystemFile.h"

#include <CoreAudio/AudioServerPlugIn.h>
#include <mach/mach_time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace simaudio {

// Server ID of a hosted object from the plug-in's ID; 0 when unknown.
AudioObjectID serverIDOf(void *backendState, AudioObjectID plugInID);

namespace {

constexpr UInt32 kClient = 0;  // the server's own client ID for IO calls

struct HostedPlugIn;

// A configuration change as the plug-in asked for it; the host passes the
// action and the information back untouched.
struct Request {
  AudioObjectID device = 0;
  UInt64 action = 0;
  void *info = nullptr;
};

// How long after a request the control thread performs it: long enough that
// the call that made the request, and usually the client's next calls, have
// returned first.
constexpr auto kChangeDelay = std::chrono::milliseconds(20);

struct HostedStream {
  AudioObjectID id = 0;  // the plug-in's
  bool isInput = false;
  UInt32 channels = 0;
};

struct HostedDevice {
  HostedPlugIn *plugIn = nullptr;
  AudioObjectID id = 0;  // the plug-in's
  std::optional<std::string> uid, name, manufacturer, modelUID;
  std::optional<UInt32> transport;
  std::optional<Float64> nominalRate;
  std::vector<Float64> rates;
  std::vector<HostedStream> streams;  // inputs first, then outputs, each in the plug-in's order
  UInt32 safetyInput = 0, safetyOutput = 0;
  std::atomic<Float64> ticksPerFrame{0};
  bool willRead = false, willWrite = false;  // from WillDoIOOperation at start
  UInt64 cycleCounter = 0;                   // IO thread only
};

struct HostedPlugIn {
  AudioServerPlugInHostInterface host;  // first: the plug-in gets its address
  std::string bundleID;
  AudioServerPlugInDriverRef driver = nullptr;
  std::vector<std::unique_ptr<HostedDevice>> devices;

  // The server hosting it: its storage goes to that server's store, its
  // changes to that server's listeners. Set when the plug-in is loaded and
  // when a loaded system attaches its devices.
  std::atomic<Server *> server{nullptr};
  std::atomic<UInt64> failedWrites{0};  // storage writes that failed, each reported once
  std::mutex storageMutex;              // guards storage
  CFMutableDictionaryRef storage = nullptr;

  // Configuration changes the plug-in asked for, performed in order by the
  // plug-in's control thread (made at the first request, never ended).
  std::mutex requestMutex;  // guards the members below; never held while calling out
  std::condition_variable requestSignal;
  std::vector<Request> requests;
  bool performing = false;          // the control thread holds requests taken from the list
  std::condition_variable settled;  // the list is empty and nothing is being performed
  bool controlStarted = false;

  std::mutex idMutex;  // guards the translation tables, which each load of a system file refills
  std::map<AudioObjectID, AudioObjectID> toServer;
};

// Loaded once per process and never unloaded, like a server's plug-ins.
std::vector<HostedPlugIn *> &plugIns() {
  static auto *list = new std::vector<HostedPlugIn *>;
  return *list;
}

HostedPlugIn *owner(AudioServerPlugInHostRef host) {
  return reinterpret_cast<HostedPlugIn *>(const_cast<AudioServerPlugInHostInterface *>(host));
}

Float64 ticksPerFrameAt(Float64 rate) {
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  if (rate <= 0 || timebase.numer == 0) return 0;
  return static_cast<Float64>(timebase.denom) * 1e9 / timebase.numer / rate;
}

// ---- Storage, in the system file under "plugInStorage" / <bundle ID> ----

// Makes the file's entry for the plug-in what this process's copy of it has
// stored, no more and no less, leaving the file alone when it holds that
// already: at each WriteToStorage, and after each property set answered 0, so
// that what another process stored since this one read the file never outlives
// a set here (each process hosts its own copy of the plug-in, and a set that
// changes nothing in this copy stores nothing by itself). Values JSON can't
// hold stay in this process only. A failure is reported on standard error
// (unless `report` is false: it was, for this set) and returned.
// The storage is read inside the rewrite, under the file's lock, so that of
// two rewrites on different threads (a set's and a deferred change's) the
// later one writes the later storage.
OSStatus persist(HostedPlugIn *p, bool report = true) {
  PlugInStorageEdit edit;
  edit.bundleID = p->bundleID;
  edit.report = report;
  edit.current = [p] {
    Json stored = Json::object();
    std::lock_guard<std::mutex> lock(p->storageMutex);
    const auto n = static_cast<size_t>(CFDictionaryGetCount(p->storage));
    std::vector<const void *> names(n), values(n);
    CFDictionaryGetKeysAndValues(p->storage, names.data(), values.data());
    for (size_t i = 0; i < n; ++i) {
      std::string why;
      std::optional<std::string> name = stringText(static_cast<CFStringRef>(names[i]));
      if (std::optional<Json> json = propertyListJson(values[i], why); name && json) stored[*name] = std::move(*json);
    }
    return stored;
  };
  Server *server = p->server.load();
  const OSStatus st = server ? server->store().commit(edit) : 0;
  if (st != 0) ++p->failedWrites;
  return st;
}

OSStatus hostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                               const AudioObjectPropertyAddress *addresses) {
  HostedPlugIn *p = owner(host);
  AudioObjectID id = 0;
  {
    std::lock_guard<std::mutex> lock(p->idMutex);
    auto it = p->toServer.find(object);
    if (it != p->toServer.end()) id = it->second;
  }
  Server *server = p->server.load();
  if (id == 0 || !addresses || !server) return 0;
  for (UInt32 i = 0; i < count; ++i) server->notify(id, addresses[i]);
  return 0;
}

OSStatus hostCopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef *out) {
  if (!key || !out) return kAudioHardwareIllegalOperationError;
  HostedPlugIn *p = owner(host);
  std::lock_guard<std::mutex> lock(p->storageMutex);
  CFPropertyListRef value = CFDictionaryGetValue(p->storage, key);
  *out = value ? CFRetain(value) : nullptr;
  return value ? 0 : static_cast<OSStatus>(kAudioHardwareUnknownPropertyError);
}

OSStatus hostWriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef value) {
  if (!key || !value) return kAudioHardwareIllegalOperationError;
  HostedPlugIn *p = owner(host);
  {
    std::lock_guard<std::mutex> lock(p->storageMutex);
    CFDictionarySetValue(p->storage, key, value);
  }
  return persist(p);  // disk write with no lock of the server held
}

OSStatus hostDeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key) {
  if (!key) return kAudioHardwareIllegalOperationError;
  HostedPlugIn *p = owner(host);
  {
    std::lock_guard<std::mutex> lock(p->storageMutex);
    CFDictionaryRemoveValue(p->storage, key);
  }
  return persist(p);
}

void controlLoop(HostedPlugIn *p);

// Queued, never performed inside the plug-in's own call: the plug-in's control
// thread performs it a short while later. Any thread.
OSStatus hostRequestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                        void *info) {
  HostedPlugIn *p = owner(host);
  std::lock_guard<std::mutex> lock(p->requestMutex);
  p->requests.push_back(Request{device, action, info});
  if (!p->controlStarted) {
    p->controlStarted = true;
    std::thread(controlLoop, p).detach();  // lives as long as the plug-in: the process
  }
  p->requestSignal.notify_all();
  return 0;
}

// ---- Loading ----

// The plug-in's storage from this system file's "plugInStorage"; later writes
// go to that server's file. An entry that is not an object costs this plug-in its
// stored data, with a line on standard error, and nothing else.
// `report`: say so on standard error (once per load of a file: not when the
// plug-in is first loaded, as its devices' attachment takes the storage again).
void useStorageOf(Server &server, HostedPlugIn &p, const ServerConfig &config, const std::string &systemPath,
                  bool report) {
  CFMutableDictionaryRef fresh =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  auto stored = config.plugInStorage.find(p.bundleID);
  // An entry the plug-in would get changed (a number above 2^63 - 1, one no
  // double holds) is not handed over, with its line: a round trip would
  // otherwise write it back changed without a word.
  const bool refused = stored != config.plugInStorage.end() && (!stored->is_object() || !fitsPropertyList(*stored));
  if (refused) {
    if (report)
      std::fprintf(stderr, "%s\n",
                   diagnosticLine(systemPath,
                                  "plugInStorage." + p.bundleID +
                                      (stored->is_object() ? ": holds a number out of range" : ": expected an object") +
                                      "; the plug-in gets no stored data")
                       .c_str());
  } else if (stored != config.plugInStorage.end()) {
    for (const auto &[key, value] : stored->items()) {
      CFStringRef k = makeString(key);
      CFPropertyListRef v = makePropertyList(value);
      if (k && v) CFDictionarySetValue(fresh, k, v);
      if (k) CFRelease(k);
      if (v) CFRelease(v);
    }
  }
  CFMutableDictionaryRef old = nullptr;
  {
    std::lock_guard<std::mutex> lock(p.storageMutex);
    old = p.storage;
    p.storage = fresh;
  }
  p.server = &server;
  if (old) CFRelease(old);
}

std::optional<std::string> stringProperty(AudioServerPlugInDriverRef d, AudioObjectID object,
                                          AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  CFStringRef s = nullptr;
  UInt32 size = 0;
  if ((*d)->GetPropertyData(d, object, 0, &a, 0, nullptr, sizeof s, &size, &s) != 0 || !s) return std::nullopt;
  std::optional<std::string> text = stringText(s);
  CFRelease(s);
  return text;
}

template <class T>
std::optional<T> valueProperty(AudioServerPlugInDriverRef d, AudioObjectID object, AudioObjectPropertySelector selector,
                               AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
  T value{};
  UInt32 size = 0;
  if ((*d)->GetPropertyData(d, object, 0, &a, 0, nullptr, sizeof value, &size, &value) != 0 || size != sizeof value)
    return std::nullopt;
  return value;
}

template <class T>
std::vector<T> listProperty(AudioServerPlugInDriverRef d, AudioObjectID object, AudioObjectPropertySelector selector,
                            AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if ((*d)->GetPropertyDataSize(d, object, 0, &a, 0, nullptr, &size) != 0) return {};
  std::vector<T> items(size / sizeof(T));
  if (items.empty()) return {};
  UInt32 got = 0;
  if ((*d)->GetPropertyData(d, object, 0, &a, 0, nullptr, size, &got, items.data()) != 0) return {};
  items.resize(got / sizeof(T));
  return items;
}

void describeDevice(HostedDevice &dev) {
  AudioServerPlugInDriverRef d = dev.plugIn->driver;
  dev.uid = stringProperty(d, dev.id, kAudioDevicePropertyDeviceUID);
  dev.name = stringProperty(d, dev.id, kAudioObjectPropertyName);
  dev.manufacturer = stringProperty(d, dev.id, kAudioObjectPropertyManufacturer);
  dev.modelUID = stringProperty(d, dev.id, kAudioDevicePropertyModelUID);
  dev.transport = valueProperty<UInt32>(d, dev.id, kAudioDevicePropertyTransportType);
  dev.nominalRate = valueProperty<Float64>(d, dev.id, kAudioDevicePropertyNominalSampleRate);
  for (const AudioValueRange &r :
       listProperty<AudioValueRange>(d, dev.id, kAudioDevicePropertyAvailableNominalSampleRates))
    dev.rates.push_back(r.mMinimum);
  dev.safetyInput =
      valueProperty<UInt32>(d, dev.id, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput).value_or(0);
  dev.safetyOutput =
      valueProperty<UInt32>(d, dev.id, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput).value_or(0);
  dev.ticksPerFrame = ticksPerFrameAt(dev.nominalRate.value_or(0));
  for (bool input : {true, false}) {
    for (AudioObjectID s :
         listProperty<AudioObjectID>(d, dev.id, kAudioDevicePropertyStreams,
                                     input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput)) {
      auto format = valueProperty<AudioStreamBasicDescription>(d, s, kAudioStreamPropertyVirtualFormat);
      dev.streams.push_back(HostedStream{s, input, format ? format->mChannelsPerFrame : 0});
    }
  }
}

std::string text(CFStringRef s) {
  return stringText(s).value_or("");
}

// One bundle, as the server loads it. Problems are reported on standard error
// and the bundle is skipped, as a server skips a broken plug-in.
void loadBundle(Server &server, const std::filesystem::path &path, const ServerConfig &config,
                const std::string &systemPath) {
  auto complain = [&](const std::string &why) {
    std::fprintf(stderr, "simaudio: plug-in %s: %s\n", path.c_str(), why.c_str());
  };
  const std::string p = path.string();
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(p.data()),
                                                         static_cast<CFIndex>(p.size()), true);
  CFBundleRef bundle = url ? CFBundleCreate(nullptr, url) : nullptr;
  if (url) CFRelease(url);
  if (!bundle) return complain("not a bundle");
  CFDictionaryRef info = CFBundleGetInfoDictionary(bundle);
  auto types = info ? static_cast<CFDictionaryRef>(CFDictionaryGetValue(info, CFSTR("CFPlugInTypes"))) : nullptr;
  auto factories =
      info ? static_cast<CFDictionaryRef>(CFDictionaryGetValue(info, CFSTR("CFPlugInFactories"))) : nullptr;
  if (!types || CFGetTypeID(types) != CFDictionaryGetTypeID() || !factories ||
      CFGetTypeID(factories) != CFDictionaryGetTypeID())
    return complain("no CFPlugInTypes or CFPlugInFactories");
  CFStringRef typeKey = CFUUIDCreateString(nullptr, kAudioServerPlugInTypeUUID);
  auto forType = static_cast<CFArrayRef>(CFDictionaryGetValue(types, typeKey));
  CFRelease(typeKey);
  if (!forType || CFGetTypeID(forType) != CFArrayGetTypeID() || CFArrayGetCount(forType) < 1)
    return complain("no factory for the AudioServerPlugIn type");
  auto factoryUUID = static_cast<CFStringRef>(CFArrayGetValueAtIndex(forType, 0));
  auto factoryName = static_cast<CFStringRef>(CFDictionaryGetValue(factories, factoryUUID));
  if (!factoryName || CFGetTypeID(factoryName) != CFStringGetTypeID())
    return complain("the factory " + text(factoryUUID) + " has no function name");
  // One bundle per identifier, as the server keeps one: a second copy would
  // publish a second device with the same UID.
  CFStringRef identifier = CFBundleGetIdentifier(bundle);
  const std::string bundleID = identifier ? text(identifier) : path.stem().string();
  for (const HostedPlugIn *loaded : plugIns())
    if (loaded->bundleID == bundleID)
      return complain("skipped: a bundle with the identifier " + bundleID + " is loaded");
  CFErrorRef loadError = nullptr;
  if (!CFBundleLoadExecutableAndReturnError(bundle, &loadError)) {
    std::string why = "cannot load the executable";
    if (loadError) {
      CFStringRef description = CFCopyDescription(loadError);
      why = text(description);
      CFRelease(description);
      CFRelease(loadError);
    }
    return complain(why);
  }
  using Factory = void *(*)(CFAllocatorRef, CFUUIDRef);
  auto factory = reinterpret_cast<Factory>(CFBundleGetFunctionPointerForName(bundle, factoryName));
  if (!factory) return complain("no function " + text(factoryName));
  auto unknown = static_cast<IUnknownVTbl **>(factory(nullptr, kAudioServerPlugInTypeUUID));
  if (!unknown) return complain("the factory made nothing");
  void *driver = nullptr;
  if ((*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver) != S_OK ||
      !driver)
    return complain("no driver interface");

  auto *hosted = new HostedPlugIn;  // lives as long as the process, like the plug-in
  hosted->host = {.PropertiesChanged = hostPropertiesChanged,
                  .CopyFromStorage = hostCopyFromStorage,
                  .WriteToStorage = hostWriteToStorage,
                  .DeleteFromStorage = hostDeleteFromStorage,
                  .RequestDeviceConfigurationChange = hostRequestConfigurationChange};
  hosted->bundleID = bundleID;
  hosted->driver = static_cast<AudioServerPlugInDriverRef>(driver);
  useStorageOf(server, *hosted, config, systemPath, false);
  OSStatus st = (*hosted->driver)->Initialize(hosted->driver, &hosted->host);
  if (st != 0) {
    complain("Initialize failed (" + std::to_string(st) + ")");
    plugIns().push_back(hosted);  // kept: the plug-in may hold the host; it publishes no devices
    return;
  }
  for (AudioObjectID id :
       listProperty<AudioObjectID>(hosted->driver, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList)) {
    auto dev = std::make_unique<HostedDevice>();
    dev->plugIn = hosted;
    dev->id = id;
    describeDevice(*dev);
    hosted->devices.push_back(std::move(dev));
  }
  plugIns().push_back(hosted);
}

// ---- Performing configuration changes ----

// What a performed change changed, read back from the plug-in: the clock's
// ticks per frame (before the IO starts again) and the nominal rate.
std::optional<Float64> takeRate(HostedDevice &dev) {
  std::optional<Float64> rate =
      valueProperty<Float64>(dev.plugIn->driver, dev.id, kAudioDevicePropertyNominalSampleRate);
  dev.ticksPerFrame = ticksPerFrameAt(rate.value_or(0));
  return rate;
}

// Gives the model the rate and, when it changed, tells every listener of the
// device and of its streams: the rate and, with it, the streams' formats.
void announceRate(HostedDevice &dev, std::optional<Float64> rate) {
  AudioObjectID serverID = serverIDOf(&dev, dev.id);
  Server *server = dev.plugIn->server.load();
  if (serverID == 0 || !server) return;
  bool changed = false;
  server->withModel([&](System &s) -> OSStatus {
    if (Device *d = findDevice(s, serverID)) {
      changed = d->nominalRate != rate;
      d->nominalRate = rate;
    }
    return 0;
  });
  if (!changed) return;
  auto global = [](AudioObjectPropertySelector selector) {
    return AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  };
  server->notify(serverID, global(kAudioDevicePropertyNominalSampleRate));
  for (const HostedStream &stream : dev.streams) {
    const AudioObjectID id = serverIDOf(&dev, stream.id);
    if (id == 0) continue;
    server->notify(id, global(kAudioStreamPropertyVirtualFormat));
    server->notify(id, global(kAudioStreamPropertyPhysicalFormat));
  }
}

// The plug-in's control thread: after a short delay, performs the requested
// changes one after another, each with the IO of its device stopped around
// it, with no lock held; then announces them, once the IO runs again.
void controlLoop(HostedPlugIn *p) {
  std::unique_lock<std::mutex> lock(p->requestMutex);
  for (;;) {
    p->requestSignal.wait(lock, [&] { return !p->requests.empty(); });
    lock.unlock();
    std::this_thread::sleep_for(kChangeDelay);
    lock.lock();
    std::vector<Request> pending;
    pending.swap(p->requests);
    p->performing = true;
    lock.unlock();
    for (const Request &r : pending) {
      HostedDevice *device = nullptr;
      for (auto &dev : p->devices)
        if (dev->id == r.device) device = dev.get();
      OSStatus st = 0;
      std::optional<Float64> rate;
      auto perform = [&] {
        st = (*p->driver)->PerformDeviceConfigurationChange(p->driver, r.device, r.action, r.info);
        if (st == 0 && device) rate = takeRate(*device);
      };
      Server *server = p->server.load();
      if (device && server)
        withIOStopped(*server, device, perform);
      else
        perform();
      if (st == 0 && device) announceRate(*device, rate);
    }
    lock.lock();
    p->performing = false;
    if (p->requests.empty()) p->settled.notify_all();
  }
}

}  // namespace

void settlePlugInChanges() {
  // The list only grows while a first system file loads, before anything unloads.
  for (HostedPlugIn *p : plugIns()) {
    std::unique_lock<std::mutex> lock(p->requestMutex);
    p->settled.wait(lock, [&] { return p->requests.empty() && !p->performing; });
  }
}

namespace {

// ---- The backend ----

HostedDevice &dev(void *state) {
  return *static_cast<HostedDevice *>(state);
}
AudioServerPlugInDriverRef drv(void *state) {
  return dev(state).plugIn->driver;
}

Boolean plugInHas(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address) {
  return (*drv(state))->HasProperty(drv(state), object, 0, address);
}
OSStatus plugInSettable(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address, Boolean *out) {
  return (*drv(state))->IsPropertySettable(drv(state), object, 0, address, out);
}
OSStatus plugInSize(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address, UInt32 qSize,
                    const void *q, UInt32 *out) {
  return (*drv(state))->GetPropertyDataSize(drv(state), object, 0, address, qSize, q, out);
}

// Properties whose value is a list of object IDs (or one): translated to the server's IDs.
bool holdsObjectIDs(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyControlList:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyRelatedDevices:
      return true;
    default:
      return false;
  }
}

OSStatus plugInGet(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address, UInt32 qSize,
                   const void *q, UInt32 inSize, UInt32 *outSize, void *out) {
  OSStatus st = (*drv(state))->GetPropertyData(drv(state), object, 0, address, qSize, q, inSize, outSize, out);
  if (st == 0 && holdsObjectIDs(address->mSelector)) {
    auto *ids = static_cast<AudioObjectID *>(out);
    for (UInt32 i = 0; i < *outSize / sizeof(AudioObjectID); ++i) ids[i] = serverIDOf(state, ids[i]);
  }
  return st;
}

OSStatus plugInSet(void *state, AudioObjectID object, const AudioObjectPropertyAddress *address, UInt32 qSize,
                   const void *q, UInt32 size, const void *data) {
  HostedPlugIn *p = dev(state).plugIn;
  const UInt64 failedBefore = p->failedWrites;
  OSStatus st = (*drv(state))->SetPropertyData(drv(state), object, 0, address, qSize, q, size, data);
  if (st == 0) st = persist(p, p->failedWrites == failedBefore);
  return st;
}

OSStatus plugInStart(void *state) {
  HostedDevice &d = dev(state);
  OSStatus st = (*d.plugIn->driver)->StartIO(d.plugIn->driver, d.id, kClient);
  if (st != 0) return st;
  Boolean willDo = false, inPlace = false;
  d.willRead = (*d.plugIn->driver)
                       ->WillDoIOOperation(d.plugIn->driver, d.id, kClient, kAudioServerPlugInIOOperationReadInput,
                                           &willDo, &inPlace) == 0 &&
               willDo;
  willDo = false;
  d.willWrite = (*d.plugIn->driver)
                        ->WillDoIOOperation(d.plugIn->driver, d.id, kClient, kAudioServerPlugInIOOperationWriteMix,
                                            &willDo, &inPlace) == 0 &&
                willDo;
  d.cycleCounter = 0;
  return 0;
}

OSStatus plugInStop(void *state) {
  return (*drv(state))->StopIO(drv(state), dev(state).id, kClient);
}

OSStatus plugInZero(void *state, Float64 *sample, UInt64 *host, UInt64 *seed) {
  return (*drv(state))->GetZeroTimeStamp(drv(state), dev(state).id, kClient, sample, host, seed);
}

Float64 plugInTicks(void *state) {
  return dev(state).ticksPerFrame.load(std::memory_order_relaxed);
}

UInt32 plugInSafety(void *state, bool isInput) {
  return isInput ? dev(state).safetyInput : dev(state).safetyOutput;
}

AudioTimeStamp stamp(Float64 sample, const CycleTimes &t, Float64 ticksPerFrame) {
  AudioTimeStamp s{};
  s.mSampleTime = sample;
  const Float64 host = static_cast<Float64>(t.hostNow) + (sample - t.now) * ticksPerFrame;
  s.mHostTime = host > 0 ? static_cast<UInt64>(host) : 0;
  s.mRateScalar = 1.0;
  s.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
  return s;
}

AudioServerPlugInIOCycleInfo cycleInfo(HostedDevice &d, const CycleTimes &t, UInt32 frames) {
  AudioServerPlugInIOCycleInfo info{};
  const Float64 tpf = d.ticksPerFrame.load(std::memory_order_relaxed);
  info.mIOCycleCounter = d.cycleCounter;
  info.mNominalIOBufferFrameSize = frames;
  info.mInputTime = stamp(t.input, t, tpf);
  info.mOutputTime = stamp(t.output, t, tpf);
  info.mCurrentTime = stamp(t.now, t, tpf);
  info.mDeviceHostTicksPerFrame = tpf;
  return info;
}

// One IO operation over the device's streams of one direction: begin, do per stream, end.
void runOperation(HostedDevice &d, UInt32 operation, bool isInput, UInt32 frames,
                  const AudioServerPlugInIOCycleInfo &info, const AudioBufferList *buffers) {
  AudioServerPlugInDriverRef p = d.plugIn->driver;
  (*p)->BeginIOOperation(p, d.id, kClient, operation, frames, &info);
  UInt32 index = 0;
  for (const HostedStream &s : d.streams) {
    if (s.isInput != isInput) continue;
    if (index < buffers->mNumberBuffers && buffers->mBuffers[index].mData)
      (*p)->DoIOOperation(p, d.id, s.id, kClient, operation, frames, &info, buffers->mBuffers[index].mData, nullptr);
    ++index;
  }
  (*p)->EndIOOperation(p, d.id, kClient, operation, frames, &info);
}

OSStatus plugInRead(void *state, const CycleTimes &t, UInt32 frames, AudioBufferList *input) {
  HostedDevice &d = dev(state);
  ++d.cycleCounter;
  if (!d.willRead) return 0;
  runOperation(d, kAudioServerPlugInIOOperationReadInput, true, frames, cycleInfo(d, t, frames), input);
  return 0;
}

OSStatus plugInWrite(void *state, const CycleTimes &t, UInt32 frames, const AudioBufferList *output) {
  HostedDevice &d = dev(state);
  if (!d.willWrite) return 0;
  runOperation(d, kAudioServerPlugInIOOperationWriteMix, false, frames, cycleInfo(d, t, frames), output);
  return 0;
}

}  // namespace

const DeviceBackend kPlugInBackend = {
    .kind = "plugIn",
    .hasProperty = plugInHas,
    .isSettable = plugInSettable,
    .getSize = plugInSize,
    .getData = plugInGet,
    .setData = plugInSet,
    .startIO = plugInStart,
    .stopIO = plugInStop,
    .zeroTimeStamp = plugInZero,
    .hostTicksPerFrame = plugInTicks,
    .safetyOffset = plugInSafety,
    .readInput = plugInRead,
    .writeOutput = plugInWrite,
};

// Each plug-in folder is loaded once per process, by the first system file
// that names it (a file without one uses none up); a bundle whose identifier
// is already loaded, from any folder, is skipped.
void loadPlugIns(Server &server, const ServerConfig &config, const std::string &systemPath) {
  if (config.plugInFolder.empty()) return;
  // One load at a time, as call_once did for the single folder before; the
  // mutex is held only to take and give back the turn, never while plug-in
  // code runs.
  static auto &mutex = *new std::mutex;
  static auto &turn = *new std::condition_variable;
  static bool loading = false;
  static auto &loaded = *new std::vector<std::string>;
  {
    std::unique_lock<std::mutex> lock(mutex);
    turn.wait(lock, [] { return !loading; });
    if (std::find(loaded.begin(), loaded.end(), config.plugInFolder) != loaded.end()) return;
    loaded.push_back(config.plugInFolder);
    loading = true;
  }
  struct Done {
    ~Done() {
      std::lock_guard<std::mutex> lock(mutex);
      loading = false;
      turn.notify_all();
    }
  } done;
  std::error_code error;
  std::vector<std::filesystem::path> bundles;
  for (const auto &entry : std::filesystem::directory_iterator(config.plugInFolder, error))
    if (entry.path().extension() == ".driver") bundles.push_back(entry.path());
  if (error) {
    std::fprintf(stderr, "simaudio: plug-in folder %s: %s\n", config.plugInFolder.c_str(), error.message().c_str());
    return;
  }
  std::sort(bundles.begin(), bundles.end());
  for (const auto &b : bundles) loadBundle(server, b, config, systemPath);
}

AudioObjectID serverIDOf(void *backendState, AudioObjectID plugInID) {
  HostedPlugIn *p = dev(backendState).plugIn;
  std::lock_guard<std::mutex> lock(p->idMutex);
  auto it = p->toServer.find(plugInID);
  return it == p->toServer.end() ? AudioObjectID{kAudioObjectUnknown} : it->second;
}

// Whether `count` more object IDs fit above the system's next free one (0:
// none left) without passing 4294967295, as aggregates are numbered; one line
// on standard error when they don't.
bool roomFor(const System &s, const HostedDevice &h, uint64_t count) {
  if (count == 0) return true;
  if (s.nextObjectID != 0 && uint64_t{s.nextObjectID} + count - 1 <= 0xFFFFFFFFull) return true;
  std::fprintf(stderr, "simaudio: plug-in %s: no object ID is left for its device %s (they would pass 4294967295)\n",
               h.plugIn->bundleID.c_str(), h.uid.value_or("").c_str());
  return false;
}

// The next free object ID; the one after it, or 0 when it was the last.
AudioObjectID takeID(System &s) {
  return s.nextObjectID++;
}

void attachPlugInDevices(Server &server, System &s) {
  std::map<std::string, size_t> next;  // bundle ID -> its next device to attach
  std::vector<HostedDevice *> attached;
  auto attach = [&](Device &d, HostedDevice &h) {
    d.backend = &kPlugInBackend;
    d.state = std::shared_ptr<void>(&h, [](void *) {});  // the plug-in's device lives as long as the process
    d.plugInID = h.id;
    d.uid = h.uid;
    d.name = h.name;
    d.manufacturer = h.manufacturer;
    d.modelUID = h.modelUID;
    d.transport = h.transport;
    d.nominalRate = h.nominalRate;
    d.rates = h.rates;
    std::lock_guard<std::mutex> lock(h.plugIn->idMutex);
    h.plugIn->toServer[h.id] = d.id;
    for (const HostedStream &hs : h.streams) {
      const AudioObjectID id = takeID(s);
      addStream(s, d, hs.isInput, hs.channels, id, hs.id);
      h.plugIn->toServer[hs.id] = id;
    }
    attached.push_back(&h);
  };
  // A device UID is published once: a second copy of a driver (the same
  // executable under another identifier) would publish its device again.
  std::map<std::string, std::string> publisher;  // UID -> the plug-in publishing it
  auto unique = [&](const HostedDevice &h) {
    if (!h.uid) return true;
    const auto [it, isNew] = publisher.emplace(*h.uid, h.plugIn->bundleID);
    if (isNew) return true;
    std::fprintf(stderr,
                 "simaudio: plug-in %s: its device %s is not published: plug-in %s publishes a device with that UID\n",
                 h.plugIn->bundleID.c_str(), h.uid->c_str(), it->second.c_str());
    return false;
  };
  const ServerConfig *config = s.server.get();
  // A later system file of the same process (tests load one after another) keeps
  // the loaded plug-ins and gives them its storage.
  if (config)
    for (HostedPlugIn *p : plugIns()) useStorageOf(server, *p, *config, s.path, true);
  for (Device &d : s.devices) {
    if (d.plugIn.empty()) continue;
    for (HostedPlugIn *p : plugIns()) {
      if (p->bundleID != d.plugIn) continue;
      size_t &index = next[p->bundleID];
      if (index < p->devices.size()) {
        HostedDevice &h = *p->devices[index++];
        if (unique(h) && roomFor(s, h, h.streams.size()))
          attach(d, h);
        else
          attached.push_back(&h);  // told once: not offered again below
      }
    }
  }
  // Entries whose plug-in is missing (not loaded, or out of devices) are no devices.
  std::erase_if(s.devices, [&](const Device &d) { return !d.plugIn.empty() && !d.backend; });
  for (HostedPlugIn *p : plugIns()) {
    for (auto &h : p->devices) {
      if (std::find(attached.begin(), attached.end(), h.get()) != attached.end()) continue;
      if (!unique(*h) || !roomFor(s, *h, 1 + h->streams.size())) continue;
      Device d;
      d.id = takeID(s);
      s.devices.push_back(std::move(d));
      attach(s.devices.back(), *h);
    }
  }
}

}  // namespace simaudio

namespace simaudio {

void plugInClientChanged(UInt32 clientID, SInt32 pid, bool added) {
  AudioServerPlugInClientInfo info{clientID, pid, true, nullptr};
  for (HostedPlugIn *p : plugIns())
    for (const auto &d : p->devices) {
      auto change = added ? (*p->driver)->AddDeviceClient : (*p->driver)->RemoveDeviceClient;
      if (change) change(p->driver, d->id, &info);
    }
}

}  // namespace simaudio
