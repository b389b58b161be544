// Fuzz target: kq-audio's handling of outside text. The first byte picks one of
//   - jsonEscape: the escaped text, between quotes, is a JSON string that
//     decodes back to exactly the input bytes;
//   - the operands: the rate's verdict and value against a reference reading
//     of the C library's floating-point syntax; capture's channel and frame
//     operands against references of their decimal rules;
//   - device lookup: findDevice over a scripted audio system of fuzzed devices
//     (UIDs, names, input channels, unreadable properties) against a reference
//     built from ICU's canonical decomposition and default lower-casing.
#include "capture/capture.h"
#include "devices.h"
#include "operands.h"
#include "output.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Prints which check broke and its detail, then aborts, so the fuzzer records the input as a crash
// and the message says why.
[[noreturn]] void Fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "\n==== invariant broken: %s\n     %s\n", what, detail.c_str());
  std::abort();
}

// Renders each byte as two lowercase hex digits, high nibble first, and a space, so unprintable
// and non-UTF-8 input shows in failure text; for example "A\n" becomes "41 0a ".
std::string Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
    text += ' ';
  }
  return text;
}

// ---- jsonEscape -------------------------------------------------------------------

// Decodes the inside of a JSON string; nullopt when it is not one. \u escapes
// are taken only below U+0080, the only ones an escape of raw bytes needs.
std::optional<std::string> DecodeJsonString(const std::string &inside) {
  std::string out;
  for (size_t i = 0; i < inside.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(inside[i]);
    // JSON forbids a raw quote or a raw control character below 0x20 inside a string, so either
    // one means the escaped text is not a valid string body.
    if (c == '"' || c < 0x20) return std::nullopt;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    // A backslash that ends the text has no escape letter after it.
    if (++i >= inside.size()) return std::nullopt;
    switch (inside[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // The four hex digits sit at i+1 through i+4, so i+4 must still be inside the text; with
        // 'u' at index 1 of a 6-character body, i+4 is 5, which fits.
        if (i + 4 >= inside.size()) return std::nullopt;
        unsigned value = 0;
        for (int k = 1; k <= 4; ++k) {
          const char h = inside[i + k];
          value <<= 4;
          if (h >= '0' && h <= '9')
            value |= static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f')
            value |= static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F')
            value |= static_cast<unsigned>(h - 'A' + 10);
          else
            return std::nullopt;
        }
        if (value >= 0x80) return std::nullopt;
        out += static_cast<char>(value);
        // Steps over the four digits; the loop's own increment then moves past the last one.
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Runs a preflight conversion with no output room. Valid non-empty UTF-8 only reports that the
// buffer is too small or unterminated, while invalid bytes report a real error. Empty text counts
// as valid when the call succeeds.
bool ValidUtf8(const std::string &text) {
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &error);
  return error == U_BUFFER_OVERFLOW_ERROR || error == U_STRING_NOT_TERMINATED_WARNING ||
         (U_SUCCESS(error) && text.empty());
}

void EscapeCase(const std::string &input) {
  // Every input, including invalid UTF-8, must round-trip through the escape and the local
  // decoder. Only valid UTF-8 goes on to the JSON library checks.
  const std::string escaped = jsonEscape(input);
  const std::optional<std::string> decoded = DecodeJsonString(escaped);
  if (!decoded || *decoded != input) {
    Fail("jsonEscape does not decode back", "input " + Hex(input) + "\n     escaped " + Hex(escaped));
  }
  if (ValidUtf8(input)) {
    // A JSON reader sees one string, equal to the input.
    const nlohmann::json parsed = nlohmann::json::parse("\"" + escaped + "\"", nullptr, false);
    if (parsed.is_discarded() || !parsed.is_string() || parsed.get<std::string>() != input) {
      Fail("jsonEscape output is not a JSON string of the input", "input " + Hex(input));
    }
    // Inside an answer object too.
    JsonObject object;
    addText(object, "name", input);
    const nlohmann::json answer = nlohmann::json::parse(finish(object), nullptr, false);
    // value() returns the given default when the "name" key is missing, so a missing key fails
    // unless the input equals that default.
    if (answer.is_discarded() || answer.value("name", std::string("\x01")) != input) {
      Fail("an answer with the text is not JSON", "input " + Hex(input));
    }
  }
}

// ---- Operands -------------------------------------------------------------------

bool IsDigit(char c, bool hex) {
  // When hex is false, only 0 to 9 count; hex adds a to f in either case.
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// Matches case-insensitively for ASCII only, by folding the text's letters to lowercase, so `word`
// must be written in lowercase.
bool MatchesWord(const std::string &text, size_t at, const char *word) {
  const size_t length = std::strlen(word);
  // The callers only pass positions up to the text's end, so size minus at is the count of
  // characters left; "in" tested against "inf" fails here before any indexing.
  if (text.size() - at < length) return false;
  for (size_t k = 0; k < length; ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// isNumber gives the verdict; outOfRange marks text that from_chars matched but could not
// represent, and the operand check then accepts a range of values for it.
struct ReferenceNumber {
  bool isNumber = false;
  bool outOfRange = false;
  double value = 0.0;
};

// The floating-point syntax of the C library's strtod, over the whole text: an
// optional sign, then a decimal or 0x-hexadecimal significand with optional
// exponent, or INF, INFINITY, NAN, NAN(chars); letters in any case.
ReferenceNumber ReferenceRate(const std::string &text) {
  ReferenceNumber result;
  size_t at = 0;
  bool negative = false;
  // The sign is removed here and applied after parsing, because from_chars does not accept a
  // leading '+'.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // "infinity" is tried before "inf" because "inf" is its prefix. Each form must end the text
  // exactly.
  if (MatchesWord(text, at, "infinity") && at + 8 == text.size()) {
    result = {true, false, HUGE_VAL};
  } else if (MatchesWord(text, at, "inf") && at + 3 == text.size()) {
    result = {true, false, HUGE_VAL};
  } else if (MatchesWord(text, at, "nan")) {
    size_t end = at + 3;
    // A parenthesised tail counts only when it closes. Otherwise end stays just after "nan", so
    // "nan(x" is not a number.
    if (end < text.size() && text[end] == '(') {
      size_t close = end + 1;
      while (close < text.size() && (std::isalnum(static_cast<unsigned char>(text[close])) || text[close] == '_'))
        ++close;
      if (close < text.size() && text[close] == ')') end = close + 1;
    }
    if (end == text.size()) result = {true, false, std::nan("")};
  } else {
    // The hex form needs "0x" followed by a hex digit, or by "." and a hex digit. Without that,
    // "0x" is read as a decimal 0 followed by a stray 'x', which the whole-text check later
    // refuses.
    const bool hex =
        text.size() - at > 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
        (IsDigit(text[at + 2], true) || (text[at + 2] == '.' && text.size() - at > 3 && IsDigit(text[at + 3], true)));
    // Parsing starts after the "0x" prefix, because chars_format::hex does not accept it.
    size_t p = hex ? at + 2 : at;
    const size_t start = p;
    size_t digits = 0;
    while (p < text.size() && IsDigit(text[p], hex)) ++p, ++digits;
    if (p < text.size() && text[p] == '.') {
      ++p;
      while (p < text.size() && IsDigit(text[p], hex)) ++p, ++digits;
    }
    // Text with no significand digits, such as "." or "e5", is not a number.
    if (digits == 0) return result;
    // mark - 32 is the uppercase of the same letter, so both 'e'/'E' and 'p'/'P' are accepted.
    const char mark = hex ? 'p' : 'e';
    if (p < text.size() && (text[p] == mark || text[p] == mark - 32)) {
      size_t q = p + 1;
      if (q < text.size() && (text[q] == '+' || text[q] == '-')) ++q;
      const size_t exponentStart = q;
      while (q < text.size() && IsDigit(text[q], false)) ++q;
      if (q > exponentStart) p = q;  // otherwise the exponent mark is not part of the number
    }
    // Any character left after the number, such as trailing spaces, refuses the whole text.
    if (p != text.size()) return result;
    double value = 0.0;
    const auto parsed = std::from_chars(text.data() + start, text.data() + p, value,
                                        hex ? std::chars_format::hex : std::chars_format::general);
    // from_chars must consume exactly the scanned span. A span it reports as out of range is still
    // taken as a number, with the flag set.
    if (parsed.ptr != text.data() + p && parsed.ec != std::errc::result_out_of_range) return result;
    result.isNumber = true;
    result.outOfRange = parsed.ec == std::errc::result_out_of_range;
    result.value = value;
  }
  // The sign applies to every form, NaN included. NaN results are compared only by being NaN, so
  // the NaN's sign is never checked.
  if (result.isNumber && negative) result.value = -result.value;
  return result;
}

// A decimal as capture's operands take it: an optional "+" or "-", then one or
// more ASCII digits and nothing else. The magnitude saturates above 2^64, which
// is beyond every range asked for.
struct ReferenceDecimal {
  bool isNumber = false;
  bool negative = false;
  unsigned __int128 magnitude = 0;
};

ReferenceDecimal ReferenceDecimalText(const std::string &text) {
  ReferenceDecimal result;
  size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) result.negative = text[at++] == '-';
  if (at == text.size()) return result;
  // Clamping at 2^70 keeps each step of magnitude*10+digit far below 2^128, while staying above
  // every limit the operands compare against.
  const unsigned __int128 ceiling = static_cast<unsigned __int128>(1) << 70;
  for (; at < text.size(); ++at) {
    // One non-digit, including a second sign, makes the whole text a non-number.
    if (text[at] < '0' || text[at] > '9') return result;
    result.magnitude = result.magnitude * 10 + static_cast<unsigned>(text[at] - '0');
    if (result.magnitude > ceiling) result.magnitude = ceiling;
  }
  result.isNumber = true;
  return result;
}

// The channel operand: a signed 64-bit value, 16 when the text is none; then
// raised to at least 1.
std::int64_t ReferenceChannels(const std::string &text) {
  const ReferenceDecimal d = ReferenceDecimalText(text);
  __int128 value = 16;
  if (d.isNumber) {
    const __int128 signedValue = d.negative ? -static_cast<__int128>(d.magnitude) : static_cast<__int128>(d.magnitude);
    // A number outside the signed 64-bit range falls back to 16, the same as a non-number.
    // Examples: "-5" becomes -5 and is then raised to 1, "abc" gives 16, and twenty nines give 16.
    if (signedValue >= INT64_MIN && signedValue <= INT64_MAX) value = signedValue;
  }
  return value < 1 ? 1 : static_cast<std::int64_t>(value);
}

// The frame operand: an unsigned 32-bit value, "-" only for zero; 64 otherwise.
std::uint32_t ReferenceFrames(const std::string &text) {
  const ReferenceDecimal d = ReferenceDecimalText(text);
  // Examples: "-0" gives 0, "-3" gives 64, "4294967296" is above UINT32_MAX and gives 64, and ""
  // gives 64.
  if (!d.isNumber || d.magnitude > UINT32_MAX || (d.negative && d.magnitude != 0)) return 64;
  return static_cast<std::uint32_t>(d.magnitude);
}

void CaptureOperandCase(const std::string &text) {
  // The tool's result must equal the reference exactly. The reference is computed again only to
  // build the failure message.
  const std::int64_t channels = captureChannelsOperand(text);
  if (channels != ReferenceChannels(text)) {
    Fail("capture channel operand", "tool " + std::to_string(channels) + ", reference " +
                                        std::to_string(ReferenceChannels(text)) + " for text " + Hex(text));
  }
  const std::uint32_t frames = captureFramesOperand(text);
  if (frames != ReferenceFrames(text)) {
    Fail("capture frame operand", "tool " + std::to_string(frames) + ", reference " +
                                      std::to_string(ReferenceFrames(text)) + " for text " + Hex(text));
  }
  // A missing operand must also fall back to 64, separately from an empty string.
  if (captureFramesOperand(std::nullopt) != 64) Fail("absent capture frame operand", "not 64");
}

void OperandCase(const std::string &text) {
  CaptureOperandCase(text);
  const std::optional<Float64> tool = rateOperand(text);
  const ReferenceNumber reference = ReferenceRate(text);
  // The tool and the reference must first agree on whether the text is a number at all.
  if (tool.has_value() != reference.isNumber) {
    Fail(tool ? "rate operand read as a number" : "rate operand refused", "text " + Hex(text));
  }
  if (!tool) return;
  if (reference.outOfRange) {
    // For out-of-range text, only the kind of result is checked. It must be infinite for overflow,
    // or have a magnitude at most DBL_MIN (zero or a subnormal) for underflow.
    if (!(std::isinf(*tool) || std::fabs(*tool) <= DBL_MIN)) Fail("out-of-range rate", "text " + Hex(text));
    return;
  }
  // Apart from NaN, the values must be equal and have the same sign bit, so 0.0 against -0.0
  // counts as a disagreement even though == holds.
  if (std::isnan(reference.value) ? !std::isnan(*tool)
                                  : *tool != reference.value || std::signbit(*tool) != std::signbit(reference.value)) {
    char detail[160];
    // %a prints both doubles exactly in hex, so a difference in the last bit shows in the message.
    std::snprintf(detail, sizeof(detail), "tool %a, reference %a", *tool, reference.value);
    Fail("rate operand value", std::string(detail) + " for text " + Hex(text));
  }
}

// ---- Device lookup ------------------------------------------------------------------

// Characters where case and canonical equivalence are interesting.
const char16_t *const kAlphabet[] = {
    u"a",
    u"A",
    u"e",
    u"E",
    u"i",
    u"I",
    u"z",
    u" ",
    u"-",
    u".",
    u"1",
    u"\u00E9",
    u"\u00C9",
    u"e\u0301",
    u"E\u0301",
    u"\u0301",
    u"\u0323",
    u"\u0307",
    u"\u0345",
    u"\u00C5",
    u"\u212B",
    u"A\u030A",
    u"\u00DF",
    u"\u1E9E",
    u"\u0130",
    u"\u0131",
    u"\u03A3",
    u"\u03C3",
    u"\u03C2",
    u"\u1F80",
    u"\uFB01",
    u"\u2126",
    u"\u03A9",
    u"\u0041\u0323\u0307",
    u"\u1E0C\u0307",
    u"\u00F1",
    u"n\u0303",
    u"\u4E2D",
    u"\U0001F3A7",
    u"\"",
    u"\\",
    u"\u0000",
};

std::u16string FuzzedText(FuzzedDataProvider &in) {
  std::u16string text;
  // Builds 0 to 12 pieces. About one piece in eight is a raw basic-plane unit, and the rest come
  // from kAlphabet.
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 12);
  for (size_t k = 0; k < count; ++k) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
      // Any code point of the basic plane except lone surrogates.
      char16_t unit = in.ConsumeIntegral<char16_t>();
      // A lone surrogate would make the text ill-formed UTF-16, which then fails to convert to
      // UTF-8, so it becomes '?'.
      if (U16_IS_SURROGATE(unit)) unit = u'?';
      text += unit;
    } else {
      text += in.PickValueInArray(kAlphabet);
    }
  }
  return text;
}

std::u16string Normalized(const std::u16string &text, bool composed) {
  UErrorCode error = U_ZERO_ERROR;
  // composed selects NFC; otherwise NFD is used. ICU owns both instances, so nothing is freed.
  const UNormalizer2 *form = composed ? unorm2_getNFCInstance(&error) : unorm2_getNFDInstance(&error);
  std::u16string out(text.size() * 4 + 8, u'\0');
  const int32_t length =
      unorm2_normalize(form, reinterpret_cast<const UChar *>(text.data()), static_cast<int32_t>(text.size()),
                       reinterpret_cast<UChar *>(out.data()), static_cast<int32_t>(out.size()), &error);
  // Any ICU error aborts through Fail, a too-small buffer included, so a result is never silently
  // truncated.
  if (U_FAILURE(error)) Fail("ICU normalisation", "");
  out.resize(static_cast<size_t>(length));
  return out;
}

std::u16string CaseMapped(const std::u16string &text, bool upper) {
  UErrorCode error = U_ZERO_ERROR;
  std::u16string out(text.size() * 4 + 8, u'\0');
  // Lower and upper use the same signature, so one call site serves both. The empty locale string
  // selects root-locale full mappings, which can change length; for example, ß uppercases to "SS".
  const auto call = upper ? u_strToUpper : u_strToLower;
  const int32_t length =
      call(reinterpret_cast<UChar *>(out.data()), static_cast<int32_t>(out.size()),
           reinterpret_cast<const UChar *>(text.data()), static_cast<int32_t>(text.size()), "", &error);
  if (U_FAILURE(error)) Fail("ICU case mapping", "");
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string Utf8(const std::u16string &text) {
  // Each UTF-16 unit needs at most 3 UTF-8 bytes, and a surrogate pair needs 4 bytes for 2 units,
  // so 3 bytes per unit plus slack is enough.
  std::string out(text.size() * 3 + 4, '\0');
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar *>(text.data()),
              static_cast<int32_t>(text.size()), &error);
  if (U_FAILURE(error)) Fail("ICU UTF-8", "");
  out.resize(static_cast<size_t>(length));
  return out;
}

std::optional<std::u16string> FromUtf8(const std::string &bytes) {
  // Validates first, so the conversion below runs only on well-formed UTF-8. Invalid bytes yield
  // nullopt, which the reference treats as matching nothing.
  if (!ValidUtf8(bytes)) return std::nullopt;
  // UTF-8 never produces more UTF-16 units than it has bytes, so bytes+1 units is room enough.
  std::u16string out(bytes.size() + 1, u'\0');
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(reinterpret_cast<UChar *>(out.data()), static_cast<int32_t>(out.size()), &length, bytes.data(),
                static_cast<int32_t>(bytes.size()), &error);
  out.resize(static_cast<size_t>(length));
  return out;
}

// Hangul syllables and conjoining jamo: whether a jamo inside a syllable is a
// part of the text is not settled, so lookups that involve them are not compared.
bool HasHangul(const std::u16string &text) {
  // Tests each UTF-16 unit on its own; every range checked lies in the basic plane, so surrogate
  // pairs never match.
  for (char16_t c : text) {
    if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xA960 && c <= 0xA97F) ||
        (c >= 0xAC00 && c <= 0xD7FF)) {
      return true;
    }
  }
  return false;
}

