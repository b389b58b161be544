// CoreFoundation stand-in: CFArray, CFDictionary (insertion-ordered) and CFData.
#include "internal.h"

#include <algorithm>

namespace cf {

namespace {
const void *typeRetain(CFAllocatorRef, const void *v) { return CFRetain(v); }
void typeRelease(CFAllocatorRef, const void *v) { CFRelease(v); }
const void *copyStringRetain(CFAllocatorRef, const void *v) {
    return CFStringCreateCopy(nullptr, static_cast<CFStringRef>(v));
}
}  // namespace

// ---- Array ----

Array::~Array() {
    for (const void *v : values) releaseValue(v);
}

bool Array::equals(const Object &other) const {
    auto &o = static_cast<const Array &>(other);
    if (values.size() != o.values.size()) return false;
    for (size_t i = 0; i < values.size(); i++)
        if (!valuesEqual(values[i], o.values[i])) return false;
    return true;
}

// ---- Dictionary ----

Dictionary::~Dictionary() { clear(); }

long Dictionary::find(const void *key) const {
    auto range = index.equal_range(keyHash(key));
    for (auto it = range.first; it != range.second; ++it)
        if (keysEqual(entries[it->second].key, key)) return static_cast<long>(it->second);
    return -1;
}

void Dictionary::add(const void *key, const void *value) {
    const void *k = kcb.retain ? kcb.retain(nullptr, key) : key;
    const void *v = vcb.retain ? vcb.retain(nullptr, value) : value;
    entries.push_back({k, v, true});
    index.emplace(keyHash(k), entries.size() - 1);
    live++;
}

void Dictionary::setValueAt(size_t idx, const void *value) {
    const void *v = vcb.retain ? vcb.retain(nullptr, value) : value;
    const void *old = entries[idx].value;
    entries[idx].value = v;
    if (vcb.release) vcb.release(nullptr, old);
}

void Dictionary::removeAt(size_t idx) {
    Entry e = entries[idx];
    auto range = index.equal_range(keyHash(e.key));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == idx) {
            index.erase(it);
            break;
        }
    }
    entries[idx].alive = false;
    live--;
    if (entries.size() > 16 && live < entries.size() / 2) {
        std::vector<Entry> kept;
        kept.reserve(live);
        for (const Entry &x : entries)
            if (x.alive) kept.push_back(x);
        entries.swap(kept);
        index.clear();
        for (size_t i = 0; i < entries.size(); i++) index.emplace(keyHash(entries[i].key), i);
    }
    if (kcb.release) kcb.release(nullptr, e.key);
    if (vcb.release) vcb.release(nullptr, e.value);
}

void Dictionary::clear() {
    std::vector<Entry> old;
    old.swap(entries);
    index.clear();
    live = 0;
    for (const Entry &e : old) {
        if (!e.alive) continue;
        if (kcb.release) kcb.release(nullptr, e.key);
        if (vcb.release) vcb.release(nullptr, e.value);
    }
}

bool Dictionary::equals(const Object &other) const {
    auto &o = static_cast<const Dictionary &>(other);
    if (live != o.live) return false;
    for (const Entry &e : entries) {
        if (!e.alive) continue;
        long j = o.find(e.key);
        if (j < 0 || !valuesEqual(e.value, o.entries[static_cast<size_t>(j)].value)) return false;
    }
    return true;
}

// ---- Data ----

bool Data::equals(const Object &other) const { return bytes == static_cast<const Data &>(other).bytes; }

CFHashCode Data::hash() const {
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < bytes.size() && i < 80; i++) {
        h ^= bytes[i];
        h *= 1099511628211ULL;
    }
    return static_cast<CFHashCode>(h ^ bytes.size());
}

std::u16string Data::describe() const {
    static const char hex[] = "0123456789abcdef";
    std::u16string s = u"<";
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i && i % 4 == 0) s += u' ';
        s += static_cast<char16_t>(hex[bytes[i] >> 4]);
        s += static_cast<char16_t>(hex[bytes[i] & 15]);
    }
    s += u'>';
    return s;
}

