// CoreFoundation stand-in: CFArray, CFDictionary (insertion-ordered) and CFData.
#include "internal.h"

#include <algorithm>

namespace cf {

namespace {
// Used by the kCFType* callback tables below; copyStringRetain stores whatever copyString returns
// in place of the key it was given.
const void *typeRetain(CFAllocatorRef, const void *v) {
  return CFRetain(v);
}
void typeRelease(CFAllocatorRef, const void *v) {
  CFRelease(v);
}
const void *copyStringRetain(CFAllocatorRef, const void *v) {
  return copyString(static_cast<CFStringRef>(v));
}
}  // namespace

// ---- Array ----

Array::~Array() {
  // Each value was stored through retainValue in CFArrayAppendValue; this gives each one back.
  for (const void *v : values) releaseValue(v);
}

// Compares element by element in order with valuesEqual, so the same values in a different order
// are unequal.
bool Array::equals(const Object &other) const {
  auto &o = static_cast<const Array &>(other);
  if (values.size() != o.values.size()) return false;
  for (size_t i = 0; i < values.size(); i++)
    if (!valuesEqual(values[i], o.values[i])) return false;
  return true;
}

// ---- Dictionary ----

Dictionary::~Dictionary() {
  clear();
}

// index maps a key hash to entry slots; colliding slots are told apart by keysEqual. Removed slots
// are also erased from index, so find never returns a dead slot.
long Dictionary::find(const void *key) const {
  auto range = index.equal_range(keyHash(key));
  for (auto it = range.first; it != range.second; ++it)
    if (keysEqual(entries[it->second].key, key)) return static_cast<long>(it->second);
  return -1;
}

// Appending keeps entries in insertion order; a null retain callback stores the pointer as given.
void Dictionary::add(const void *key, const void *value) {
  const void *k = kcb.retain ? kcb.retain(nullptr, key) : key;
  const void *v = vcb.retain ? vcb.retain(nullptr, value) : value;
  entries.push_back({k, v, true});
  index.emplace(keyHash(k), entries.size() - 1);
  live++;
}

// The new value is retained before the old one is released, so setting the value already stored
// cannot free it in between.
void Dictionary::setValueAt(size_t idx, const void *value) {
  const void *v = vcb.retain ? vcb.retain(nullptr, value) : value;
  const void *old = entries[idx].value;
  entries[idx].value = v;
  if (vcb.release) vcb.release(nullptr, old);
}

// Slot numbers from an earlier find may change here when compaction runs.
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
  // Compacts when there are more than 16 slots and fewer than half are live: with 20 slots and 9
  // live, entries shrinks to 9, and index is rebuilt because every position has moved.
  if (entries.size() > 16 && live < entries.size() / 2) {
    std::vector<Entry> kept;
    kept.reserve(live);
    for (const Entry &x : entries)
      if (x.alive) kept.push_back(x);
    entries.swap(kept);
    index.clear();
    for (size_t i = 0; i < entries.size(); i++) index.emplace(keyHash(entries[i].key), i);
  }
  // Released from the copy e only after the table is consistent again, since compaction may
  // already have dropped the slot.
  if (kcb.release) kcb.release(nullptr, e.key);
  if (vcb.release) vcb.release(nullptr, e.value);
}

// Entries are swapped out before any release callback runs, so a callback that touches this
// dictionary sees it empty.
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

// Counts live entries, then looks up each live key in the other dictionary, so insertion order
// does not matter.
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

bool Data::equals(const Object &other) const {
  return bytes == static_cast<const Data &>(other).bytes;
}

// Mixes at most the first 80 bytes, then the length: two 100-byte values differing only at byte 90
// hash alike, while equals still tells them apart.
CFHashCode Data::hash() const {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < bytes.size() && i < 80; i++) {
    h ^= bytes[i];
    h *= 1099511628211ULL;
  }
  return static_cast<CFHashCode>(h ^ bytes.size());
}

// Lowercase hex with a space every four bytes: bytes 01 02 03 04 05 print as "<01020304 05>".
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

Array *array(CFArrayRef a, const char *fn) {
  return as<Array>(a, kTypeArray, fn);
}
// Mutating an immutable array is fatal rather than ignored.
Array *mutArray(CFMutableArrayRef a, const char *fn) {
  Array *arr = as<Array>(a, kTypeArray, fn);
  if (!arr->isMutable) fatal("%s: array %p is immutable", fn, static_cast<const void *>(a));
  return arr;
}
Dictionary *dict(CFDictionaryRef d, const char *fn) {
  return as<Dictionary>(d, kTypeDictionary, fn);
}
Dictionary *mutDict(CFMutableDictionaryRef d, const char *fn) {
  Dictionary *x = as<Dictionary>(d, kTypeDictionary, fn);
  if (!x->isMutable) fatal("%s: dictionary %p is immutable", fn, static_cast<const void *>(d));
  return x;
}
Data *data(CFDataRef d, const char *fn) {
  return as<Data>(d, kTypeData, fn);
}

