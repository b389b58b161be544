// CoreFoundation stand-in: CFString. Contents are UTF-16; Unicode algorithms come from ICU.
#include "internal.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace cf {

// `mutable__` is fixed at construction; the ASCII cache is built now for immutable strings.
String::String(std::u16string s, bool mutable__) : chars(std::move(s)), isMutable(mutable__) {
  contentChanged();
}

// Mutable strings never keep the ASCII cache, so code that edits their `chars` needs no refresh.
// For immutable ones, `ascii` is filled only when every unit is below 0x80, e.g. "abc" yes, "café"
// no.
void String::contentChanged() {
  if (isMutable) return;
  hasAscii = std::all_of(chars.begin(), chars.end(), [](char16_t c) { return c < 0x80; });
  if (hasAscii) ascii.assign(chars.begin(), chars.end());
}

static String *runtimeString(CFStringRef s, const char *function) {
  return as<String>(s, kTypeString, function);  // checks type (constant strings pass too)
}

// Returns a view of the string's UTF-16 units. For byte-based constant strings the view points
// into `tmp`, so `tmp` must outlive the returned view.
std::u16string_view strView(CFStringRef s, std::u16string &tmp) {
  if (!s) fatal("NULL string argument");
  if (isConstString(s)) {
    auto *c = reinterpret_cast<const ConstString *>(s);
    // With this flags value the constant's data is already UTF-16 and is viewed in place.
    if (c->flags == 0x07D0)
      return std::u16string_view(static_cast<const char16_t *>(c->data), static_cast<size_t>(c->length));
    // Otherwise each byte is widened to one UTF-16 unit, so the length in bytes is also the length
    // in units.
    auto *p = static_cast<const unsigned char *>(c->data);
    tmp.assign(p, p + c->length);
    return tmp;
  }
  checkType(s, kTypeString, "CFString function");
  return static_cast<const String *>(obj(s))->chars;
}

// Owned copy, for callers that keep the contents past the lifetime of a temporary buffer.
std::u16string strCopy(CFStringRef s) {
  std::u16string tmp;
  return std::u16string(strView(s, tmp));
}

// Checks run from cheapest to strictest: null, constant string, wrong type, then immutable runtime
// string; each aborts naming `function`.
String *mutableString(CFMutableStringRef s, const char *function) {
  if (!s) fatal("%s: NULL string", function);
  if (isConstString(s)) fatal("%s: argument is a constant string, not a mutable one", function);
  String *str = runtimeString(s, function);
  if (!str->isMutable) fatal("%s: argument %p is an immutable string", function, static_cast<const void *>(s));
  return str;
}

// Xor-then-multiply over 64 bits, one step per UTF-16 unit, so equal unit sequences always hash
// equal; the result is truncated to CFHashCode.
CFHashCode hashChars(std::u16string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (char16_t c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return static_cast<CFHashCode>(h);
}

// Emits 1 to 4 bytes depending on the code point's range. Example: 0xE9 gives 0xC0|(0xE9>>6)=0xC3,
// then 0x80|(0xE9&0x3F)=0xA9.
static void appendUTF8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A valid surrogate pair becomes one 4-byte sequence (D83D DE00 gives U+1F600); an unpaired
// surrogate becomes U+FFFD, so the output is always valid UTF-8.
std::string toUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t c = s[i++];
    if (U16_IS_LEAD(c) && i < s.size() && U16_IS_TRAIL(s[i]))
      c = U16_GET_SUPPLEMENTARY(c, s[i++]);
    else if (U16_IS_SURROGATE(c))
      c = 0xFFFD;
    appendUTF8(out, c);
  }
  return out;
}

std::string toUTF8(CFStringRef s) {
  std::u16string tmp;
  return toUTF8(strView(s, tmp));
}

