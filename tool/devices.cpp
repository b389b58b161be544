#include "devices.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

AudioObjectPropertyAddress prop(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

std::vector<AudioObjectID> allDevices() {
  // Entries the platform leaves unwritten stay 0 (no object): every read on them fails.
  PropertyList<AudioObjectID> devices =
      readList<AudioObjectID>(kAudioObjectSystemObject, prop(kAudioHardwarePropertyDevices));
  if (devices.status != noErr) return {};
  return std::move(devices.entries);
}

CFOwner<CFStringRef> readText(AudioObjectID object, AudioObjectPropertySelector selector) {
  return readCFObject<CFStringRef>(object, prop(selector));
}

std::string cfText(CFStringRef string) {
  const CFRange whole = CFRangeMake(0, CFStringGetLength(string));
  CFIndex needed = 0;
  CFStringGetBytes(string, whole, kCFStringEncodingUTF8, '?', false, nullptr, 0, &needed);
  std::string text(static_cast<std::size_t>(needed), '\0');
  CFIndex used = 0;
  CFStringGetBytes(string, whole, kCFStringEncodingUTF8, '?', false, reinterpret_cast<UInt8 *>(text.data()), needed,
                   &used);
  text.resize(static_cast<std::size_t>(used));
  return text;
}

std::string stringProp(AudioObjectID object, AudioObjectPropertySelector selector) {
  const CFOwner<CFStringRef> value = readText(object, selector);
  if (!value) return {};
  return cfText(value.get());
}

std::int64_t channelCount(AudioObjectID device, AudioObjectPropertyScope scope) {
  // The reply is a variable-length AudioBufferList, read as bytes; fields are copied
  // out of them so that no buffer record beyond what was written is ever touched.
  const PropertyList<unsigned char> reply =
      readList<unsigned char>(device, prop(kAudioDevicePropertyStreamConfiguration, scope));
  if (reply.status != noErr) return 0;
  const std::size_t written = reply.written;
  if (written < sizeof(UInt32)) return 0;
  UInt32 bufferCount = 0;
  std::memcpy(&bufferCount, reply.entries.data() + offsetof(AudioBufferList, mNumberBuffers), sizeof(bufferCount));
  std::int64_t total = 0;
  for (UInt32 i = 0; i < bufferCount; ++i) {
    const std::size_t record = offsetof(AudioBufferList, mBuffers) + std::size_t{i} * sizeof(AudioBuffer);
    if (record + sizeof(AudioBuffer) > written) break;
    UInt32 channels = 0;
    std::memcpy(&channels, reply.entries.data() + record + offsetof(AudioBuffer, mNumberChannels), sizeof(channels));
    total += channels;
  }
  return total;
}

std::string transport(AudioObjectID device) {
  UInt32 code = 0;
  if (readScalar(device, prop(kAudioDevicePropertyTransportType), code) != noErr) return {};
  switch (code) {
    case kAudioDeviceTransportTypeBuiltIn:
      return "builtin";
    case kAudioDeviceTransportTypeAggregate:
      return "aggregate";
    case kAudioDeviceTransportTypeThunderbolt:
      return "thunderbolt";
    case kAudioDeviceTransportTypeUSB:
      return "usb";
    case kAudioDeviceTransportTypeVirtual:
      return "virtual";
    default: {
      char hex[9];
      std::snprintf(hex, sizeof(hex), "%08x", static_cast<unsigned>(code));
      return hex;
    }
  }
}

// Texts from the command line are compared as Unicode: an unreadable property
// counts as the empty text, and a query that is not valid UTF-8 (null) equals nothing.
static bool sameText(CFStringRef query, CFStringRef value) {
  if (query == nullptr) return false;
  const CFIndex queryLength = CFStringGetLength(query);
  const CFIndex valueLength = value == nullptr ? 0 : CFStringGetLength(value);
  if (queryLength == 0 || valueLength == 0) return queryLength == valueLength;
  // Non-literal comparison: a precomposed character equals its decomposed form.
  return CFStringCompare(query, value, kCFCompareNonliteral) == kCFCompareEqualTo;
}

// The default lower-case mapping, independent of locale; null when it can't be made.
static CFOwner<CFMutableStringRef> copyLowercased(CFStringRef string) {
  CFOwner<CFMutableStringRef> lowered(CFStringCreateMutableCopy(kCFAllocatorDefault, 0, string));
  if (lowered) CFStringLowercase(lowered.get(), nullptr);
  return lowered;
}

static bool exactMatch(AudioObjectID device, CFStringRef query) {
  // UID first, then the name; the name is not read when the UID already matches.
  if (sameText(query, readText(device, kAudioDevicePropertyDeviceUID).get())) return true;
  return sameText(query, readText(device, kAudioObjectPropertyName).get());
}

static bool partialMatch(AudioObjectID device, CFStringRef loweredQuery) {
  // Only devices with input channels are candidates, so a short word picks a
  // capture source; others are found by exact UID or name only.
  if (channelCount(device, kAudioObjectPropertyScopeInput) == 0) return false;
  const CFOwner<CFStringRef> name = readText(device, kAudioObjectPropertyName);
  if (!name) return false;
  const CFOwner<CFMutableStringRef> loweredName = copyLowercased(name.get());
  if (!loweredName) return false;
  return CFStringFind(loweredName.get(), loweredQuery, kCFCompareNonliteral).location != kCFNotFound;
}

std::optional<AudioObjectID> findDevice(const std::string &query) {
  const std::vector<AudioObjectID> devices = allDevices();
  if (devices.empty()) return std::nullopt;

  const CFOwner<CFStringRef> queryString(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(query.data()),
                              static_cast<CFIndex>(query.size()), kCFStringEncodingUTF8, false));
  for (AudioObjectID device : devices)
    if (exactMatch(device, queryString.get())) return device;
  // The empty query occurs in no name, so it never reaches the partial pass.
  if (!queryString || CFStringGetLength(queryString.get()) == 0) return std::nullopt;
  const CFOwner<CFMutableStringRef> loweredQuery = copyLowercased(queryString.get());
  if (!loweredQuery) return std::nullopt;
  for (AudioObjectID device : devices)
    if (partialMatch(device, loweredQuery.get())) return device;
  return std::nullopt;
}

// Decodes one sequence at `i`; its length, or 0 when it is no valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
static std::size_t validSequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

std::string repairedUtf8(std::string_view text) {
  std::string repaired;
  repaired.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = validSequence(text, i);
    if (length == 0) {
      repaired += "\xEF\xBF\xBD";
      ++i;
    } else {
      repaired.append(text.substr(i, length));
      i += length;
    }
  }
  return repaired;
}

CFOwner<CFStringRef> copyCFString(std::string_view text) {
  const std::string valid = repairedUtf8(text);
  return CFOwner<CFStringRef>(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(valid.data()),
                              static_cast<CFIndex>(valid.size()), kCFStringEncodingUTF8, false));
}