// A negative index or one at or past limit is fatal; the message reports the array's count.
void checkIndex(const Array &a, CFIndex idx, size_t limit, const char *fn) {
  if (idx < 0 || static_cast<size_t>(idx) >= limit)
    fatal("%s: index %ld out of bounds (count %zu)", fn, static_cast<long>(idx), a.values.size());
}

// Null callbacks leave the member's default in place.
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

template <class R>
R ref(Object *o) {
  return reinterpret_cast<R>(o);
}

}  // namespace
}  // namespace cf

using namespace cf;

extern "C" {

// Each table is laid out as version 0, retain, release, description and equal; the key tables add
// hash at the end.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, typeRetain, typeRelease, CFCopyDescription, CFEqual};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,       typeRetain, typeRelease, CFCopyDescription,
                                                                CFEqual, CFHash};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {
    0, copyStringRetain, typeRelease, CFCopyDescription, CFEqual, CFHash};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, typeRetain, typeRelease, CFCopyDescription,
                                                                    CFEqual};

// ---- CFArray ----

CFTypeID CFArrayGetTypeID(void) {
  return kTypeArray;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks *callBacks) {
  return ref<CFMutableArrayRef>(newArray(callBacks, true));
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  return static_cast<CFIndex>(array(theArray, "CFArrayGetCount")->values.size());
}

const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  Array *a = array(theArray, "CFArrayGetValueAtIndex");
  checkIndex(*a, idx, a->values.size(), "CFArrayGetValueAtIndex");
  return a->values[static_cast<size_t>(idx)];
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void *value) {
  Array *a = mutArray(theArray, "CFArrayAppendValue");
  a->values.push_back(a->retainValue(value));
}

// ---- CFDictionary ----

CFTypeID CFDictionaryGetTypeID(void) {
  return kTypeDictionary;
}

// Creates an immutable dictionary; for a repeated key the later value wins, but the key object
// stored is the first one.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void **keys, const void **values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks *keyCallBacks,
                                   const CFDictionaryValueCallBacks *valueCallBacks) {
  Dictionary *d = newDict(keyCallBacks, valueCallBacks, false);
  for (CFIndex i = 0; i < numValues; i++) {
    long j = d->find(keys[i]);
    if (j >= 0)
      d->setValueAt(static_cast<size_t>(j), values[i]);  // later duplicates win
    else
      d->add(keys[i], values[i]);
  }
  return ref<CFDictionaryRef>(d);
}

// The copy uses the source's callbacks, and add retains every key and value again, so both
// dictionaries own their entries independently.
static Dictionary *copyDict(const Dictionary *src, bool isMutable) {
  Dictionary *d = newDict(&src->kcb, &src->vcb, isMutable);
  src->forEach([&](const void *k, const void *v) { d->add(k, v); });
  return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks *keyCallBacks,
                                                 const CFDictionaryValueCallBacks *valueCallBacks) {
  return ref<CFMutableDictionaryRef>(newDict(keyCallBacks, valueCallBacks, true));
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef theDict) {
  return ref<CFMutableDictionaryRef>(copyDict(dict(theDict, "CFDictionaryCreateMutableCopy"), true));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
  // Reports live rather than entries.size(), because dead slots remain until compaction.
  return static_cast<CFIndex>(dict(theDict, "CFDictionaryGetCount")->live);
}

const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key) {
  Dictionary *d = dict(theDict, "CFDictionaryGetValue");
  long j = d->find(key);
  return j >= 0 ? d->entries[static_cast<size_t>(j)].value : nullptr;
}

// Both buffers, when given, must hold the full count; entries come out in insertion order.
void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void **keys, const void **values) {
  Dictionary *d = dict(theDict, "CFDictionaryGetKeysAndValues");
  size_t i = 0;
  d->forEach([&](const void *k, const void *v) {
    if (keys) keys[i] = k;
    if (values) values[i] = v;
    i++;
  });
}

// An existing key keeps its stored key object and its position, and only the value is replaced.
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void *key, const void *value) {
  Dictionary *d = mutDict(theDict, "CFDictionarySetValue");
  long j = d->find(key);
  if (j >= 0)
    d->setValueAt(static_cast<size_t>(j), value);
  else
    d->add(key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void *key) {
  Dictionary *d = mutDict(theDict, "CFDictionaryRemoveValue");
  long j = d->find(key);
  // A key that is not present is ignored.
  if (j >= 0) d->removeAt(static_cast<size_t>(j));
}

// ---- CFData ----

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8 *bytes, CFIndex length) {
  // A length of zero or less yields empty data and never reads bytes.
  auto *d = new Data;
  if (length > 0) d->bytes.assign(bytes, bytes + length);
  return ref<CFDataRef>(d);
}

CFIndex CFDataGetLength(CFDataRef theData) {
  return static_cast<CFIndex>(data(theData, "CFDataGetLength")->bytes.size());
}

const UInt8 *CFDataGetBytePtr(CFDataRef theData) {
  Data *d = data(theData, "CFDataGetBytePtr");
  // Empty data returns null rather than the vector's data pointer.
  return d->bytes.empty() ? nullptr : d->bytes.data();
}

}  // extern "C"