// Strict UTF-8 decoding; false on ill-formed input.
static bool decodeUTF8(const char *p, size_t n, std::u16string &out) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t need = 0;
  // ICU takes int32 lengths, so longer input is refused instead of truncated.
  if (n > INT32_MAX) return false;
  // Preflight with no buffer to learn the UTF-16 length; the expected result is a buffer-overflow
  // error, which is not treated as failure.
  u_strFromUTF8(nullptr, 0, &need, p, static_cast<int32_t>(n), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  out.resize(static_cast<size_t>(need));
  err = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar *>(out.data()), need, &need, p, static_cast<int32_t>(n), &err);
  // The buffer has exactly `need` units with no room for a terminator, so the not-terminated
  // warning counts as success.
  return U_SUCCESS(err) || err == U_STRING_NOT_TERMINATED_WARNING;
}

// Strict decoding first; on ill-formed input ICU substitutes U+FFFD for each bad sequence instead.
// On ICU failure the result is empty.
std::u16string fromUTF8(std::string_view s) {
  std::u16string out;
  if (decodeUTF8(s.data(), s.size(), out)) return out;
  UErrorCode err = U_ZERO_ERROR;
  int32_t need = 0;
  // Each UTF-8 byte or bad sequence yields at most one UTF-16 unit, so input length plus one is
  // always enough room.
  out.assign(s.size() + 1, u'\0');
  u_strFromUTF8WithSub(reinterpret_cast<UChar *>(out.data()), static_cast<int32_t>(out.size()), &need, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  out.resize(U_SUCCESS(err) ? static_cast<size_t>(need) : 0);
  return out;
}

CFStringRef makeString(std::u16string s) {
  return reinterpret_cast<CFStringRef>(static_cast<Object *>(new String(std::move(s))));
}

CFStringRef makeStringUTF8(std::string_view s) {
  return makeString(fromUTF8(s));
}

// ---- encodings ----

static const char *icuConverterName(CFStringEncoding enc) {
  switch (enc) {
    case kCFStringEncodingMacRoman:
      return "macintosh";
    case kCFStringEncodingWindowsLatin1:
      return "windows-1252";
    default:
      return nullptr;
  }
}

static bool isUTF16Encoding(CFStringEncoding e) {
  return e == kCFStringEncodingUTF16 || e == kCFStringEncodingUTF16BE || e == kCFStringEncodingUTF16LE;
}
static bool isUTF32Encoding(CFStringEncoding e) {
  return e == kCFStringEncodingUTF32 || e == kCFStringEncodingUTF32BE || e == kCFStringEncodingUTF32LE;
}

// Fills `out` from bytes in the given encoding; false on a negative count, null bytes with a
// nonzero count, an unsupported encoding or ill-formed data. `external` enables BOM handling for
// UTF-8.
static bool decodeBytes(const UInt8 *bytes, CFIndex numBytes, CFStringEncoding enc, bool external,
                        std::u16string &out) {
  if (numBytes < 0) return false;
  size_t n = static_cast<size_t>(numBytes);
  out.clear();
  if (n && !bytes) return false;
  switch (enc) {
    case kCFStringEncodingUTF8: {
      const char *p = reinterpret_cast<const char *>(bytes);
      // External UTF-8 drops a leading EF BB BF marker before decoding.
      if (external && n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        p += 3;
        n -= 3;
      }
      return decodeUTF8(p, n, out);
    }
    // Any byte of 0x80 or above makes ASCII input fail, unlike Latin-1 below, where each byte maps
    // to the same code point.
    case kCFStringEncodingASCII:
      for (size_t i = 0; i < n; i++) {
        if (bytes[i] >= 0x80) return false;
        out += static_cast<char16_t>(bytes[i]);
      }
      return true;
    case kCFStringEncodingISOLatin1:
      out.assign(bytes, bytes + n);
      return true;
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16BE:
    case kCFStringEncodingUTF16LE: {
      // An odd byte count cannot hold whole units. Unmarked UTF-16 is read little-endian unless a
      // BOM says otherwise; a recognised BOM is consumed, and the BE/LE variants keep any BOM as a
      // character.
      if (n % 2) return false;
      bool big = enc == kCFStringEncodingUTF16BE;
      size_t i = 0;
      if (enc == kCFStringEncodingUTF16 && n >= 2) {
        if (bytes[0] == 0xFE && bytes[1] == 0xFF)
          big = true, i = 2;
        else if (bytes[0] == 0xFF && bytes[1] == 0xFE)
          big = false, i = 2;
      }
      for (; i < n; i += 2)
        out += static_cast<char16_t>(big ? (bytes[i] << 8 | bytes[i + 1]) : (bytes[i + 1] << 8 | bytes[i]));
      return true;
    }
    case kCFStringEncodingUTF32:
    case kCFStringEncodingUTF32BE:
    case kCFStringEncodingUTF32LE: {
      if (n % 4) return false;
      bool big = enc == kCFStringEncodingUTF32BE;
      size_t i = 0;
      if (enc == kCFStringEncodingUTF32 && n >= 4) {
        if (!bytes[0] && !bytes[1] && bytes[2] == 0xFE && bytes[3] == 0xFF)
          big = true, i = 4;
        else if (bytes[0] == 0xFF && bytes[1] == 0xFE && !bytes[2] && !bytes[3])
          big = false, i = 4;
      }
      // Each 4-byte value must be a scalar value; e.g. 0x1F600 is stored as the pair D83D DE00,
      // while 0x110000 or 0xD800 fails the whole decode.
      for (; i < n; i += 4) {
        uint32_t c =
            big ? (uint32_t(bytes[i]) << 24 | uint32_t(bytes[i + 1]) << 16 | uint32_t(bytes[i + 2]) << 8 | bytes[i + 3])
                : (uint32_t(bytes[i + 3]) << 24 | uint32_t(bytes[i + 2]) << 16 | uint32_t(bytes[i + 1]) << 8 |
                   bytes[i]);
        if (c > 0x10FFFF || U_IS_SURROGATE(c)) return false;
        if (c >= 0x10000) {
          out += static_cast<char16_t>(U16_LEAD(c));
          out += static_cast<char16_t>(U16_TRAIL(c));
        } else {
          out += static_cast<char16_t>(c);
        }
      }
      return true;
    }
    default: {
      const char *name = icuConverterName(enc);
      if (!name) return false;
      UErrorCode err = U_ZERO_ERROR;
      // Named 8-bit encodings go through ICU with the stop callback, so an unmappable byte fails
      // the decode instead of being substituted.
      UConverter *cnv = ucnv_open(name, &err);
      if (U_FAILURE(err)) return false;
      ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
      // Two units per byte plus one leaves room for any output of these single-byte converters.
      out.resize(n * 2 + 1);
      int32_t len = ucnv_toUChars(cnv, reinterpret_cast<UChar *>(out.data()), static_cast<int32_t>(out.size()),
                                  reinterpret_cast<const char *>(bytes), static_cast<int32_t>(n), &err);
      ucnv_close(cnv);
      if (U_FAILURE(err)) return false;
      out.resize(static_cast<size_t>(len));
      return true;
    }
  }
}

// Encodes one code point; false when the encoding cannot represent it.
static bool encodeCodePoint(uint32_t c, CFStringEncoding enc, std::string &out, UConverter *cnv) {
  // Appends the bytes of `c` to `out`; `cnv` is used only for the ICU-backed encodings and may be
  // null for the rest.
  switch (enc) {
    case kCFStringEncodingUTF8:
      if (U_IS_SURROGATE(c)) return false;
      appendUTF8(out, c);
      return true;
    case kCFStringEncodingASCII:
      if (c >= 0x80) return false;
      out += static_cast<char>(c);
      return true;
    case kCFStringEncodingISOLatin1:
      if (c >= 0x100) return false;
      out += static_cast<char>(c);
      return true;
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16LE:
    case kCFStringEncodingUTF16BE: {
      bool big = enc == kCFStringEncodingUTF16BE;
      // Unmarked UTF-16 uses little-endian order, matching the little-endian BOM getBytes writes
      // for it.
      auto put = [&](uint16_t u) {
        out += static_cast<char>(big ? u >> 8 : u & 0xFF);
        out += static_cast<char>(big ? u & 0xFF : u >> 8);
      };
      if (c >= 0x10000) {
        put(static_cast<uint16_t>(U16_LEAD(c)));
        put(static_cast<uint16_t>(U16_TRAIL(c)));
      } else {
        put(static_cast<uint16_t>(c));
      }
      return true;
    }
    case kCFStringEncodingUTF32:
    case kCFStringEncodingUTF32LE:
    case kCFStringEncodingUTF32BE: {
      if (U_IS_SURROGATE(c)) return false;
      bool big = enc == kCFStringEncodingUTF32BE;
      // Writes four bytes, most significant first for BE, least significant first otherwise.
      for (int k = 0; k < 4; k++) out += static_cast<char>(c >> (big ? (24 - 8 * k) : (8 * k)));
      return true;
    }
    default: {
      // Converts one code point at a time with the stop callback, so an unmappable character
      // returns false and getBytes can apply its loss byte.
      if (!cnv || U_IS_SURROGATE(c)) return false;
      UChar src[2];
      int32_t sl = 0;
      U16_APPEND_UNSAFE(src, sl, c);
      char dst[8];
      UErrorCode err = U_ZERO_ERROR;
      int32_t dl = ucnv_fromUChars(cnv, dst, sizeof dst, src, sl, &err);
      if (U_FAILURE(err) || dl <= 0) return false;
      out.append(dst, static_cast<size_t>(dl));
      return true;
    }
  }
}

// The engine of CFStringGetBytes. Returns the number of UTF-16 units converted.
static CFIndex getBytes(std::u16string_view s, CFStringEncoding enc, UInt8 lossByte, bool external, UInt8 *buffer,
                        CFIndex maxBufLen, CFIndex *usedBufLen) {
  // The converter is opened once per call and shared by every encodeCodePoint call below.
  UConverter *cnv = nullptr;
  if (const char *name = icuConverterName(enc)) {
    UErrorCode err = U_ZERO_ERROR;
    cnv = ucnv_open(name, &err);
    if (U_FAILURE(err))
      cnv = nullptr;
    else
      ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  }
  size_t used = 0;
  // Without a buffer nothing is written and the limit is effectively unbounded, so a call with a
  // null buffer only measures the output size.
  size_t limit = buffer ? static_cast<size_t>(std::max<CFIndex>(maxBufLen, 0)) : SIZE_MAX;
  std::string piece;
  // Only external unmarked UTF-16/UTF-32 get a BOM, e.g. "A" in external UTF-16 yields FF FE 41
  // 00.
  if (external && (enc == kCFStringEncodingUTF16 || enc == kCFStringEncodingUTF32)) {
    encodeCodePoint(0xFEFF, enc, piece, cnv);
    if (piece.size() <= limit) {
      if (buffer) std::memcpy(buffer, piece.data(), piece.size());
      used = piece.size();
    }
  }
  size_t i = 0;
  while (i < s.size()) {
    uint32_t c = s[i];
    size_t units = 1;
    if (U16_IS_LEAD(c) && i + 1 < s.size() && U16_IS_TRAIL(s[i + 1])) {
      c = U16_GET_SUPPLEMENTARY(c, s[i + 1]);
      units = 2;
    }
    piece.clear();
    // Unencodable code points stop conversion when lossByte is 0; otherwise each is replaced by
    // one loss byte.
    if (!encodeCodePoint(c, enc, piece, cnv)) {
      if (!lossByte) break;
      piece.assign(1, static_cast<char>(lossByte));
    }
    // A piece is written whole or not at all, so a multi-byte character never straddles the buffer
    // end.
    if (used + piece.size() > limit) break;
    if (buffer) std::memcpy(buffer + used, piece.data(), piece.size());
    used += piece.size();
    i += units;
  }
  if (cnv) ucnv_close(cnv);
  if (usedBufLen) *usedBufLen = static_cast<CFIndex>(used);
  // Returns the UTF-16 units consumed; a value below the input length tells the caller conversion
  // stopped early.
  return static_cast<CFIndex>(i);
}

// ---- comparison and search machinery ----

static const UNormalizer2 *nfd() {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2 *n = unorm2_getNFDInstance(&err);
  if (U_FAILURE(err)) fatal("ICU: cannot load NFD data");
  return n;
}

// Tries a buffer of three units per input unit plus slack, and on overflow retries once at the
// length ICU reported. On failure the input is returned unchanged.
static std::u16string normalize(std::u16string_view s, const UNormalizer2 *n) {
  if (s.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  std::u16string out(s.size() * 3 + 8, u'\0');
  int32_t len = unorm2_normalize(n, reinterpret_cast<const UChar *>(s.data()), static_cast<int32_t>(s.size()),
                                 reinterpret_cast<UChar *>(out.data()), static_cast<int32_t>(out.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(len));
    err = U_ZERO_ERROR;
    len = unorm2_normalize(n, reinterpret_cast<const UChar *>(s.data()), static_cast<int32_t>(s.size()),
                           reinterpret_cast<UChar *>(out.data()), static_cast<int32_t>(out.size()), &err);
  }
  if (U_FAILURE(err)) return std::u16string(s);
  out.resize(static_cast<size_t>(len));
  return out;
}

// One pass with a generous buffer; if ICU fails, the input is returned unchanged.
static std::u16string foldCase(std::u16string_view s) {
  if (s.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  std::u16string out(s.size() * 3 + 8, u'\0');
  int32_t len = u_strFoldCase(reinterpret_cast<UChar *>(out.data()), static_cast<int32_t>(out.size()),
                              reinterpret_cast<const UChar *>(s.data()), static_cast<int32_t>(s.size()),
                              U_FOLD_CASE_DEFAULT, &err);
  if (U_FAILURE(err)) return std::u16string(s);
  out.resize(static_cast<size_t>(len));
  return out;
}

// Drops code points of category Mn; after NFD, "é" becomes "e" plus a combining mark, so this
// turns it into "e".
static std::u16string stripMarks(std::u16string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    UChar32 c;
    size_t start = i;
    U16_NEXT(s.data(), i, s.size(), c);
    if (u_charType(c) != U_NON_SPACING_MARK) out.append(s.substr(start, i - start));
  }
  return out;
}

// Order matters: folding first, then NFD splits precomposed letters, and only then can marks be
// stripped. Nonliteral alone just normalizes, so precomposed and decomposed forms compare equal.
static std::u16string transform(std::u16string_view s, CFOptionFlags flags) {
  std::u16string t(s);
  if (flags & kCFCompareCaseInsensitive) t = foldCase(t);
  if (flags & (kCFCompareNonliteral | kCFCompareDiacriticInsensitive)) t = normalize(t, nfd());
  if (flags & kCFCompareDiacriticInsensitive) t = stripMarks(t);
  return t;
}

static bool isDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

// Compares UTF-16 units; with `numerically`, digit runs compare as numbers.
static CFComparisonResult compareUnits(std::u16string_view a, std::u16string_view b, bool numerically) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Digit runs are compared by length once leading zeros are skipped (keeping at least one
    // digit), then unit by unit. Example: "file9" vs "file10" compares runs "9" and "10", lengths
    // 1 < 2, so less than; "007" vs "7" compare equal.
    if (numerically && isDigit(a[i]) && isDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && isDigit(a[ie])) ie++;
      while (je < b.size() && isDigit(b[je])) je++;
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == u'0') is++;
      while (js + 1 < je && b[js] == u'0') js++;
      if (ie - is != je - js) return (ie - is) < (je - js) ? kCFCompareLessThan : kCFCompareGreaterThan;
      for (; is < ie; is++, js++)
        if (a[is] != b[js]) return a[is] < b[js] ? kCFCompareLessThan : kCFCompareGreaterThan;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j] ? kCFCompareLessThan : kCFCompareGreaterThan;
    i++;
    j++;
  }
  // When one string is a prefix of the other, the shorter one sorts first.
  if (i < a.size()) return kCFCompareGreaterThan;
  if (j < b.size()) return kCFCompareLessThan;
  return kCFCompareEqualTo;
}

