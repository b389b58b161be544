// Helpers of the audio server's tests: a scratch system file whose plug-in
// folder is the build's driver folder, property helpers and a tool runner.
#ifndef RINGFOLD_SERVER_TEST_SUPPORT_H
#define RINGFOLD_SERVER_TEST_SUPPORT_H

#include "audio_test_support.h"
#include "realtime_probe.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>
#include <string>
#include <sys/wait.h>

namespace servertest {

using Json = nlohmann::ordered_json;
using audiotest::address;

constexpr const char *kLoopbackUID = "com.kovrane.ringfold.8ch";

// A system file in a scratch directory; "plugInFolder" is the build's.
class ServerTest : public audiotest::SystemFileTest {
 protected:
  void useJson(Json root) {
    if (!root.contains("plugInFolder")) root["plugInFolder"] = RINGFOLD_PLUGIN_FOLDER;
    use(root.dump(2));
  }
  Json fileJson() { return Json::parse(audiotest::readFile(file)); }
};

inline AudioObjectID deviceWithUID(const std::string &uid) {
  const auto a = address(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0) return 0;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0) return 0;
  for (AudioObjectID id : ids) {
    const auto u = address(kAudioDevicePropertyDeviceUID);
    CFStringRef s = nullptr;
    UInt32 n = sizeof s;
    if (AudioObjectGetPropertyData(id, &u, 0, nullptr, &n, &s) != 0 || !s) continue;
    char text[256] = {};
    CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
    CFRelease(s);
    if (uid == text) return id;
  }
  return 0;
}

template <class T>
T get(AudioObjectID object, AudioObjectPropertySelector selector,
      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal, OSStatus *status = nullptr) {
  const auto a = address(selector, scope);
  T value{};
  UInt32 size = sizeof value;
  OSStatus st = AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value);
  if (status)
    *status = st;
  else
    EXPECT_EQ(st, 0) << "get " << simaudio::fourCharText(selector);
  return value;
}

template <class T>
OSStatus set(AudioObjectID object, AudioObjectPropertySelector selector, T value,
             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const auto a = address(selector, scope);
  return AudioObjectSetPropertyData(object, &a, 0, nullptr, sizeof value, &value);
}

inline std::vector<AudioObjectID> idList(AudioObjectID object, AudioObjectPropertySelector selector,
                                         AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const auto a = address(selector, scope);
  UInt32 size = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(object, &a, 0, nullptr, &size), 0);
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  EXPECT_EQ(AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, ids.data()), 0);
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

// A listener that counts its calls, and lets a test wait for them.
struct ListenerCount {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;

  static OSStatus heard(AudioObjectID, UInt32, const AudioObjectPropertyAddress *, void *data) {
    auto *self = static_cast<ListenerCount *>(data);
    // Notified under the mutex: once a waiter has seen the call, this one is
    // done with the record, which the waiter may then destroy.
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->calls;
    self->changed.notify_all();
    return 0;
  }
  // True once `n` calls were heard; false after 10 s without them.
  bool waitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// Sets a device's nominal rate and, when the set is answered 0, waits until
// the device reports the new rate: a hosted plug-in performs the change a
// while after the set returned, and the rate's listeners hear when it did.
inline OSStatus setRate(AudioObjectID device, Float64 rate) {
  const auto nsrt = address(kAudioDevicePropertyNominalSampleRate);
  const auto current = [&] {
    Float64 now = 0;
    UInt32 size = sizeof now;
    return AudioObjectGetPropertyData(device, &nsrt, 0, nullptr, &size, &now) == 0 ? now : 0.0;
  };
  ListenerCount heard;
  EXPECT_EQ(AudioObjectAddPropertyListener(device, &nsrt, ListenerCount::heard, &heard), 0);
  const bool change = current() != rate;
  const OSStatus st = AudioObjectSetPropertyData(device, &nsrt, 0, nullptr, sizeof rate, &rate);
  if (st == 0 && change) {
    // Each announcement is looked at with no lock held: the read goes to the device.
    bool performed = false;
    for (int seen = 1; !performed && heard.waitFor(seen); ++seen) performed = current() == rate;
    EXPECT_TRUE(performed) << "the device did not take " << rate << " Hz";
  }
  EXPECT_EQ(AudioObjectRemovePropertyListener(device, &nsrt, ListenerCount::heard, &heard), 0);
  return st;
}

// Collects what an IOProc receives until it has `want` floats.
struct Collector {
  std::vector<Float32> input;
  size_t want = 0;
  std::atomic<bool> done{false};
  std::atomic<long> locksHeld{0};
  std::atomic<int> cycles{0};
  std::vector<Float64> inputTimes, outputTimes;
  std::mutex mutex;
  std::condition_variable doneSignal;

  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    doneSignal.wait(lock, [&] { return done.load(); });
  }
  void take(const AudioBufferList *in, const AudioTimeStamp *inTime, const AudioTimeStamp *outTime) {
    if (done) return;
    locksHeld += drivertest::LocksHeldByThisThread();
    cycles++;
    inputTimes.push_back(inTime->mSampleTime);
    outputTimes.push_back(outTime->mSampleTime);
    for (UInt32 b = 0; b < in->mNumberBuffers; ++b) {
      const auto *data = static_cast<const Float32 *>(in->mBuffers[b].mData);
      if (data) input.insert(input.end(), data, data + in->mBuffers[b].mDataByteSize / sizeof(Float32));
    }
    if (input.size() >= want) {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      doneSignal.notify_all();
    }
  }
};

inline OSStatus collect(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *in, const AudioTimeStamp *inTime,
                        AudioBufferList *, const AudioTimeStamp *outTime, void *data) {
  if (data) static_cast<Collector *>(data)->take(in, inTime, outTime);
  return 0;
}

// Runs an IOProc on `device` that collects `want` floats of its input (buffers
// with `channels` per frame), then destroys the IOProc. Fatal failures stop
// the caller only through ASSERT_NO_FATAL_FAILURE.
inline void collectFrom(AudioObjectID device, Collector &c, size_t want, size_t channels) {
  c.want = want;
  c.input.reserve(want + 4096 * channels);
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, collect, &c, &id), 0);
  ASSERT_EQ(AudioDeviceStart(device, id), 0);
  c.wait();
  ASSERT_EQ(AudioDeviceDestroyIOProcID(device, id), 0);
}

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs kq-audio against `systemFile`; standard error is left to the test log.
inline ToolRun runTool(const std::string &systemFile, const std::string &arguments) {
  ToolRun run;
  const std::string command =
      "SIMAUDIO_SYSTEM_FILE='" + systemFile + "' '" + std::string(KQ_AUDIO_PATH) + "' " + arguments;
  FILE *p = ::popen(command.c_str(), "r");
  if (!p) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) run.out.append(buffer, n);
  int status = ::pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace servertest

#endif
