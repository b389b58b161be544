// The machine facts behind the stand-in's proc_pidpath and sysctlbyname: the
// executable paths of the system file's processes, its OS version and its
// whole-number names over the processor's own features. The
// provider is registered when this library is loaded, so a process linked
// against it sees its system file through those calls as well. Both answers
// are called from any thread and take the model mutex (loading the file on
// first use).
#include "client/Client.h"
#include "server/Server.h"
#include "server/Simulator.h"

#include <standin/processor.h>
#include <standin/system_info.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace simaudio {
namespace {

// Injected failures carry an errno value here ("fail": {"proc_pidpath": 1}).
int copyProcessPath(int pid, char *buffer, size_t size) {
  int error = 0;
  withSystem([&](System &s) -> OSStatus {
    if (OSStatus st = injectedOperation(s.fail, "proc_pidpath")) {
      error = static_cast<int>(st);
      return 0;
    }
    for (const Process &p : s.processes) {
      if (p.pid != pid) continue;
      // The first process object with the pid answers, as the pid names one process.
      if (OSStatus st = injectedOperation(p.fail, "proc_pidpath"))
        error = static_cast<int>(st);
      else if (!p.path)
        error = ESRCH;
      else if (p.path->size() + 1 > size)
        error = ENAMETOOLONG;
      else
        std::memcpy(buffer, p.path->c_str(), p.path->size() + 1);
      return 0;
    }
    error = ESRCH;
    return 0;
  });
  return error;
}

int copyProductVersion(char *buffer, size_t size, size_t *length) {
  int error = 0;
  withSystem([&](System &s) -> OSStatus {
    if (OSStatus st = injectedOperation(s.fail, "osVersion"))
      error = static_cast<int>(st);
    else if (!s.osVersion)
      error = ENOENT;
    else if (buffer && s.osVersion->size() + 1 > size)
      error = ENOMEM;
    else {
      if (buffer) std::memcpy(buffer, s.osVersion->c_str(), s.osVersion->size() + 1);
      *length = s.osVersion->size();
    }
    return 0;
  });
  return error;
}

int copyInteger(const char *name, int *value) {
  int error = 0;
  withSystem([&](System &s) -> OSStatus {
    if (auto it = s.sysctl.find(name); it != s.sysctl.end()) {
      if (it->second)
        *value = *it->second;
      else
        error = ENOENT;
    } else if (int feature = StandInProcessorFeature(name); feature >= 0) {
      *value = feature;
    } else {
      error = ENOENT;
    }
    return 0;
  });
  return error;
}

// A client asks its server, which answers from the model.
const StandInSystemInfo kSystemInfo = {
    [](int pid, char *buffer, size_t size) {
      return inProcess() ? copyProcessPath(pid, buffer, size) : client::processPath(pid, buffer, size);
    },
    [](char *buffer, size_t size, size_t *length) {
      return inProcess() ? copyProductVersion(buffer, size, length) : client::productVersion(buffer, size, length);
    },
    [](const char *name, int *value) {
      return inProcess() ? copyInteger(name, value) : client::sysctlInteger(name, value);
    },
};

struct Registration {
  Registration() { StandInSetSystemInfo(&kSystemInfo); }
} gRegistration;

}  // namespace

const StandInSystemInfo kModelSystemInfo = {copyProcessPath, copyProductVersion, copyInteger};
}  // namespace simaudio

// ---- programs connected to the server ---------------------------------------

namespace simaudio {
namespace {

void notifyProcessList() {
  processServer().notify(kAudioObjectSystemObject, {kAudioHardwarePropertyProcessObjectList,
                                                    kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
}

}  // namespace

AudioObjectID addClientProcess(SInt32 pid, const std::string &path) {
  AudioObjectID id = kAudioObjectUnknown;
  withSystem([&](System &s) -> OSStatus {
    if (s.nextObjectID == 0) return 0;  // no ID left: the program has no process object
    Process p;
    p.id = s.nextObjectID++;
    p.pid = pid;
    if (!path.empty()) p.path = path;
    s.processes.push_back(std::move(p));
    id = s.processes.back().id;
    return 0;
  });
  if (id != kAudioObjectUnknown) notifyProcessList();
  return id;
}

void removeClientProcess(AudioObjectID id) {
  bool removed = false;
  withSystem([&](System &s) -> OSStatus {
    removed = std::erase_if(s.processes, [&](const Process &p) { return p.id == id; }) > 0;
    return 0;
  });
  if (removed) notifyProcessList();
}

void setClientProcessIO(AudioObjectID id, const std::vector<AudioObjectID> &inputDevices,
                        const std::vector<AudioObjectID> &outputDevices) {
  bool changed = false;
  withSystem([&](System &s) -> OSStatus {
    for (Process &p : s.processes) {
      if (p.id != id) continue;
      changed = p.inputDevices != inputDevices || p.outputDevices != outputDevices;
      p.inputDevices = inputDevices;
      p.outputDevices = outputDevices;
      p.runningInput = inputDevices.empty() ? 0 : 1;
      p.runningOutput = outputDevices.empty() ? 0 : 1;
    }
    return 0;
  });
  if (!changed) return;
  for (AudioObjectPropertySelector selector :
       {kAudioProcessPropertyDevices, kAudioProcessPropertyIsRunning, kAudioProcessPropertyIsRunningInput,
        kAudioProcessPropertyIsRunningOutput})
    processServer().notify(id, {selector, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard});
}

}  // namespace simaudio