// Searches `needle` in `hay` under `flags`; matches start and end on boundaries of the
// original text (code points, or canonical segments for non-literal searches).
static bool findIn(std::u16string_view hay, std::u16string_view needle, CFOptionFlags flags, size_t &outStart,
                   size_t &outEnd) {
  // An empty needle or haystack never matches.
  if (needle.empty() || hay.empty()) return false;
  const bool backwards = flags & kCFCompareBackwards;
  const bool anchored = flags & kCFCompareAnchored;
  const CFOptionFlags tflags =
      flags & (kCFCompareCaseInsensitive | kCFCompareNonliteral | kCFCompareDiacriticInsensitive);
  // With no transforming flags, matches are exact unit sequences and positions need no mapping.
  if (!tflags) {
    if (needle.size() > hay.size()) return false;
    size_t pos;
    if (anchored) {
      pos = backwards ? hay.size() - needle.size() : 0;
      if (hay.substr(pos, needle.size()) != needle) return false;
    } else {
      pos = backwards ? hay.rfind(needle) : hay.find(needle);
      if (pos == std::u16string_view::npos) return false;
    }
    outStart = pos;
    outEnd = pos + needle.size();
    return true;
  }
  const bool canonical = tflags & (kCFCompareNonliteral | kCFCompareDiacriticInsensitive);
  const UNormalizer2 *n = canonical ? nfd() : nullptr;
  // Segment the haystack.
  std::vector<size_t> segStart;  // original start of each segment, plus hay.size()
  // Each code point starts its own segment unless the search is canonical, in which case a new
  // segment starts only where NFD has a boundary, so a base letter and its combining marks stay
  // together.
  for (size_t i = 0; i < hay.size();) {
    UChar32 c;
    size_t at = i;
    U16_NEXT(hay.data(), i, hay.size(), c);
    if (!canonical || at == 0 || unorm2_hasBoundaryBefore(n, c)) segStart.push_back(at);
  }
  segStart.push_back(hay.size());
  // `t` is the transformed haystack built segment by segment, with `tStart` recording where each
  // segment's output begins, so matches in `t` can be mapped back.
  std::u16string t;
  std::vector<size_t> tStart;
  for (size_t k = 0; k + 1 < segStart.size(); k++) {
    tStart.push_back(t.size());
    t += transform(hay.substr(segStart[k], segStart[k + 1] - segStart[k]), tflags);
  }
  // t position -> index of the (earliest) segment starting there, or -1.
  std::vector<long> segAt(t.size() + 1, -1);
  // Walking backwards lets the earliest segment win when several start at one position, as happens
  // when a segment transforms to nothing.
  for (size_t k = tStart.size(); k-- > 0;) segAt[tStart[k]] = static_cast<long>(k);
  // The end of `t` maps to the end sentinel unless a segment already starts there.
  if (segAt[t.size()] < 0) segAt[t.size()] = static_cast<long>(segStart.size() - 1);
  std::u16string nd = transform(needle, tflags);
  if (nd.empty() || nd.size() > t.size()) return false;
  // A match counts only if it starts and ends on segment starts. Example: case-insensitive "SS" in
  // "Straße" folds to "ss" in "strasse" at position 4; positions 4 and 6 are segment starts for
  // "ß" and "e", so the result is {4, 1}, while "s" can never match half of "ß".
  auto accept = [&](size_t p) {
    return segAt[p] >= 0 && segAt[p + nd.size()] >= 0 && std::u16string_view(t).substr(p, nd.size()) == nd;
  };
  auto finish = [&](size_t p) {
    outStart = segStart[static_cast<size_t>(segAt[p])];
    outEnd = segStart[static_cast<size_t>(segAt[p + nd.size()])];
    return true;
  };
  if (anchored) {
    // Anchored searches test just one position: the start of `t`, or its end when backwards.
    size_t p = backwards ? t.size() - nd.size() : 0;
    return accept(p) ? finish(p) : false;
  }
  if (backwards) {
    // Backward search starts at the last position where the needle still fits.
    for (size_t p = t.size() - nd.size() + 1; p-- > 0;)
      if (accept(p)) return finish(p);
  } else {
    for (size_t p = 0; p + nd.size() <= t.size(); p++)
      if (accept(p)) return finish(p);
  }
  return false;
}

