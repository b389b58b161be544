// The capture command's operands, as text from the command line to the values
// set-up takes. Pure functions: no platform call, no allocation.
#include "capture/capture.h"

#include <limits>

namespace {

// A decimal number: an optional "+" or "-", then one or more ASCII digits and
// nothing else. The magnitude is exact up to `limit`; above it the text is no
// number of the range asked for.
struct Decimal {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<Decimal> decimal(std::string_view text, std::uint64_t limit) {
  Decimal result;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    result.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (result.magnitude > (limit - digit) / 10) return std::nullopt;
    result.magnitude = result.magnitude * 10 + digit;
  }
  return result;
}

}  // namespace

std::int64_t captureChannelsOperand(std::string_view text) {
  constexpr std::uint64_t kMost = std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::int64_t channels = 16;
  if (const std::optional<Decimal> value = decimal(text, kMost + 1)) {
    if (value->negative) {
      channels = value->magnitude == kMost + 1 ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(value->magnitude);
    } else if (value->magnitude <= kMost) {
      channels = static_cast<std::int64_t>(value->magnitude);
    }
  }
  return channels < 1 ? 1 : channels;
}

std::uint32_t captureFramesOperand(std::optional<std::string_view> text) {
  if (!text) return 64;
  const std::optional<Decimal> value = decimal(*text, std::numeric_limits<std::uint32_t>::max());
  if (!value || (value->negative && value->magnitude != 0)) return 64;
  return static_cast<std::uint32_t>(value->magnitude);
}