// `needle` occurs in `hay` up to canonical equivalence: in the decomposed forms,
// starting and ending where a character could not combine with its neighbour.
bool ContainsCanonically(const std::u16string &hay, const std::u16string &needle) {
  // An empty needle never matches, so an empty query is never found as a substring.
  if (needle.empty()) return false;
  // Both sides are compared in NFD, so a precomposed character and its decomposed sequence match
  // each other.
  const std::u16string h = Normalized(hay, false);
  const std::u16string n = Normalized(needle, false);
  UErrorCode error = U_ZERO_ERROR;
  const UNormalizer2 *composed = unorm2_getNFCInstance(&error);
  // A cut position is valid at either end of the text. Inside the text it is valid only when it is
  // not inside a surrogate pair and the code point starting there has a composition boundary
  // before it. For example, with hay "e" plus U+0301 and needle "e", the end of the match falls
  // before the combining mark, so that match is rejected.
  auto boundary = [&](size_t at) {
    if (at == 0 || at == h.size()) return true;
    if (U16_IS_TRAIL(h[at])) return false;
    UChar32 c;
    size_t i = at;
    U16_NEXT(h.data(), i, h.size(), c);
    return unorm2_hasBoundaryBefore(composed, c) != 0;
  };
  // Every occurrence is tried, overlapping ones included, because a match that is rejected at a
  // boundary may be followed by one that passes.
  for (size_t at = h.find(n); at != std::u16string::npos; at = h.find(n, at + 1)) {
    if (boundary(at) && boundary(at + n.size())) return true;
  }
  return false;
}

