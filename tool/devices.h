// Reading audio objects' properties and finding a device by a user's text.
// Every reader turns a failed platform call into a neutral result (empty list,
// empty text, 0) and reports nothing; commands decide what that means.
// Main thread only; nothing is cached, every call asks the platform afresh.
#ifndef KQ_AUDIO_DEVICES_H
#define KQ_AUDIO_DEVICES_H

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The address of a property of ours: always the main element.
AudioObjectPropertyAddress prop(AudioObjectPropertySelector selector,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

// All audio devices in the platform's order; empty when the list can't be read.
std::vector<AudioObjectID> allDevices();

// A global-scope text property as UTF-8; empty when unreadable or without value.
std::string stringProp(AudioObjectID object, AudioObjectPropertySelector selector);

// Sum of the channels of the device's streams in one scope; 0 when unreadable.
std::int64_t channelCount(AudioObjectID device, AudioObjectPropertyScope scope);

// The transport type as a word ("builtin", "usb", ...), eight hex digits for
// other codes, empty when unreadable.
std::string transport(AudioObjectID device);

// A string's characters as UTF-8.
std::string cfText(CFStringRef string);

// The text with every invalid UTF-8 sequence replaced by U+FFFD; valid text
// comes back unchanged.
std::string repairedUtf8(std::string_view text);

// A new CFString of UTF-8 text (invalid sequences become U+FFFD); the caller
// releases it.
CFStringRef copyCFString(std::string_view text);

// A device by exact UID or name (canonically equivalent, case-sensitive), else by
// a case-insensitive part of the name of a device with input channels.
std::optional<AudioObjectID> findDevice(const std::string &query);

#endif