// Aborts unless the range lies fully inside `s`; an empty range at the end is allowed.
static std::u16string_view subview(std::u16string_view s, CFRange r, const char *function) {
  if (r.location < 0 || r.length < 0 || static_cast<size_t>(r.location + r.length) > s.size())
    fatal("%s: range {%ld, %ld} out of bounds for length %zu", function, static_cast<long>(r.location),
          static_cast<long>(r.length), s.size());
  return s.substr(static_cast<size_t>(r.location), static_cast<size_t>(r.length));
}

enum class CaseOp { Lower, Upper, Title };

// Same buffer-then-retry pattern as normalize; an empty locale id is passed to every ICU case
// mapper, and on failure the input is returned unchanged.
static std::u16string mapCase(std::u16string_view s, CaseOp op) {
  if (s.empty()) return {};
  std::u16string out(s.size() * 3 + 8, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  auto run = [&]() {
    auto *d = reinterpret_cast<UChar *>(out.data());
    auto *src = reinterpret_cast<const UChar *>(s.data());
    auto cap = static_cast<int32_t>(out.size());
    auto sl = static_cast<int32_t>(s.size());
    switch (op) {
      case CaseOp::Lower:
        len = u_strToLower(d, cap, src, sl, "", &err);
        break;
      case CaseOp::Upper:
        len = u_strToUpper(d, cap, src, sl, "", &err);
        break;
      case CaseOp::Title:
        len = u_strToTitle(d, cap, src, sl, nullptr, "", &err);
        break;
    }
  };
  run();
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(len));
    err = U_ZERO_ERROR;
    run();
  }
  if (U_FAILURE(err)) return std::u16string(s);
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace cf

