// CoreFoundation stand-in: property lists, read and written with libplist (XML, binary).
#include "internal.h"

#include <plist/plist.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace cf {

namespace {

// libplist node -> CF object (Create rule); NULL for unsupported nodes (dates, UIDs are numbers).
CFPropertyListRef fromPlist(plist_t node, CFOptionFlags options) {
  // MutableContainersAndLeaves implies mutable containers as well.
  const bool mutableContainers =
      options & (kCFPropertyListMutableContainers | kCFPropertyListMutableContainersAndLeaves);
  const bool mutableLeaves = options & kCFPropertyListMutableContainersAndLeaves;
  // Recurses depth-first. Each child is created, inserted into its container and released, so the
  // container holds the only reference.
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      CFMutableDictionaryRef d =
          CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      // plist_dict_next_item signals the end by leaving val null; any key it handed out is freed
      // on that path too.
      for (;;) {
        char *key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        if (!val) {
          std::free(key);
          break;
        }
        // Children that convert to NULL (dates and other unsupported nodes) are dropped, so a
        // container may come back with fewer entries than the node had.
        CFPropertyListRef v = fromPlist(val, options);
        if (v) {
          // A missing key becomes the empty string.
          CFStringRef k = makeStringUTF8(key ? key : "");
          CFDictionarySetValue(d, k, v);
          CFRelease(k);
          CFRelease(v);
        }
        std::free(key);
      }
      std::free(it);
      // The dictionary is filled while mutable and only then marked immutable if the options ask
      // for it; array does the same below.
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
      // Strings become mutable objects only with MutableContainersAndLeaves.
      if (mutableLeaves) return static_cast<Object *>(new String(std::move(u), true));
      return makeString(std::move(u));
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      // Booleans map to the two shared constants instead of new objects.
      return b ? kCFBooleanTrue : kCFBooleanFalse;
    }
    case PLIST_UINT:
    case PLIST_UID: {
      uint64_t v = 0;
      if (plist_get_node_type(node) == PLIST_UID)
        plist_get_uid_val(node, &v);
      else
        plist_get_uint_val(node, &v);
      // UIDs and unsigned integers become SInt64; a value above INT64_MAX turns negative through
      // this cast.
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
      // p is null for empty data, which leaves bytes empty.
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
  // Returns a node the caller owns. If anything in a subtree fails, the partial container is freed
  // and NULL propagates, so one unsupported element fails the whole list.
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
    // Integers are written as unsigned, so SInt64 -1 becomes 18446744073709551615 in the output.
    return plist_new_uint(static_cast<uint64_t>(v));
  }
  if (t == kTypeData) {
    auto d = static_cast<CFDataRef>(cf);
    return plist_new_data(reinterpret_cast<const char *>(CFDataGetBytePtr(d)),
                          static_cast<uint64_t>(CFDataGetLength(d)));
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
      // forEach cannot stop early, so ok skips the remaining entries after the first failure.
      if (!ok) return;
      // Keys must be CFStrings, and null keys or values fail the dictionary.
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

// libplist reads binary lists and frees every list recursively, and so does the
// conversion above: a list nested deep enough would exhaust the stack. Lists are
// measured first, without recursion, and refused above this depth (as deep as the
// simulated audio system's JSON files may nest; no real Info.plist comes near).
constexpr size_t kMaxDepth = 512;
// A property-list file read from disk (an Info.plist) is refused above this size.
constexpr off_t kMaxFileSize = 16 << 20;

// XML: <dict> and <array> elements open a level, their end tags close one;
// comments, processing instructions, declarations and CDATA sections are skipped.
bool xmlWithinDepth(std::string_view text) {
  // A text scan, not a parse: nesting is counted from tag names alone. For example,
  // "<array><dict><dict/></dict></array>" reaches depth 2, because the self-closing dict adds
  // nothing.
  size_t depth = 0;
  // A name matches only when followed by a non-name character or the end of text, so "<dictionary"
  // and "<array2" do not count.
  auto opens = [&](size_t at, std::string_view name) {
    if (text.compare(at, name.size(), name) != 0) return false;
    const size_t after = at + name.size();
    return after >= text.size() || !(std::isalnum(static_cast<unsigned char>(text[after])) || text[after] == '_' ||
                                     text[after] == '-' || text[after] == '.' || text[after] == ':');
  };
  for (size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
    // skipTo leaves i on the terminator's last character, so the loop's next find starts just past
    // it. An unterminated section moves i to the end.
    auto skipTo = [&](std::string_view end) {
      const size_t e = text.find(end, i);
      i = e == std::string_view::npos ? text.size() : e + end.size() - 1;
    };
    if (text.compare(i, 4, "<!--") == 0) {
      skipTo("-->");
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      skipTo("]]>");
    } else if (text.compare(i, 2, "<?") == 0) {
      skipTo("?>");
    } else if (text.compare(i, 2, "<!") == 0) {
      skipTo(">");
    } else if (opens(i + 1, "dict") || opens(i + 1, "array")) {
      const size_t close = text.find('>', i);
      const bool empty = close != std::string_view::npos && close > i && text[close - 1] == '/';
      if (!empty && ++depth > kMaxDepth) return false;
    } else if ((opens(i + 1, "/dict") || opens(i + 1, "/array")) && depth > 0) {
      --depth;
    }
    // Ends the scan once an unterminated comment or section has moved i to the end.
    if (i >= text.size()) break;
  }
  return true;
}

// Binary: the objects a container refers to are followed through the offset
// table; each object is visited again only when reached at a greater depth,
// so shared objects cost little and a reference cycle runs into the limit. A
// list this walk cannot follow is refused too, though libplist might read it.
bool binaryWithinDepth(std::string_view b) {
  // Reads a big-endian unsigned integer of 1 to 8 bytes at 'at', failing instead of reading past
  // the buffer.
  auto be = [&](size_t at, size_t width, uint64_t &out) {
    if (width == 0 || width > 8 || at > b.size() || b.size() - at < width) return false;
    out = 0;
    for (size_t k = 0; k < width; ++k) out = out << 8 | static_cast<unsigned char>(b[at + k]);
    return true;
  };
  // The buffer must hold at least the 8-byte header and the 32-byte trailer at the end.
  if (b.size() < 8 + 32) return false;
  const size_t trailer = b.size() - 32;
  // In the trailer, byte 6 is the width of offset-table entries and byte 7 the width of object
  // references. Three big-endian 8-byte fields follow: object count, top object index and offset
  // table position.
  const size_t offsetSize = static_cast<unsigned char>(b[trailer + 6]);
  const size_t refSize = static_cast<unsigned char>(b[trailer + 7]);
  uint64_t count = 0, top = 0, table = 0;
  if (!be(trailer + 8, 8, count) || !be(trailer + 16, 8, top) || !be(trailer + 24, 8, table)) return false;
  // The offset table must fit before the trailer. For example, 10 objects with 2-byte offsets need
  // 20 bytes between table and trailer.
  if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 || top >= count || table > trailer ||
      count > (trailer - table) / offsetSize)
    return false;
  // Depth fits in uint16 because the deepest value stored is kMaxDepth + 1 (513); nothing deeper
  // is pushed past the check below.
  std::vector<uint16_t> reached(count, 0);  // the greatest depth each object was reached at, from 1
  // An explicit stack of (object index, depth) pairs replaces recursion; the top object starts at
  // depth 1.
  std::vector<std::pair<uint64_t, size_t>> work{{top, 1}};
  while (!work.empty()) {
    const auto [index, depth] = work.back();
    work.pop_back();
    if (reached[index] >= depth) continue;
    reached[index] = static_cast<uint16_t>(depth);
    uint64_t at = 0;
    // Each object must start before the offset table.
    if (!be(table + index * offsetSize, offsetSize, at) || at >= table) return false;
    const unsigned marker = static_cast<unsigned char>(b[at]);
    const unsigned kind = marker >> 4;
    if (kind != 0xA && kind != 0xB && kind != 0xC && kind != 0xD) continue;  // not a container
    // The check comes after marking, so leaves may sit at depth 513 while a container there is
    // refused. Thus 512 nested arrays pass and 513 fail.
    if (depth > kMaxDepth) return false;
    // The marker's low nibble is the item count unless it is 0xF. Then an integer object follows,
    // whose marker 0x1n gives a width of 2^n bytes: 0x11 means a 2-byte count.
    uint64_t items = marker & 0xF;
    size_t refs = at + 1;
    if (items == 0xF) {  // the count follows as an integer object
      if (refs >= b.size() || (static_cast<unsigned char>(b[refs]) >> 4) != 0x1) return false;
      const size_t width = size_t{1} << (static_cast<unsigned char>(b[refs]) & 0xF);
      if (!be(refs + 1, width, items)) return false;
      refs += 1 + width;
    }
    if (kind == 0xD) {
      if (items > UINT64_MAX / 2) return false;
      items *= 2;  // keys, then values
    }
    // All item references must lie before the offset table; that bound also covers each read in
    // the loop below.
    if (refs > table || items > (table - refs) / refSize) return false;
    for (uint64_t k = 0; k < items; ++k) {
      uint64_t child = 0;
      be(refs + k * refSize, refSize, child);
      if (child >= count) return false;
      // A cycle such as A→B→A keeps re-pushing objects at growing depths until the depth limit
      // refuses the list.
      if (reached[child] < depth + 1) work.emplace_back(child, depth + 1);
    }
  }
  return true;
}

// Empty input or input over 4 GiB is refused because libplist takes a uint32 length. The depth
// check runs before libplist reads anything. *format is written only on success, and the returned
// object follows the Create rule.
CFPropertyListRef parse(const char *bytes, size_t n, CFOptionFlags options, CFPropertyListFormat *format) {
  if (n == 0 || n > UINT32_MAX) return nullptr;
  const std::string_view text(bytes, n);
  const bool binary = text.substr(0, 8) == "bplist00";
  if (!(binary ? binaryWithinDepth(text) : xmlWithinDepth(text))) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes, static_cast<uint32_t>(n), &root);
  if (!root) return nullptr;
  if (format)
    *format = plist_is_binary(bytes, static_cast<uint32_t>(n)) ? kCFPropertyListBinaryFormat_v1_0
                                                               : kCFPropertyListXMLFormat_v1_0;
  CFPropertyListRef result = fromPlist(root, options);
  plist_free(root);
  return result;
}

}  // namespace