namespace {

Array *array(CFArrayRef a, const char *fn) { return as<Array>(a, kTypeArray, fn); }
Array *mutArray(CFMutableArrayRef a, const char *fn) {
    Array *arr = as<Array>(a, kTypeArray, fn);
    if (!arr->isMutable) fatal("%s: array %p is immutable", fn, static_cast<const void *>(a));
    return arr;
}
Dictionary *dict(CFDictionaryRef d, const char *fn) { return as<Dictionary>(d, kTypeDictionary, fn); }
Dictionary *mutDict(CFMutableDictionaryRef d, const char *fn) {
    Dictionary *x = as<Dictionary>(d, kTypeDictionary, fn);
    if (!x->isMutable) fatal("%s: dictionary %p is immutable", fn, static_cast<const void *>(d));
    return x;
}
Data *data(CFDataRef d, const char *fn) { return as<Data>(d, kTypeData, fn); }
Data *mutData(CFMutableDataRef d, const char *fn) {
    Data *x = as<Data>(d, kTypeData, fn);
    if (!x->isMutable) fatal("%s: data %p is immutable", fn, static_cast<const void *>(d));
    return x;
}

void checkRange(const Array &a, CFRange r, const char *fn) {
    if (r.location < 0 || r.length < 0 || static_cast<size_t>(r.location + r.length) > a.values.size())
        fatal("%s: range {%ld, %ld} out of bounds (count %zu)", fn, static_cast<long>(r.location), static_cast<long>(r.length),
              a.values.size());
}

void checkIndex(const Array &a, CFIndex idx, size_t limit, const char *fn) {
    if (idx < 0 || static_cast<size_t>(idx) >= limit)
        fatal("%s: index %ld out of bounds (count %zu)", fn, static_cast<long>(idx), a.values.size());
}

Array *newArray(const CFArrayCallBacks *cb, bool isMutable) {
    auto *a = new Array;
    if (cb) a->cb = *cb;
    a->isMutable = isMutable;
    return a;
}

Dictionary *newDict(const CFDictionaryKeyCallBacks *k, const CFDictionaryValueCallBacks *v, bool isMutable) {
    auto *d = new Dictionary;
    if (k) d->kcb = *k;
    if (v) d->vcb = *v;
    d->isMutable = isMutable;
    return d;
}

template <class R> R ref(Object *o) { return reinterpret_cast<R>(o); }

}  // namespace
}  // namespace cf

using namespace cf;

extern "C" {

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, typeRetain, typeRelease, CFCopyDescription, CFEqual};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, typeRetain, typeRelease, CFCopyDescription, CFEqual, CFHash};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0, copyStringRetain, typeRelease, CFCopyDescription, CFEqual,
                                                                      CFHash};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, typeRetain, typeRelease, CFCopyDescription, CFEqual};

// ---- CFArray ----

CFTypeID CFArrayGetTypeID(void) { return kTypeArray; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void **values, CFIndex numValues, const CFArrayCallBacks *callBacks) {
    Array *a = newArray(callBacks, false);
    for (CFIndex i = 0; i < numValues; i++) a->values.push_back(a->retainValue(values[i]));
    return ref<CFArrayRef>(a);
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef theArray) {
    Array *src = array(theArray, "CFArrayCreateCopy");
    Array *a = newArray(&src->cb, false);
    for (const void *v : src->values) a->values.push_back(a->retainValue(v));
    return ref<CFArrayRef>(a);
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks *callBacks) {
    return ref<CFMutableArrayRef>(newArray(callBacks, true));
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex, CFArrayRef theArray) {
    Array *src = array(theArray, "CFArrayCreateMutableCopy");
    Array *a = newArray(&src->cb, true);
    for (const void *v : src->values) a->values.push_back(a->retainValue(v));
    return ref<CFMutableArrayRef>(a);
}

CFIndex CFArrayGetCount(CFArrayRef theArray) { return static_cast<CFIndex>(array(theArray, "CFArrayGetCount")->values.size()); }

CFIndex CFArrayGetCountOfValue(CFArrayRef theArray, CFRange range, const void *value) {
    Array *a = array(theArray, "CFArrayGetCountOfValue");
    checkRange(*a, range, "CFArrayGetCountOfValue");
    CFIndex n = 0;
    for (CFIndex i = range.location; i < range.location + range.length; i++)
        if (a->valuesEqual(a->values[static_cast<size_t>(i)], value)) n++;
    return n;
}