// One fuzzed device as the scripted audio system reports it. A nullopt name is unreadable in the
// same way as a nullopt uid.
struct Device {
  AudioObjectID id;
  std::optional<std::u16string> uid;  // nullopt: unreadable
  std::optional<std::u16string> name;
  // 0 is a readable configuration with no input channels; the substring pass skips such devices.
  int inputChannels;  // -1: unreadable configuration
};

// This state is shared by LookupCase, which fills it; ReferenceLookup, which reads it; and the
// extern "C" property functions, which serve it to findDevice.
std::vector<Device> gDevices;
// When false, both device-list property calls fail, so no device can be found.
bool gDeviceListReadable = true;

// A linear search by id that returns nullptr for any id not in the list, the system object
// included.
const Device *Find(AudioObjectID id) {
  for (const Device &device : gDevices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

std::optional<AudioObjectID> ReferenceLookup(const std::string &query) {
  // An unreadable or empty device list finds nothing, whatever the query.
  if (!gDeviceListReadable || gDevices.empty()) return std::nullopt;
  const std::optional<std::u16string> q = FromUtf8(query);
  if (!q) return std::nullopt;
  const std::u16string target = Normalized(*q, false);
  for (const Device &device : gDevices) {
    // Exact matches come first, checking each device's uid and then its name, and the first device
    // in list order wins. An unreadable text compares as empty, so an empty query matches such a
    // device here.
    if (Normalized(device.uid.value_or(u""), false) == target) return device.id;
    if (Normalized(device.name.value_or(u""), false) == target) return device.id;
  }
  // An empty query never goes on to the substring pass.
  if (q->empty()) return std::nullopt;
  // Second pass: the lowercased query must occur canonically inside a lowercased name. Only
  // devices with at least one input channel and a readable name take part. For example, "CAFÉ"
  // finds a device named "Le Café".
  const std::u16string lowered = CaseMapped(*q, false);
  for (const Device &device : gDevices) {
    if (device.inputChannels <= 0 || !device.name) continue;
    if (ContainsCanonically(CaseMapped(*device.name, false), lowered)) return device.id;
  }
  return std::nullopt;
}

// Lists the query and every device's id, uid, name and input count in hex, for the failure
// message.
std::string Describe(const std::string &query) {
  std::string text = "query " + Hex(query);
  for (const Device &device : gDevices) {
    text += "\n     device " + std::to_string(device.id) + " uid " +
            (device.uid ? Hex(Utf8(*device.uid)) : "unreadable") + "; name " +
            (device.name ? Hex(Utf8(*device.name)) : "unreadable") + "; inputs " + std::to_string(device.inputChannels);
  }
  return text;
}

void LookupCase(FuzzedDataProvider &in) {
  gDevices.clear();
  // The device list is unreadable about one time in sixteen.
  gDeviceListReadable = in.ConsumeIntegralInRange<int>(0, 15) != 0;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 5);
  for (size_t k = 0; k < count; ++k) {
    Device device;
    // Ids start at 10 and increase with k, so they are distinct, and Find and the reference both
    // resolve them.
    device.id = static_cast<AudioObjectID>(10 + k);
    device.uid =
        in.ConsumeIntegralInRange<int>(0, 7) == 0 ? std::nullopt : std::optional<std::u16string>(FuzzedText(in));
    device.name =
        in.ConsumeIntegralInRange<int>(0, 7) == 0 ? std::nullopt : std::optional<std::u16string>(FuzzedText(in));
    // Gives -1 (unreadable), 0 (no input) or 1 to 2 input channels, in equal shares.
    device.inputChannels = in.ConsumeIntegralInRange<int>(-1, 2);
    gDevices.push_back(device);
  }
  // The query: mostly a changed form of a device's text, else anything.
  std::string query;
  // When there are devices, about three queries in four come from a device's text; the rest are
  // arbitrary bytes.
  if (!gDevices.empty() && in.ConsumeIntegralInRange<int>(0, 3) != 0) {
    const Device &source = gDevices[in.ConsumeIntegralInRange<size_t>(0, gDevices.size() - 1)];
    // Picks the name or the uid; an unreadable one becomes the empty string.
    std::u16string text = (in.ConsumeBool() ? source.name : source.uid).value_or(u"");
    if (in.ConsumeBool() && !text.empty()) {
      const size_t from = in.ConsumeIntegralInRange<size_t>(0, text.size() - 1);
      // Takes a substring that lies inside the text. For example, with size 5 and from 3, the
      // length is 0 to 2.
      text = text.substr(from, in.ConsumeIntegralInRange<size_t>(0, text.size() - from));
    }
    // Five cases: NFD, NFC, uppercase, lowercase, or the text left unchanged.
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        text = Normalized(text, false);
        break;
      case 1:
        text = Normalized(text, true);
        break;
      case 2:
        text = CaseMapped(text, true);
        break;
      case 3:
        text = CaseMapped(text, false);
        break;
      default:
        break;
    }
    // A cut may split a surrogate pair; drop the halves left alone.
    std::u16string whole;
    // Keeps complete surrogate pairs and drops unpaired halves, so the UTF-8 conversion below
    // cannot fail.
    for (size_t k = 0; k < text.size(); ++k) {
      if (U16_IS_LEAD(text[k]) && k + 1 < text.size() && U16_IS_TRAIL(text[k + 1])) {
        whole += text[k];
        whole += text[++k];
      } else if (!U16_IS_SURROGATE(text[k])) {
        whole += text[k];
      }
    }
    query = Utf8(whole);
  } else {
    // These raw bytes may be invalid UTF-8, in which case the reference expects nothing.
    query = in.ConsumeRandomLengthString(48);
  }

  bool ambiguous = false;
  // Hangul anywhere, in the query or in any device text, removes the case from comparison.
  if (const auto q = FromUtf8(query)) ambiguous = HasHangul(*q);
  for (const Device &device : gDevices) {
    ambiguous = ambiguous || HasHangul(device.name.value_or(u"")) || HasHangul(device.uid.value_or(u""));
  }
  // findDevice runs before the ambiguity check, so ambiguous inputs still exercise it under the
  // sanitizers; only the comparison is skipped.
  const std::optional<AudioObjectID> found = findDevice(query);
  if (ambiguous) return;
  const std::optional<AudioObjectID> expected = ReferenceLookup(query);
  if (found != expected) {
    Fail("findDevice disagrees with the reference",
         "found " + (found ? std::to_string(*found) : std::string("nothing")) + ", expected " +
             (expected ? std::to_string(*expected) : std::string("nothing")) + "\n     " + Describe(query));
  }
}

}  // namespace

