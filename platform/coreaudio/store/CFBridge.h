// Conversions between the model's JSON values and CoreFoundation objects.
// Every function that creates an object returns it retained (+1).
#ifndef RINGFOLD_SIMAUDIO_CFBRIDGE_H
#define RINGFOLD_SIMAUDIO_CFBRIDGE_H

#include "store/Model.h"

#include <CoreFoundation/CoreFoundation.h>

#include <optional>
#include <string>

namespace simaudio {

// A CFString holding the UTF-8 text; null only when the CF runtime refuses it.
CFStringRef makeString(const std::string &utf8);
// The string's characters as UTF-8; nullopt for a null reference.
std::optional<std::string> stringText(CFStringRef string);

// JSON text, number, boolean, list, object and null as CFString, CFNumber
// (integers as SInt64, others as Float64), CFBoolean, CFArray, CFDictionary
// and kCFNull. An integer above 9223372036854775807 has no CFNumber: check
// with fitsPropertyList first.
CFPropertyListRef makePropertyList(const Json &value);
// Whether makePropertyList gives `value` exactly, so that propertyListJson
// gives it back: no integer above 9223372036854775807 and no number no
// double holds (markOverflowingNumbers) anywhere in it.
bool fitsPropertyList(const Json &value);
// The reverse, for descriptions handed in by callers. Dictionary keys must
// be strings; anything else gives nullopt and `why` says where.
std::optional<Json> propertyListJson(CFTypeRef value, std::string &why);

}  // namespace simaudio

#endif
