// Reading audio objects' properties and finding a device by a user's text.
// The read helpers and the owner of CF references below are how the tool reads
// every property. Every reader turns a failed platform call into a neutral
// result (empty list, empty text, 0) and reports nothing; commands decide what
// that means.
// Main thread only; nothing is cached, every call asks the platform afresh.
#ifndef KQ_AUDIO_DEVICES_H
#define KQ_AUDIO_DEVICES_H

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Owns one reference to a CF object (made by a Create or Copy call, or handed
// out by the platform) and releases it when it goes out of scope. Null owns nothing.
template <class T>
class CFOwner {
 public:
  CFOwner() = default;
  explicit CFOwner(T object) : object_(object) {}
  CFOwner(CFOwner &&other) noexcept : object_(other.release()) {}
  CFOwner &operator=(CFOwner &&other) noexcept {
    reset(other.release());
    return *this;
  }
  CFOwner(const CFOwner &) = delete;
  CFOwner &operator=(const CFOwner &) = delete;
  ~CFOwner() { reset(); }

  T get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the reference up to the caller, who releases it.
  T release() {
    const T object = object_;
    object_ = nullptr;
    return object;
  }
  void reset(T object = nullptr) {
    if (object_ != nullptr) CFRelease(object_);
    object_ = object;
  }

 private:
  T object_ = nullptr;
};

// The address of a property of ours: always the main element.
AudioObjectPropertyAddress prop(AudioObjectPropertySelector selector,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

// The three ways the tool reads a property; none passes qualifier data. A read
// that only gathers information ignores the status: the value then keeps what
// the caller preset wherever the platform wrote nothing.

// A fixed-size value: read with room for exactly one T into `value`, which the
// caller presets. The platform's status.
template <class T>
OSStatus readScalar(AudioObjectID object, const AudioObjectPropertyAddress &address, T &value) {
  static_assert(std::is_trivially_copyable_v<T>);
  UInt32 size = sizeof(T);
  return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
}

// A list value: the size first, then a read into room for the whole entries
// that size holds, each preset to zero (no read when there are none).
template <class T>
struct PropertyList {
  OSStatus status = noErr;  // of the size query when it failed, else of the read
  std::vector<T> entries;   // size / sizeof(T) entries; those the read did not write stay zero
  std::size_t written = 0;  // the bytes the read reports, at most the room it was given
};

template <class T>
PropertyList<T> readList(AudioObjectID object, const AudioObjectPropertyAddress &address) {
  static_assert(std::is_trivially_copyable_v<T>);
  PropertyList<T> list;
  UInt32 size = 0;
  list.status = AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
  if (list.status != noErr) return list;
  list.entries.assign(size / sizeof(T), T{});
  if (list.entries.empty()) return list;
  const std::size_t room = list.entries.size() * sizeof(T);
  UInt32 reported = static_cast<UInt32>(room);
  list.status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &reported, list.entries.data());
  list.written = std::min<std::size_t>(reported, room);
  return list;
}

// A value that is a reference to a CF object (a text, a dictionary): read with
// room for one reference and null preset. Null when the read fails; a reference
// handed out with a failing status is released all the same.
template <class T>
CFOwner<T> readCFObject(AudioObjectID object, const AudioObjectPropertyAddress &address) {
  T value = nullptr;
  const OSStatus status = readScalar(object, address, value);
  CFOwner<T> owned(value);
  if (status != noErr) owned.reset();
  return owned;
}

// A global-scope text property of any object; null when it can't be read or
// has no value.
CFOwner<CFStringRef> readText(AudioObjectID object, AudioObjectPropertySelector selector);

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

// A new CFString of UTF-8 text (invalid sequences become U+FFFD).
CFOwner<CFStringRef> copyCFString(std::string_view text);

// A device by exact UID or name (canonically equivalent, case-sensitive), else by
// a case-insensitive part of the name of a device with input channels.
std::optional<AudioObjectID> findDevice(const std::string &query);

#endif