// ---- The scripted audio system ----------------------------------------------------------
// Only what the readers ask: the device list, UIDs, names and input configurations.

extern "C" OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress *address,
                                                   UInt32, const void *, UInt32 *outSize) {
  // The system object's device list has the size of one id per scripted device, unless the list is
  // set to be unreadable.
  if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyDevices) {
    if (!gDeviceListReadable) return kAudioHardwareUnspecifiedError;
    *outSize = static_cast<UInt32>(gDevices.size() * sizeof(AudioObjectID));
    return 0;
  }
  const Device *device = Find(object);
  // A stream configuration exists only in the input scope and only for a readable configuration;
  // every other request reports an unknown property.
  if (device != nullptr && address->mSelector == kAudioDevicePropertyStreamConfiguration) {
    if (address->mScope != kAudioObjectPropertyScopeInput || device->inputChannels < 0) {
      return kAudioHardwareUnknownPropertyError;
    }
    *outSize = static_cast<UInt32>(offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer));
    return 0;
  }
  return kAudioHardwareUnknownPropertyError;
}

extern "C" OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress *address, UInt32,
                                               const void *, UInt32 *ioSize, void *out) {
  if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyDevices) {
    if (!gDeviceListReadable) return kAudioHardwareUnspecifiedError;
    // Copies only as many ids as fit in the caller's buffer, and reports the bytes actually
    // written back through ioSize.
    const UInt32 fits = static_cast<UInt32>(std::min<size_t>(*ioSize / sizeof(AudioObjectID), gDevices.size()));
    for (UInt32 k = 0; k < fits; ++k) static_cast<AudioObjectID *>(out)[k] = gDevices[k].id;
    *ioSize = fits * static_cast<UInt32>(sizeof(AudioObjectID));
    return 0;
  }
  const Device *device = Find(object);
  // An id that is not scripted is reported as a bad object, not as a missing property.
  if (device == nullptr) return kAudioHardwareBadObjectError;
  if (address->mSelector == kAudioDevicePropertyDeviceUID || address->mSelector == kAudioObjectPropertyName) {
    const std::optional<std::u16string> &text =
        address->mSelector == kAudioDevicePropertyDeviceUID ? device->uid : device->name;
    if (!text) return kAudioHardwareUnknownPropertyError;
    if (*ioSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    // By the Core Foundation Create rule, the receiver of this new string owns it.
    CFStringRef string = CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar *>(text->data()),
                                                      static_cast<CFIndex>(text->size()));
    // The string reference is copied bytewise into the caller's untyped buffer.
    std::memcpy(out, &string, sizeof(string));
    *ioSize = sizeof(CFStringRef);
    return 0;
  }
  if (address->mSelector == kAudioDevicePropertyStreamConfiguration) {
    if (address->mScope != kAudioObjectPropertyScopeInput || device->inputChannels < 0) {
      return kAudioHardwareUnknownPropertyError;
    }
    const size_t size = offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer);
    if (*ioSize < size) return kAudioHardwareBadPropertySizeError;
    // Zero-initialisation leaves mData null and the byte size 0; only the buffer count and the
    // channel count are filled in.
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    // A device with zero input channels reports a single buffer with 0 channels.
    list.mBuffers[0].mNumberChannels = static_cast<UInt32>(device->inputChannels);
    std::memcpy(out, &list, size);
    *ioSize = static_cast<UInt32>(size);
    return 0;
  }
  return kAudioHardwareUnknownPropertyError;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An empty input has no selector byte, so it does nothing.
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  // The first byte modulo 3 picks the case; the text handed on excludes that byte.
  switch (data[0] % 3) {
    case 0:
      EscapeCase(rest);
      break;
    case 1:
      OperandCase(rest);
      break;
    default: {
      // The lookup case draws its device script and query from the remaining bytes through the
      // provider, not as one string.
      FuzzedDataProvider in(data + 1, size - 1);
      LookupCase(in);
      break;
    }
  }
  return 0;
}
