#include "operands.h"

#include <cstdlib>
#include <cstring>

// The tool never calls setlocale, so strtod works in the "C" locale. Leading
// white space, which strtod would skip, makes it no number.
std::optional<Float64> rateOperand(const std::string &text) {
  if (text.empty()) return std::nullopt;
  if (std::strchr(" \t\n\v\f\r", text.front()) != nullptr) return std::nullopt;
  char *end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}