Boolean CFArrayContainsValue(CFArrayRef theArray, CFRange range, const void *value) {
    return CFArrayGetFirstIndexOfValue(theArray, range, value) != kCFNotFound;
}

const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
    Array *a = array(theArray, "CFArrayGetValueAtIndex");
    checkIndex(*a, idx, a->values.size(), "CFArrayGetValueAtIndex");
    return a->values[static_cast<size_t>(idx)];
}

void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void **values) {
    Array *a = array(theArray, "CFArrayGetValues");
    checkRange(*a, range, "CFArrayGetValues");
    std::copy_n(a->values.begin() + range.location, range.length, values);
}

void CFArrayApplyFunction(CFArrayRef theArray, CFRange range, CFArrayApplierFunction CF_NOESCAPE applier, void *context) {
    Array *a = array(theArray, "CFArrayApplyFunction");
    checkRange(*a, range, "CFArrayApplyFunction");
    for (CFIndex i = range.location; i < range.location + range.length; i++) applier(a->values[static_cast<size_t>(i)], context);
}

CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef theArray, CFRange range, const void *value) {
    Array *a = array(theArray, "CFArrayGetFirstIndexOfValue");
    checkRange(*a, range, "CFArrayGetFirstIndexOfValue");
    for (CFIndex i = range.location; i < range.location + range.length; i++)
        if (a->valuesEqual(a->values[static_cast<size_t>(i)], value)) return i;
    return kCFNotFound;
}

CFIndex CFArrayGetLastIndexOfValue(CFArrayRef theArray, CFRange range, const void *value) {
    Array *a = array(theArray, "CFArrayGetLastIndexOfValue");
    checkRange(*a, range, "CFArrayGetLastIndexOfValue");
    for (CFIndex i = range.location + range.length; i-- > range.location;)
        if (a->valuesEqual(a->values[static_cast<size_t>(i)], value)) return i;
    return kCFNotFound;
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void *value) {
    Array *a = mutArray(theArray, "CFArrayAppendValue");
    a->values.push_back(a->retainValue(value));
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void *value) {
    Array *a = mutArray(theArray, "CFArrayInsertValueAtIndex");
    checkIndex(*a, idx, a->values.size() + 1, "CFArrayInsertValueAtIndex");
    a->values.insert(a->values.begin() + idx, a->retainValue(value));
}

void CFArraySetValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void *value) {
    Array *a = mutArray(theArray, "CFArraySetValueAtIndex");
    checkIndex(*a, idx, a->values.size() + 1, "CFArraySetValueAtIndex");
    const void *v = a->retainValue(value);
    if (static_cast<size_t>(idx) == a->values.size()) {
        a->values.push_back(v);
    } else {
        const void *old = a->values[static_cast<size_t>(idx)];
        a->values[static_cast<size_t>(idx)] = v;
        a->releaseValue(old);
    }
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) {
    Array *a = mutArray(theArray, "CFArrayRemoveValueAtIndex");
    checkIndex(*a, idx, a->values.size(), "CFArrayRemoveValueAtIndex");
    const void *old = a->values[static_cast<size_t>(idx)];
    a->values.erase(a->values.begin() + idx);
    a->releaseValue(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef theArray) {
    Array *a = mutArray(theArray, "CFArrayRemoveAllValues");
    std::vector<const void *> old;
    old.swap(a->values);
    for (const void *v : old) a->releaseValue(v);
}

void CFArrayExchangeValuesAtIndices(CFMutableArrayRef theArray, CFIndex idx1, CFIndex idx2) {
    Array *a = mutArray(theArray, "CFArrayExchangeValuesAtIndices");
    checkIndex(*a, idx1, a->values.size(), "CFArrayExchangeValuesAtIndices");
    checkIndex(*a, idx2, a->values.size(), "CFArrayExchangeValuesAtIndices");
    std::swap(a->values[static_cast<size_t>(idx1)], a->values[static_cast<size_t>(idx2)]);
}

void CFArraySortValues(CFMutableArrayRef theArray, CFRange range, CFComparatorFunction comparator, void *context) {
    Array *a = mutArray(theArray, "CFArraySortValues");
    checkRange(*a, range, "CFArraySortValues");
    std::stable_sort(a->values.begin() + range.location, a->values.begin() + range.location + range.length,
                     [&](const void *x, const void *y) { return comparator(x, y, context) == kCFCompareLessThan; });
}

void CFArrayAppendArray(CFMutableArrayRef theArray, CFArrayRef otherArray, CFRange otherRange) {
    Array *a = mutArray(theArray, "CFArrayAppendArray");
    Array *o = array(otherArray, "CFArrayAppendArray");
    checkRange(*o, otherRange, "CFArrayAppendArray");
    std::vector<const void *> add(o->values.begin() + otherRange.location,
                                  o->values.begin() + otherRange.location + otherRange.length);
    for (const void *v : add) a->values.push_back(a->retainValue(v));
}

// ---- CFDictionary ----

CFTypeID CFDictionaryGetTypeID(void) { return kTypeDictionary; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void **keys, const void **values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks *keyCallBacks, const CFDictionaryValueCallBacks *valueCallBacks) {
    Dictionary *d = newDict(keyCallBacks, valueCallBacks, false);
    for (CFIndex i = 0; i < numValues; i++) {
        long j = d->find(keys[i]);
        if (j >= 0) d->setValueAt(static_cast<size_t>(j), values[i]);  // later duplicates win
        else d->add(keys[i], values[i]);
    }
    return ref<CFDictionaryRef>(d);
}

static Dictionary *copyDict(const Dictionary *src, bool isMutable) {
    Dictionary *d = newDict(&src->kcb, &src->vcb, isMutable);
    src->forEach([&](const void *k, const void *v) { d->add(k, v); });
    return d;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef theDict) {
    return ref<CFDictionaryRef>(copyDict(dict(theDict, "CFDictionaryCreateCopy"), false));
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks *keyCallBacks,
                                                 const CFDictionaryValueCallBacks *valueCallBacks) {
    return ref<CFMutableDictionaryRef>(newDict(keyCallBacks, valueCallBacks, true));
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef theDict) {
    return ref<CFMutableDictionaryRef>(copyDict(dict(theDict, "CFDictionaryCreateMutableCopy"), true));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) { return static_cast<CFIndex>(dict(theDict, "CFDictionaryGetCount")->live); }

CFIndex CFDictionaryGetCountOfKey(CFDictionaryRef theDict, const void *key) {
    return dict(theDict, "CFDictionaryGetCountOfKey")->find(key) >= 0 ? 1 : 0;
}

CFIndex CFDictionaryGetCountOfValue(CFDictionaryRef theDict, const void *value) {
    Dictionary *d = dict(theDict, "CFDictionaryGetCountOfValue");
    CFIndex n = 0;
    d->forEach([&](const void *, const void *v) { n += d->valuesEqual(v, value) ? 1 : 0; });
    return n;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void *key) {
    return dict(theDict, "CFDictionaryContainsKey")->find(key) >= 0;
}

Boolean CFDictionaryContainsValue(CFDictionaryRef theDict, const void *value) {
    return CFDictionaryGetCountOfValue(theDict, value) > 0;
}

const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key) {
    Dictionary *d = dict(theDict, "CFDictionaryGetValue");
    long j = d->find(key);
    return j >= 0 ? d->entries[static_cast<size_t>(j)].value : nullptr;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void *key, const void **value) {
    Dictionary *d = dict(theDict, "CFDictionaryGetValueIfPresent");
    long j = d->find(key);
    if (j < 0) return false;
    if (value) *value = d->entries[static_cast<size_t>(j)].value;
    return true;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void **keys, const void **values) {
    Dictionary *d = dict(theDict, "CFDictionaryGetKeysAndValues");
    size_t i = 0;
    d->forEach([&](const void *k, const void *v) {
        if (keys) keys[i] = k;
        if (values) values[i] = v;
        i++;
    });
}

void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction CF_NOESCAPE applier, void *context) {
    Dictionary *d = dict(theDict, "CFDictionaryApplyFunction");
    std::vector<std::pair<const void *, const void *>> snapshot;
    d->forEach([&](const void *k, const void *v) { snapshot.emplace_back(k, v); });
    for (auto &[k, v] : snapshot) applier(k, v, context);
}

void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void *key, const void *value) {
    Dictionary *d = mutDict(theDict, "CFDictionaryAddValue");
    if (d->find(key) < 0) d->add(key, value);
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void *key, const void *value) {
    Dictionary *d = mutDict(theDict, "CFDictionarySetValue");
    long j = d->find(key);
    if (j >= 0) d->setValueAt(static_cast<size_t>(j), value);
    else d->add(key, value);
}

