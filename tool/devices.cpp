#include "devices.h"

#include <cstdio>
#include <cstring>
#include <cstddef>

AudioObjectPropertyAddress prop(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

std::vector<AudioObjectID> allDevices() {
    const AudioObjectPropertyAddress address = prop(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != noErr)
        return {};
    const std::size_t count = size / sizeof(AudioObjectID);
    if (count == 0) return {};
    // Entries the platform leaves unwritten stay 0 (no object): every read on them fails.
    std::vector<AudioObjectID> devices(count, kAudioObjectUnknown);
    UInt32 room = static_cast<UInt32>(count * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &room, devices.data()) != noErr)
        return {};
    return devices;
}

// The caller owns the result (release it); null when unreadable.
static CFStringRef copyStringValue(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address = prop(selector);
    CFStringRef value = nullptr;
    UInt32 size = sizeof(value);
    const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
    if (status != noErr) {
        if (value != nullptr) CFRelease(value);
        return nullptr;
    }
    return value;
}

std::string cfText(CFStringRef string) {
    const CFRange whole = CFRangeMake(0, CFStringGetLength(string));
    CFIndex needed = 0;
    CFStringGetBytes(string, whole, kCFStringEncodingUTF8, '?', false, nullptr, 0, &needed);
    std::string text(static_cast<std::size_t>(needed), '\0');
    CFIndex used = 0;
    CFStringGetBytes(string, whole, kCFStringEncodingUTF8, '?', false,
                     reinterpret_cast<UInt8 *>(text.data()), needed, &used);
    text.resize(static_cast<std::size_t>(used));
    return text;
}

std::string stringProp(AudioObjectID object, AudioObjectPropertySelector selector) {
    CFStringRef value = copyStringValue(object, selector);
    if (value == nullptr) return {};
    std::string text = cfText(value);
    CFRelease(value);
    return text;
}

std::int64_t channelCount(AudioObjectID device, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress address = prop(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != noErr || size == 0) return 0;
    // The reply is a variable-length AudioBufferList; fields are copied out of the
    // raw bytes so that no buffer record beyond what was written is ever touched.
    std::vector<unsigned char> reply(size);
    UInt32 written = size;
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &written, reply.data()) != noErr) return 0;
    if (written > size) written = size;
    if (written < sizeof(UInt32)) return 0;
    UInt32 bufferCount = 0;
    std::memcpy(&bufferCount, reply.data() + offsetof(AudioBufferList, mNumberBuffers), sizeof(bufferCount));
    std::int64_t total = 0;
    for (UInt32 i = 0; i < bufferCount; ++i) {
        const std::size_t record = offsetof(AudioBufferList, mBuffers) + std::size_t{i} * sizeof(AudioBuffer);
        if (record + sizeof(AudioBuffer) > written) break;
        UInt32 channels = 0;
        std::memcpy(&channels, reply.data() + record + offsetof(AudioBuffer, mNumberChannels), sizeof(channels));
        total += channels;
    }
    return total;
}

std::string transport(AudioObjectID device) {
    const AudioObjectPropertyAddress address = prop(kAudioDevicePropertyTransportType);
    UInt32 code = 0;
    UInt32 size = sizeof(code);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &code) != noErr) return {};
    switch (code) {
    case kAudioDeviceTransportTypeBuiltIn: return "builtin";
    case kAudioDeviceTransportTypeAggregate: return "aggregate";
    case kAudioDeviceTransportTypeThunderbolt: return "thunderbolt";
    case kAudioDeviceTransportTypeUSB: return "usb";
    case kAudioDeviceTransportTypeVirtual: return "virtual";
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

// The caller owns the result; the default lower-case mapping, independent of locale.
static CFMutableStringRef copyLowercased(CFStringRef string) {
    CFMutableStringRef lowered = CFStringCreateMutableCopy(kCFAllocatorDefault, 0, string);
    if (lowered != nullptr) CFStringLowercase(lowered, nullptr);
    return lowered;
}

static bool exactMatch(AudioObjectID device, CFStringRef query) {
    // UID first, then the name; the name is not read when the UID already matches.
    CFStringRef uid = copyStringValue(device, kAudioDevicePropertyDeviceUID);
    const bool uidMatches = sameText(query, uid);
    if (uid != nullptr) CFRelease(uid);
    if (uidMatches) return true;
    CFStringRef name = copyStringValue(device, kAudioObjectPropertyName);
    const bool nameMatches = sameText(query, name);
    if (name != nullptr) CFRelease(name);
    return nameMatches;
}

static bool partialMatch(AudioObjectID device, CFStringRef loweredQuery) {
    // Only devices with input channels are candidates, so a short word picks a
    // capture source; others are found by exact UID or name only.
    if (channelCount(device, kAudioObjectPropertyScopeInput) == 0) return false;
    CFStringRef name = copyStringValue(device, kAudioObjectPropertyName);
    if (name == nullptr) return false;
    bool found = false;
    if (CFMutableStringRef loweredName = copyLowercased(name)) {
        found = CFStringFind(loweredName, loweredQuery, kCFCompareNonliteral).location != kCFNotFound;
        CFRelease(loweredName);
    }
    CFRelease(name);
    return found;
}

std::optional<AudioObjectID> findDevice(const std::string &query) {
    const std::vector<AudioObjectID> devices = allDevices();
    if (devices.empty()) return std::nullopt;

    CFStringRef queryString = CFStringCreateWithBytes(kCFAllocatorDefault,
                                                      reinterpret_cast<const UInt8 *>(query.data()),
                                                      static_cast<CFIndex>(query.size()),
                                                      kCFStringEncodingUTF8, false);
    std::optional<AudioObjectID> result;
    for (AudioObjectID device : devices) {
        if (exactMatch(device, queryString)) {
            result = device;
            break;
        }
    }
    // The empty query occurs in no name, so it never reaches the partial pass.
    if (!result && queryString != nullptr && CFStringGetLength(queryString) > 0) {
        if (CFMutableStringRef loweredQuery = copyLowercased(queryString)) {
            for (AudioObjectID device : devices) {
                if (partialMatch(device, loweredQuery)) {
                    result = device;
                    break;
                }
            }
            CFRelease(loweredQuery);
        }
    }
    if (queryString != nullptr) CFRelease(queryString);
    return result;
}

// Decodes one sequence at `i`; its length, or 0 when it is no valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
static std::size_t validSequence(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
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

CFStringRef copyCFString(std::string_view text) {
    const std::string valid = repairedUtf8(text);
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(valid.data()),
                                   static_cast<CFIndex>(valid.size()), kCFStringEncodingUTF8, false);
}
