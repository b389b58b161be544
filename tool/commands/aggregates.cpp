// aggregate and multiout: both hand the platform a composition dictionary and
// create a public aggregate device under a UID of ours.
#include "commands/commands.h"
#include "devices.h"
#include "output.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One reverse-DNS stem of the maker's for every aggregate the tool creates;
// the suffix tells input aggregates from loopback (multi-output) ones.
constexpr const char kInputAggregatePrefix[] = "com.kovrane.ringfold.inputs.";
constexpr const char kLoopbackAggregatePrefix[] = "com.kovrane.ringfold.loopback.";

// A version-4 UUID from the system's secure random source, in its canonical
// 36-character lower-case form.
std::string newUUID() {
  unsigned char bytes[16];
  arc4random_buf(bytes, sizeof(bytes));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// What goes into a composition dictionary. A member carries "drift" (input
// aggregates; loopback aggregates made with --drift) and an "output channel
// map" of 0 ... n-1 (loopback aggregates).
struct Member {
  std::string uid;
  std::optional<int> drift;
  std::optional<std::int64_t> outputChannels;
};

struct Composition {
  std::string name;
  std::string uid;
  int stacked = 0;
  std::string master;
  std::optional<std::string> clock;
  std::vector<Member> members;
};

// The dictionary is built of its own references; each value is released once
// the dictionary holds it.
void setText(CFMutableDictionaryRef dictionary, CFStringRef key, std::string_view text) {
  CFDictionarySetValue(dictionary, key, copyCFString(text).get());
}

CFOwner<CFNumberRef> copyInteger(int value) {
  return CFOwner<CFNumberRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value));
}

void setInteger(CFMutableDictionaryRef dictionary, CFStringRef key, int value) {
  CFDictionarySetValue(dictionary, key, copyInteger(value).get());
}

CFOwner<CFMutableDictionaryRef> newDictionary() {
  return CFOwner<CFMutableDictionaryRef>(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

CFOwner<CFMutableArrayRef> newArray() {
  return CFOwner<CFMutableArrayRef>(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
}

CFOwner<CFMutableArrayRef> copyChannelMap(std::int64_t channels) {
  CFOwner<CFMutableArrayRef> map = newArray();
  for (std::int64_t channel = 0; channel < channels; ++channel)
    CFArrayAppendValue(map.get(), copyInteger(static_cast<int>(channel)).get());
  return map;
}

CFOwner<CFMutableDictionaryRef> copyCompositionDictionary(const Composition &composition) {
  CFOwner<CFMutableDictionaryRef> dictionary = newDictionary();
  setText(dictionary.get(), CFSTR(kAudioAggregateDeviceNameKey), composition.name);
  setText(dictionary.get(), CFSTR(kAudioAggregateDeviceUIDKey), composition.uid);
  setInteger(dictionary.get(), CFSTR(kAudioAggregateDeviceIsStackedKey), composition.stacked);
  setText(dictionary.get(), CFSTR(kAudioAggregateDeviceMainSubDeviceKey), composition.master);
  if (composition.clock) setText(dictionary.get(), CFSTR(kAudioAggregateDeviceClockDeviceKey), *composition.clock);

  const CFOwner<CFMutableArrayRef> members = newArray();
  for (const Member &member : composition.members) {
    const CFOwner<CFMutableDictionaryRef> sub = newDictionary();
    setText(sub.get(), CFSTR(kAudioSubDeviceUIDKey), member.uid);
    if (member.drift) setInteger(sub.get(), CFSTR(kAudioSubDeviceDriftCompensationKey), *member.drift);
    if (member.outputChannels) {
      // No SDK constant names this key; the text is what the audio server reads.
      CFDictionarySetValue(sub.get(), CFSTR("output channel map"), copyChannelMap(*member.outputChannels).get());
    }
    CFArrayAppendValue(members.get(), sub.get());
  }
  CFDictionarySetValue(dictionary.get(), CFSTR(kAudioAggregateDeviceSubDeviceListKey), members.get());
  return dictionary;
}

// Creates the aggregate; a refusal ends the run with the platform's status.
AudioObjectID createAggregate(const Composition &composition) {
  AudioObjectID device = kAudioObjectUnknown;
  const OSStatus status = AudioHardwareCreateAggregateDevice(copyCompositionDictionary(composition).get(), &device);
  if (status != noErr) jsonFailure(errorLine(withStatus("AudioHardwareCreateAggregateDevice failed", status)));
  return device;
}

// The output channels of the first device in `devices` whose UID is `uid`;
// 2 when no device has it.
std::int64_t outCount(const std::string &uid, const std::vector<AudioObjectID> &devices) {
  for (AudioObjectID device : devices)
    if (stringProp(device, kAudioDevicePropertyDeviceUID) == uid)
      return channelCount(device, kAudioObjectPropertyScopeOutput);
  return 2;
}

}  // namespace

void runAggregate() {
  const std::string name = args[2];
  std::vector<std::string> rest(args.begin() + 3, args.end());

  // "--clock" is an option only in first place and with something after it.
  std::optional<std::string> wantedClock;
  std::vector<std::string> uids = rest;
  if (rest.size() >= 2 && rest[0] == "--clock") {
    wantedClock = rest[1];
    uids.assign(rest.begin() + 2, rest.end());
  }
  if (uids.empty()) usageFailure("need at least 1 device uid");

  // A wanted clock that is no member is dropped without a word.
  std::string clock = uids.front();
  if (wantedClock)
    for (const std::string &uid : uids)
      if (uid == *wantedClock) clock = *wantedClock;

  Composition composition;
  composition.name = name;
  composition.uid = kInputAggregatePrefix + newUUID();
  composition.stacked = 0;
  composition.master = clock;
  composition.clock = clock;
  for (const std::string &uid : uids) composition.members.push_back({uid, uid == clock ? 0 : 1, std::nullopt});

  const AudioObjectID device = createAggregate(composition);
  // The new device publishes its streams asynchronously; give it time.
  usleep(300000);
  const std::int64_t inputs = channelCount(device, kAudioObjectPropertyScopeInput);

  JsonObject answer = successObject();
  addWord(answer, "uid", composition.uid);
  addInteger(answer, "id", device);
  addText(answer, "name", repairedUtf8(name));
  addInteger(answer, "inputs", inputs);
  printLine(finish(answer));
}

void runMultiout() {
  // "--drift" is an option only in first place and with a name and a UID after
  // it: drift compensation on for every member but the main one, for long
  // recordings through a device whose clock is not the main one's.
  const bool drift = args.size() >= 5 && args[2] == "--drift";
  const std::size_t first = drift ? 3 : 2;
  Composition composition;
  composition.name = args[first];
  composition.uid = kLoopbackAggregatePrefix + newUUID();
  composition.stacked = 1;
  composition.master = args[first + 1];

  const std::vector<AudioObjectID> devices = allDevices();
  for (auto uid = args.begin() + static_cast<std::ptrdiff_t>(first) + 1; uid != args.end(); ++uid) {
    const bool main = uid == args.begin() + static_cast<std::ptrdiff_t>(first) + 1;
    composition.members.push_back(
        {*uid, drift && !main ? std::optional<int>(1) : std::nullopt, outCount(*uid, devices)});
  }

  const AudioObjectID device = createAggregate(composition);

  JsonObject answer = successObject();
  addWord(answer, "uid", composition.uid);
  addInteger(answer, "id", device);
  addText(answer, "name", repairedUtf8(composition.name));
  printLine(finish(answer));
}
