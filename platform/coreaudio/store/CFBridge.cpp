/*
 * Converts between the model's JSON values and CoreFoundation property-list objects, in both
 * directions. makePropertyList walks a JSON value recursively and returns each CF object at +1.
 * propertyListJson walks a CF value back to JSON, stops at the first part it cannot take and
 * leaves the reason in `why`. fitsPropertyList tells ahead of time whether a JSON value survives
 * that round trip unchanged. stringText does the UTF-8 reading for string values and dictionary
 * keys alike.
 */
#include "store/CFBridge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace simaudio {

CFStringRef makeString(const std::string &utf8) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(utf8.data()),
                                 static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false);
}

std::optional<std::string> stringText(CFStringRef string) {
  if (!string) return std::nullopt;
  CFRange all = CFRangeMake(0, CFStringGetLength(string));
  CFIndex needed = 0;
  // The first call passes no buffer and only measures the UTF-8 byte count into `needed` (for
  // example 2 for "é"); the second fills a string of that size, and `used` trims it to what was
  // written.
  CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false, nullptr, 0, &needed);
  std::string out(static_cast<size_t>(needed), '\0');
  CFIndex used = 0;
  CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8 *>(out.data()), needed, &used);
  out.resize(static_cast<size_t>(used));
  return out;
}

CFPropertyListRef makePropertyList(const Json &value) {
  switch (value.type()) {
    case Json::value_t::string:
      return makeString(value.get<std::string>());
    case Json::value_t::boolean:
      return CFRetain(value.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // Signed and unsigned integers alike become an SInt64 CFNumber, so fitsPropertyList must
      // have ruled out unsigned values above INT64_MAX.
      SInt64 n = value.get<SInt64>();
      return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &n);
    }
    case Json::value_t::number_float: {
      Float64 d = value.get<Float64>();
      return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &d);
    }
    case Json::value_t::array: {
      CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
      for (const Json &item : value) {
        CFPropertyListRef element = makePropertyList(item);
        // The array's type callbacks retain the element, so releasing the +1 from the recursive
        // call leaves the array holding the only reference; the same holds for the key and value
        // below.
        CFArrayAppendValue(array, element);
        CFRelease(element);
      }
      return array;
    }
    case Json::value_t::object: {
      CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks);
      for (const auto &[key, item] : value.items()) {
        CFStringRef k = makeString(key);
        CFPropertyListRef v = makePropertyList(item);
        CFDictionarySetValue(dict, k, v);
        CFRelease(k);
        CFRelease(v);
      }
      return dict;
    }
    default:
      // JSON null, and any other JSON type, becomes the retained kCFNull singleton.
      return CFRetain(kCFNull);
  }
}

bool fitsPropertyList(const Json &value) {
  // Signed integers always fit; unsigned ones fit only up to INT64_MAX, so 9223372036854775808
  // fails.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::uint64_t{INT64_MAX};
  // rfind at position 0 is a starts-with test for NUL '#', the file's mark for a number no double
  // holds.
  if (value.is_string()) return value.get_ref<const std::string &>().rfind(std::string("\0#", 2), 0) != 0;
  if (!value.is_structured()) return true;
  // An array or object fits only if every element or member value does; an empty one fits.
  return std::all_of(value.begin(), value.end(), [](const Json &item) { return fitsPropertyList(item); });
}

namespace {

// The system file keeps a number no double holds as a text that begins with
// NUL '#' (SystemFile.h) and writes it back bare: a caller's text that begins
// so would be written back as no JSON at all.
bool looksLikeAMarkedNumber(const std::string &text) {
  return text.size() >= 2 && text[0] == '\0' && text[1] == '#';
}

}  // namespace

std::optional<Json> propertyListJson(CFTypeRef value, std::string &why) {
  if (!value) {
    why = "a null value";
    return std::nullopt;
  }
  CFTypeID type = CFGetTypeID(value);
  // kCFNull is tested before the type dispatch because it matches none of the branches below and
  // would otherwise reach the final error.
  if (value == kCFNull) return Json(nullptr);  // what makePropertyList makes of null
  if (type == CFStringGetTypeID()) {
    // The value is known to be non-null here, so stringText cannot give nullopt.
    std::string text = *stringText(static_cast<CFStringRef>(value));
    if (looksLikeAMarkedNumber(text)) {
      why = "a text that begins with \\u0000#";
      return std::nullopt;
    }
    return Json(std::move(text));
  }
  if (type == CFBooleanGetTypeID()) return Json(CFBooleanGetValue(static_cast<CFBooleanRef>(value)) != 0);
  if (type == CFNumberGetTypeID()) {
    auto number = static_cast<CFNumberRef>(value);
    // Any float-typed CFNumber is read as Float64 and any other as SInt64, so a CFNumber holding
    // 1.5 becomes 1.5 and one holding 3 becomes integer 3.
    if (CFNumberIsFloatType(number)) {
      Float64 d = 0;
      CFNumberGetValue(number, kCFNumberFloat64Type, &d);
      // JSON has no infinities or NaN: the file would hold null instead.
      if (!std::isfinite(d)) {
        why = "a number that is not finite";
        return std::nullopt;
      }
      return Json(d);
    }
    SInt64 n = 0;
    CFNumberGetValue(number, kCFNumberSInt64Type, &n);
    return Json(n);
  }
  if (type == CFArrayGetTypeID()) {
    auto array = static_cast<CFArrayRef>(value);
    Json out = Json::array();
    for (CFIndex i = 0, n = CFArrayGetCount(array); i < n; ++i) {
      auto item = propertyListJson(CFArrayGetValueAtIndex(array, i), why);
      // The first failing element ends the walk, and the nested call has already set `why`.
      if (!item) return std::nullopt;
      out.push_back(std::move(*item));
    }
    return out;
  }
  if (type == CFDictionaryGetTypeID()) {
    auto dict = static_cast<CFDictionaryRef>(value);
    auto n = static_cast<size_t>(CFDictionaryGetCount(dict));
    std::vector<const void *> keys(n), values(n);
    CFDictionaryGetKeysAndValues(dict, keys.data(), values.data());
    std::vector<std::pair<std::string, Json>> members;
    for (size_t i = 0; i < n; ++i) {
      // JSON object keys must be text, so a null or non-string key rejects the whole dictionary.
      if (!keys[i] || CFGetTypeID(keys[i]) != CFStringGetTypeID()) {
        why = "a dictionary key that is not a string";
        return std::nullopt;
      }
      std::string key = *stringText(static_cast<CFStringRef>(keys[i]));
      if (looksLikeAMarkedNumber(key)) {
        why = "a dictionary key that begins with \\u0000#";
        return std::nullopt;
      }
      auto item = propertyListJson(values[i], why);
      if (!item) return std::nullopt;
      members.emplace_back(std::move(key), std::move(*item));
    }
    // Dictionaries have no order; sorted keys keep rewritten files stable.
    std::sort(members.begin(), members.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    Json out = Json::object();
    // The members arrive in key order, so the order-keeping JSON object stores them sorted.
    for (auto &[k, v] : members) out[k] = std::move(v);
    return out;
  }
  // Any other CF type, such as CFData or CFDate, ends up here.
  why = "a value that is no string, number, boolean, array or dictionary";
  return std::nullopt;
}

}  // namespace simaudio