using namespace cf;

extern "C" {

CFTypeID CFStringGetTypeID(void) {
  return kTypeString;
}

// Fallback for compilers without the CFSTR builtin: interned, immortal strings.
CFStringRef __CFStringMakeConstantString(const char *cStr) {
  // Both are allocated once and never freed, so they stay usable while other static objects are
  // being destroyed.
  static std::mutex *mu = new std::mutex;
  static auto *table = new std::unordered_map<std::string, String *>;
  std::lock_guard<std::mutex> lock(*mu);
  // Interning by the exact C string: the same text always returns the same object.
  auto it = table->find(cStr);
  if (it != table->end()) return reinterpret_cast<CFStringRef>(static_cast<Object *>(it->second));
  auto *s = new String(fromUTF8(cStr));
  // Immortal, so CFRetain and CFRelease leave it alone and the table's pointer stays valid.
  s->immortal = true;
  table->emplace(cStr, s);
  return reinterpret_cast<CFStringRef>(static_cast<Object *>(s));
}

// Returns null when decoding fails; the allocator is ignored.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8 *bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation) {
  std::u16string s;
  if (!decodeBytes(bytes, numBytes, encoding, isExternalRepresentation, s)) return nullptr;
  return makeString(std::move(s));
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr, CFStringEncoding encoding) {
  if (!cStr) return nullptr;
  return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8 *>(cStr), static_cast<CFIndex>(std::strlen(cStr)),
                                 encoding, false);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar *chars, CFIndex numChars) {
  // A negative count, or a nonzero count with null characters, returns null.
  if (numChars < 0 || (numChars && !chars)) return nullptr;
  return makeString(std::u16string(reinterpret_cast<const char16_t *>(chars), static_cast<size_t>(numChars)));
}

