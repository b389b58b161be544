#include "commands/commands.h"
#include "devices.h"
#include "output.h"

#include <libproc.h>
#include <sys/sysctl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace {

// Process objects exist from macOS 14.2 on; their selectors carry no
// availability marking, so the tool asks the running system instead of the
// compiler: "14.2", "14.2.1", "15.0" ... from kern.osproductversion. A version
// that can't be read counts as too old, and no process object is asked.
bool systemHasProcessObjects() {
  char text[64] = {};
  std::size_t size = sizeof(text) - 1;
  if (sysctlbyname("kern.osproductversion", text, &size, nullptr, 0) != 0) return false;
  std::array<long, 3> version{};  // missing parts count as 0
  const char *next = text;
  for (std::size_t part = 0; part < version.size() && *next != '\0'; ++part) {
    if (*next < '0' || *next > '9') return false;
    long value = 0;
    while (*next >= '0' && *next <= '9' && value < 100000) value = value * 10 + (*next++ - '0');
    version[part] = value;
    if (*next == '.')
      ++next;
    else
      break;
  }
  return version >= std::array<long, 3>{14, 2, 0};
}

UInt32 flag(AudioObjectID object, AudioObjectPropertySelector selector) {
  UInt32 value = 0;
  readScalar(object, prop(selector), value);
  return value;
}

// Whether the device is among the process's devices in one scope.
bool uses(AudioObjectPropertyScope scope, AudioObjectID process, AudioObjectID device) {
  const PropertyList<AudioObjectID> devices =
      readList<AudioObjectID>(process, prop(kAudioProcessPropertyDevices, scope));
  if (devices.status != noErr) return false;
  return std::find(devices.entries.begin(), devices.entries.end(), device) != devices.entries.end();
}

// The executable's name, or the application bundle's (outermost) when it
// lies inside one; failing that, the last part of the bundle ID.
std::string processName(pid_t pid, const std::string &bundleID) {
  std::vector<char> buffer(4096, '\0');
  std::string path;
  if (proc_pidpath(pid, buffer.data(), 4096) > 0) path = repairedUtf8(std::string(buffer.data()));

  const std::size_t app = path.find(".app/");
  const std::string before = app == std::string::npos ? path : path.substr(0, app);
  const std::size_t slash = before.rfind('/');
  std::string name = slash == std::string::npos ? before : before.substr(slash + 1);
  if (name.empty()) {
    const std::size_t dot = bundleID.rfind('.');
    name = dot == std::string::npos ? bundleID : bundleID.substr(dot + 1);
  }
  return name;
}

std::string clientEntry(AudioObjectID process, bool output, bool input) {
  pid_t pid = 0;
  readScalar(process, prop(kAudioProcessPropertyPID), pid);
  const bool outputRunning = flag(process, kAudioProcessPropertyIsRunningOutput) != 0;
  const bool inputRunning = flag(process, kAudioProcessPropertyIsRunningInput) != 0;
  const std::string bundleID = stringProp(process, kAudioProcessPropertyBundleID);

  JsonObject entry;
  addInteger(entry, "pid", pid);
  addText(entry, "bundle", bundleID);
  addText(entry, "name", processName(pid, bundleID));
  addBool(entry, "output", output);
  addBool(entry, "input", input);
  addBool(entry, "outputRunning", outputRunning);
  addBool(entry, "inputRunning", inputRunning);
  return finish(entry);
}

// The read's status is not examined: entries it did not write stay 0 (no
// object), and every read on them fails.
std::vector<AudioObjectID> processObjects() {
  return readList<AudioObjectID>(kAudioObjectSystemObject, prop(kAudioHardwarePropertyProcessObjectList)).entries;
}

}  // namespace

void runClients() {
  const std::optional<AudioObjectID> device = findDevice(args[2]);
  if (!device) jsonFailure(errorLine(kDeviceNotFound));

  const bool running = flag(*device, kAudioDevicePropertyDeviceIsRunningSomewhere) != 0;
  const bool supported = systemHasProcessObjects();
  std::vector<std::string> entries;
  if (supported) {
    for (AudioObjectID process : processObjects()) {
      const bool output = uses(kAudioObjectPropertyScopeOutput, process, *device);
      const bool input = uses(kAudioObjectPropertyScopeInput, process, *device);
      if (output || input) entries.push_back(clientEntry(process, output, input));
    }
  }

  JsonObject answer = successObject();
  addBool(answer, "running", running);
  addBool(answer, "supported", supported);
  addJson(answer, "clients", jsonArray(entries));
  printLine(finish(answer));
}
