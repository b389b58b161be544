// CoreFoundation stand-in: property lists, read and written with libplist (XML, binary).
#include "internal.h"

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace cf {

namespace {

// libplist node -> CF object (Create rule); NULL for unsupported nodes (dates, UIDs are numbers).
CFPropertyListRef fromPlist(plist_t node, CFOptionFlags options) {
    const bool mutableContainers = options & (kCFPropertyListMutableContainers | kCFPropertyListMutableContainersAndLeaves);
    const bool mutableLeaves = options & kCFPropertyListMutableContainersAndLeaves;
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        CFMutableDictionaryRef d =
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(node, it, &key, &val);
            if (!val) {
                std::free(key);
                break;
            }
            CFPropertyListRef v = fromPlist(val, options);
            if (v) {
                CFStringRef k = makeStringUTF8(key ? key : "");
                CFDictionarySetValue(d, k, v);
                CFRelease(k);
                CFRelease(v);
            }
            std::free(key);
        }
        std::free(it);
        static_cast<Dictionary *>(obj(d))->isMutable = mutableContainers;
        return d;
    }
    case PLIST_ARRAY: {
        CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; i++) {
            CFPropertyListRef v = fromPlist(plist_array_get_item(node, i), options);
            if (v) {
                CFArrayAppendValue(a, v);
                CFRelease(v);
            }
        }
        static_cast<Array *>(obj(a))->isMutable = mutableContainers;
        return a;
    }
    case PLIST_STRING: {
        char *s = nullptr;
        plist_get_string_val(node, &s);
        std::u16string u = fromUTF8(s ? s : "");
        std::free(s);
        if (mutableLeaves) return static_cast<Object *>(new String(std::move(u), true));
        return makeString(std::move(u));
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return b ? kCFBooleanTrue : kCFBooleanFalse;
    }
    case PLIST_UINT:
    case PLIST_UID: {
        uint64_t v = 0;
        if (plist_get_node_type(node) == PLIST_UID) plist_get_uid_val(node, &v);
        else plist_get_uint_val(node, &v);
        SInt64 s = static_cast<SInt64>(v);
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &s);
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
    }
    case PLIST_DATA: {
        char *p = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &p, &len);
        auto *data = new Data;
        data->isMutable = mutableLeaves;
        if (p) data->bytes.assign(reinterpret_cast<UInt8 *>(p), reinterpret_cast<UInt8 *>(p) + len);
        std::free(p);
        return static_cast<Object *>(data);
    }
    default:
        return nullptr;
    }
}

// CF object -> libplist node; NULL when something is not a property-list type.
plist_t toPlist(CFTypeRef cf) {
    CFTypeID t = CFGetTypeID(cf);
    if (t == kTypeString) return plist_new_string(toUTF8(static_cast<CFStringRef>(cf)).c_str());
    if (t == kTypeBoolean) return plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(cf)));
    if (t == kTypeNumber) {
        auto n = static_cast<CFNumberRef>(cf);
        if (CFNumberIsFloatType(n)) {
            double d = 0;
            CFNumberGetValue(n, kCFNumberFloat64Type, &d);
            return plist_new_real(d);
        }
        SInt64 v = 0;
        CFNumberGetValue(n, kCFNumberSInt64Type, &v);
        return plist_new_uint(static_cast<uint64_t>(v));
    }
    if (t == kTypeData) {
        auto d = static_cast<CFDataRef>(cf);
        return plist_new_data(reinterpret_cast<const char *>(CFDataGetBytePtr(d)), static_cast<uint64_t>(CFDataGetLength(d)));
    }
    if (t == kTypeArray) {
        auto a = static_cast<CFArrayRef>(cf);
        plist_t out = plist_new_array();
        for (CFIndex i = 0; i < CFArrayGetCount(a); i++) {
            plist_t item = toPlist(CFArrayGetValueAtIndex(a, i));
            if (!item) {
                plist_free(out);
                return nullptr;
            }
            plist_array_append_item(out, item);
        }
        return out;
    }
    if (t == kTypeDictionary) {
        auto *d = static_cast<const Dictionary *>(obj(cf));
        plist_t out = plist_new_dict();
        bool ok = true;
        d->forEach([&](const void *k, const void *v) {
            if (!ok) return;
            if (!k || !v || CFGetTypeID(k) != kTypeString) {
                ok = false;
                return;
            }
            plist_t item = toPlist(v);
            if (!item) {
                ok = false;
                return;
            }
            plist_dict_set_item(out, toUTF8(static_cast<CFStringRef>(k)).c_str(), item);
        });
        if (!ok) {
            plist_free(out);
            return nullptr;
        }
        return out;
    }
    return nullptr;
}


CFPropertyListRef parse(const char *bytes, size_t n, CFOptionFlags options, CFPropertyListFormat *format) {
    if (n == 0 || n > UINT32_MAX) return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes, static_cast<uint32_t>(n), &root);
    if (!root) return nullptr;
    if (format) *format = plist_is_binary(bytes, static_cast<uint32_t>(n)) ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
    CFPropertyListRef result = fromPlist(root, options);
    plist_free(root);
    return result;
}

}  // namespace

CFPropertyListRef readPropertyListFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse(bytes.data(), bytes.size(), kCFPropertyListImmutable, nullptr);
}

}  // namespace cf

using namespace cf;

extern "C" {

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags options, CFPropertyListFormat *format,
                                               CFErrorRef *error) {
    if (error) *error = nullptr;
    CFPropertyListRef r = parse(reinterpret_cast<const char *>(CFDataGetBytePtr(data)), static_cast<size_t>(CFDataGetLength(data)),
                                options, format);
    if (!r && error) *error = makeError(CFSTR("NSCocoaErrorDomain"), 3840, "The data couldn't be read because it isn't in the correct format.");
    return r;
}

CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef propertyList, CFPropertyListFormat format, CFOptionFlags,
                                   CFErrorRef *error) {
    if (error) *error = nullptr;
    if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0) {
        if (error) *error = makeError(CFSTR("NSCocoaErrorDomain"), 3840, "Property list format not supported by the stand-in (only XML and binary).");
        return nullptr;
    }
    plist_t node = propertyList ? toPlist(propertyList) : nullptr;
    if (!node) {
        if (error) *error = makeError(CFSTR("NSCocoaErrorDomain"), 3840, "Property list invalid for format.");
        return nullptr;
    }
    char *out = nullptr;
    uint32_t len = 0;
    if (format == kCFPropertyListXMLFormat_v1_0) plist_to_xml(node, &out, &len);
    else plist_to_bin(node, &out, &len);
    plist_free(node);
    CFDataRef d = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(out), static_cast<CFIndex>(len));
    std::free(out);
    return d;
}

}  // extern "C"