void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void *key, const void *value) {
    Dictionary *d = mutDict(theDict, "CFDictionaryReplaceValue");
    long j = d->find(key);
    if (j >= 0) d->setValueAt(static_cast<size_t>(j), value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void *key) {
    Dictionary *d = mutDict(theDict, "CFDictionaryRemoveValue");
    long j = d->find(key);
    if (j >= 0) d->removeAt(static_cast<size_t>(j));
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict) { mutDict(theDict, "CFDictionaryRemoveAllValues")->clear(); }

// ---- CFData ----

CFTypeID CFDataGetTypeID(void) { return kTypeData; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8 *bytes, CFIndex length) {
    auto *d = new Data;
    if (length > 0) d->bytes.assign(bytes, bytes + length);
    return ref<CFDataRef>(d);
}

CFDataRef CFDataCreateCopy(CFAllocatorRef, CFDataRef theData) {
    auto *d = new Data;
    d->bytes = data(theData, "CFDataCreateCopy")->bytes;
    return ref<CFDataRef>(d);
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex) {
    auto *d = new Data;
    d->isMutable = true;
    return ref<CFMutableDataRef>(d);
}

CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef, CFIndex, CFDataRef theData) {
    auto *d = new Data;
    d->bytes = data(theData, "CFDataCreateMutableCopy")->bytes;
    d->isMutable = true;
    return ref<CFMutableDataRef>(d);
}

CFIndex CFDataGetLength(CFDataRef theData) { return static_cast<CFIndex>(data(theData, "CFDataGetLength")->bytes.size()); }

const UInt8 *CFDataGetBytePtr(CFDataRef theData) {
    Data *d = data(theData, "CFDataGetBytePtr");
    return d->bytes.empty() ? nullptr : d->bytes.data();
}

UInt8 *CFDataGetMutableBytePtr(CFMutableDataRef theData) {
    Data *d = mutData(theData, "CFDataGetMutableBytePtr");
    return d->bytes.empty() ? nullptr : d->bytes.data();
}

void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8 *buffer) {
    Data *d = data(theData, "CFDataGetBytes");
    if (range.location < 0 || range.length < 0 || static_cast<size_t>(range.location + range.length) > d->bytes.size())
        fatal("CFDataGetBytes: range out of bounds");
    std::copy_n(d->bytes.begin() + range.location, range.length, buffer);
}

void CFDataSetLength(CFMutableDataRef theData, CFIndex length) {
    mutData(theData, "CFDataSetLength")->bytes.resize(static_cast<size_t>(std::max<CFIndex>(length, 0)));
}

void CFDataIncreaseLength(CFMutableDataRef theData, CFIndex extraLength) {
    Data *d = mutData(theData, "CFDataIncreaseLength");
    d->bytes.resize(d->bytes.size() + static_cast<size_t>(std::max<CFIndex>(extraLength, 0)));
}

void CFDataAppendBytes(CFMutableDataRef theData, const UInt8 *bytes, CFIndex length) {
    Data *d = mutData(theData, "CFDataAppendBytes");
    if (length > 0) {
        std::vector<UInt8> add(bytes, bytes + length);
        d->bytes.insert(d->bytes.end(), add.begin(), add.end());
    }
}

void CFDataReplaceBytes(CFMutableDataRef theData, CFRange range, const UInt8 *newBytes, CFIndex newLength) {
    Data *d = mutData(theData, "CFDataReplaceBytes");
    if (range.location < 0 || range.length < 0 || static_cast<size_t>(range.location + range.length) > d->bytes.size())
        fatal("CFDataReplaceBytes: range out of bounds");
    std::vector<UInt8> add;
    if (newLength > 0) add.assign(newBytes, newBytes + newLength);
    d->bytes.erase(d->bytes.begin() + range.location, d->bytes.begin() + range.location + range.length);
    d->bytes.insert(d->bytes.begin() + range.location, add.begin(), add.end());
}

void CFDataDeleteBytes(CFMutableDataRef theData, CFRange range) { CFDataReplaceBytes(theData, range, nullptr, 0); }

}  // extern "C"