// Accepts only regular files of 1 byte to 16 MiB. Short reads keep what arrived, EINTR is retried,
// and any failure returns NULL. The result is always an immutable list.
CFPropertyListRef readPropertyListFile(const std::string &path) {
  // Opened without blocking and checked before reading: a FIFO would block the
  // open, a device would never end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::string bytes;
  // st_size is taken from the open descriptor; if the file shrinks while being read, bytes is cut
  // back to what was read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxFileSize) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    bytes.resize(done);
  }
  ::close(fd);
  return bytes.empty() ? nullptr : parse(bytes.data(), bytes.size(), kCFPropertyListImmutable, nullptr);
}

}  // namespace cf

using namespace cf;

extern "C" {

// *error is cleared first, and every parse failure reports the same code 3840.
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags options,
                                               CFPropertyListFormat *format, CFErrorRef *error) {
  if (error) *error = nullptr;
  CFPropertyListRef r = parse(reinterpret_cast<const char *>(CFDataGetBytePtr(data)),
                              static_cast<size_t>(CFDataGetLength(data)), options, format);
  if (!r && error)
    *error = makeError(CFSTR("NSCocoaErrorDomain"), 3840,
                       "The data couldn't be read because it isn't in the correct format.");
  return r;
}

// Only XML and binary formats are written, and the options are ignored. A NULL list or any
// non-property-list content gives the "invalid for format" error.
CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef propertyList, CFPropertyListFormat format,
                                   CFOptionFlags, CFErrorRef *error) {
  if (error) *error = nullptr;
  if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0) {
    if (error)
      *error = makeError(CFSTR("NSCocoaErrorDomain"), 3840,
                         "Property list format not supported by the stand-in (only XML and binary).");
    return nullptr;
  }
  plist_t node = propertyList ? toPlist(propertyList) : nullptr;
  if (!node) {
    if (error) *error = makeError(CFSTR("NSCocoaErrorDomain"), 3840, "Property list invalid for format.");
    return nullptr;
  }
  char *out = nullptr;
  uint32_t len = 0;
  if (format == kCFPropertyListXMLFormat_v1_0)
    plist_to_xml(node, &out, &len);
  else
    plist_to_bin(node, &out, &len);
  plist_free(node);
  CFDataRef d = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(out), static_cast<CFIndex>(len));
  std::free(out);
  return d;
}

}  // extern "C"
