/*
 * Holds the command-line arguments and the tool's output helpers. These write lines to standard
 * output or error, exit with status 2 for usage failures and 1 for operation failures, and build
 * JSON. A JsonObject's text grows one key at a time and is opened by its first key. Only finish
 * closes it, so every key must be added before finish, and the object is read only through finish.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Filled from argv by main before any command runs: program path, command word, then operands.
std::vector<std::string> args;

void printLine(std::string_view text) {
  // A failing write (closed or full output) is not reported: there is nowhere to report it.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

// Usage failures print on standard output, like the answers, and exit with status 2.
void usageFailure(std::string_view message) {
  printLine(message);
  std::exit(2);
}

void stderrUsageFailure(std::string_view message) {
  stderrLine(message);
  std::exit(2);
}

void jsonFailure(std::string_view line) {
  printLine(line);
  std::exit(1);
}

std::string jsonEscape(std::string_view text) {
  // A byte-wise pass over UTF-8 is exact: every byte below 0x80 is a whole
  // character, so a quote or backslash followed by a combining mark is still
  // found and escaped, and multi-byte sequences are copied untouched.
  static const char hexDigits[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\b':
        escaped += "\\b";
        break;
      case '\f':
        escaped += "\\f";
        break;
      default:
        if (byte < 0x20) {
          escaped += "\\u00";
          escaped += hexDigits[byte >> 4];
          escaped += hexDigits[byte & 0xF];
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

// Writes with write(2) directly, not through stdio, as one string so the line feed goes out with
// the text; a short write continues from where it stopped, and EINTR retries.
void stderrLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  const char *next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; nothing else to tell
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

// The key is inserted as is, without escaping.
static void addKey(JsonObject &object, std::string_view key) {
  object.text += object.text.empty() ? "{\"" : ",\"";
  object.text += key;
  object.text += "\":";
}

void addText(JsonObject &object, std::string_view key, std::string_view value) {
  addKey(object, key);
  object.text += '"';
  object.text += jsonEscape(value);
  object.text += '"';
}

// Unlike addText, the word is not escaped; transport words and hex codes need no escaping.
void addWord(JsonObject &object, std::string_view key, std::string_view word) {
  addKey(object, key);
  object.text += '"';
  object.text += word;
  object.text += '"';
}

void addInteger(JsonObject &object, std::string_view key, std::int64_t value) {
  addKey(object, key);
  object.text += std::to_string(value);
}

void addBool(JsonObject &object, std::string_view key, bool value) {
  addKey(object, key);
  object.text += value ? "true" : "false";
}

void addJson(JsonObject &object, std::string_view key, std::string_view json) {
  addKey(object, key);
  object.text += json;
}

std::string finish(const JsonObject &object) {
  // An object with no keys gives "{}"; successObject gives {"ok":true}.
  return object.text.empty() ? std::string("{}") : object.text + "}";
}

std::int64_t wholeRate(Float64 rate) {
  // NaN fails both comparisons, and values outside the int64 range give 0; others truncate toward
  // zero, so 44100.9 gives 44100.
  if (!(rate >= -0x1p63 && rate < 0x1p63)) return 0;
  return static_cast<std::int64_t>(rate);
}

std::string jsonArray(const std::vector<std::string> &elements) {
  std::string text = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) text += ',';
    text += elements[i];
  }
  text += ']';
  return text;
}

JsonObject successObject() {
  JsonObject object;
  addBool(object, "ok", true);
  return object;
}

std::string errorLine(std::string_view message) {
  JsonObject object;
  addBool(object, "ok", false);
  addText(object, "error", message);
  return finish(object);
}

std::string bareFailureLine() {
  JsonObject object;
  addBool(object, "ok", false);
  return finish(object);
}

std::string withStatus(std::string_view message, OSStatus status) {
  std::string text(message);
  text += " (";
  // Written as signed decimal: "destroy failed" with status -50 gives "destroy failed (-50)".
  text += std::to_string(static_cast<std::int32_t>(status));
  text += ')';
  return text;
}