// The capacity hint is ignored.
CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef theString) {
  return reinterpret_cast<CFMutableStringRef>(static_cast<Object *>(new String(strCopy(theString), true)));
}

CFIndex CFStringGetLength(CFStringRef theString) {
  // Constant strings report their stored length directly, which is also their length in units.
  if (theString && isConstString(theString)) return reinterpret_cast<const ConstString *>(theString)->length;
  return static_cast<CFIndex>(runtimeString(theString, "CFStringGetLength")->chars.size());
}

CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8 *buffer, CFIndex maxBufLen, CFIndex *usedBufLen) {
  std::u16string tmp;
  std::u16string_view v = subview(strView(theString, tmp), range, "CFStringGetBytes");
  return getBytes(v, encoding, lossByte, isExternalRepresentation, buffer, maxBufLen, usedBufLen);
}

Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  // The last byte of the buffer is reserved for the terminator.
  if (!buffer || bufferSize <= 0) return false;
  std::u16string tmp;
  std::u16string_view v = strView(theString, tmp);
  CFIndex used = 0;
  CFIndex n = getBytes(v, encoding, 0, false, reinterpret_cast<UInt8 *>(buffer), bufferSize - 1, &used);
  // Any unconverted unit, whether unencodable or out of room, leaves an empty string and returns
  // false.
  if (static_cast<size_t>(n) != v.size()) {
    buffer[0] = '\0';
    return false;
  }
  buffer[used] = '\0';
  return true;
}

// Bytes per UTF-16 unit: 3 for UTF-8, 2 for UTF-16, 4 for UTF-32, else 1; e.g. length 10 in UTF-8
// gives 30. kCFNotFound is returned if the product would overflow.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  CFIndex per = 1;
  if (encoding == kCFStringEncodingUTF8)
    per = 3;
  else if (isUTF16Encoding(encoding))
    per = 2;
  else if (isUTF32Encoding(encoding))
    per = 4;
  if (length > LONG_MAX / per) return kCFNotFound;
  return length * per;
}

CFComparisonResult CFStringCompare(CFStringRef s1, CFStringRef s2, CFStringCompareFlags flags) {
  std::u16string t1, t2;
  std::u16string_view a = strView(s1, t1), b = strView(s2, t2);
  // Without transforming flags, raw UTF-16 units are compared directly.
  if (!(flags & (kCFCompareCaseInsensitive | kCFCompareNonliteral | kCFCompareDiacriticInsensitive)))
    return compareUnits(a, b, flags & kCFCompareNumerically);
  std::u16string ta = transform(a, flags), tb = transform(b, flags);
  return compareUnits(ta, tb, flags & kCFCompareNumerically);
}

CFRange CFStringFind(CFStringRef theString, CFStringRef stringToFind, CFStringCompareFlags flags) {
  std::u16string t1, t2;
  size_t s = 0, e = 0;
  // Returns {kCFNotFound, 0} when there is no match; otherwise a range in the original string's
  // units.
  if (!findIn(strView(theString, t1), strView(stringToFind, t2), flags, s, e)) return CFRangeMake(kCFNotFound, 0);
  return CFRangeMake(static_cast<CFIndex>(s), static_cast<CFIndex>(e - s));
}

void CFStringLowercase(CFMutableStringRef theString, CFLocaleRef) {
  // The locale is ignored; mutable strings keep no ASCII cache, so replacing `chars` needs nothing
  // else.
  String *s = mutableString(theString, "CFStringLowercase");
  s->chars = mapCase(s->chars, CaseOp::Lower);
}

}  // extern "C"

// The Copy rule for strings: constant and immutable strings are returned retained,
// mutable ones copied.
CFStringRef cf::copyString(CFStringRef theString) {
  // Aborts on null; constant strings need no retain since they are never freed.
  if (!theString) fatal("copy of a NULL string");
  if (isConstString(theString)) return theString;
  String *s = runtimeString(theString, "CFCopyDescription");
  // An immutable string cannot change, so a retained reference serves as the copy.
  if (!s->isMutable) return static_cast<CFStringRef>(CFRetain(theString));
  // A mutable string is snapshotted into a new immutable string.
  return makeString(s->chars);
}
