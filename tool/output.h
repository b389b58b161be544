// Output conventions shared by every command: answer lines on standard output,
// the two failure exits, JSON composition and escaping, and standard-error lines.
// This unit is the only place that knows how JSON text is put together.
#ifndef KQ_AUDIO_OUTPUT_H
#define KQ_AUDIO_OUTPUT_H

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The process's argument vector: [0] program path, [1] command word, [2...] operands.
// Set once by main before dispatch and never changed afterwards.
extern std::vector<std::string> args;

// Message of every command that names one device that can't be found.
inline constexpr std::string_view kDeviceNotFound = "device not found";

// Writes text and a line feed to standard output. Standard output stays buffered;
// the C library flushes it at every exit, whether main returns or exit() is called.
void printLine(std::string_view text);

// Usage failure: the plain-text message as one line, then exit status 2.
[[noreturn]] void usageFailure(std::string_view message);

// The same on standard error, for a command whose standard output carries data
// that a message must not end up in.
[[noreturn]] void stderrUsageFailure(std::string_view message);

// JSON failure: the JSON line as one line, then exit status 1.
[[noreturn]] void jsonFailure(std::string_view line);

// Escapes a text for a JSON string: backslash and double quote, and the control
// characters U+0000 to U+001F, so an answer is always valid JSON on one line.
// Everything else, non-ASCII included, passes through as raw UTF-8.
std::string jsonEscape(std::string_view text);

// Writes text and a line feed to standard error with one unbuffered write
// sequence; the whole line is out when the call returns.
void stderrLine(std::string_view text);

// A JSON object under construction; members appear in the order they are added.
struct JsonObject {
  std::string text;
};

// A text from outside the tool (device UID or name, an operand): escaped.
void addText(JsonObject &object, std::string_view key, std::string_view value);
// A word the tool composes itself from letters, digits, dots and hyphens: not escaped.
void addWord(JsonObject &object, std::string_view key, std::string_view word);
void addInteger(JsonObject &object, std::string_view key, std::int64_t value);
void addBool(JsonObject &object, std::string_view key, bool value);
// A value the tool has already composed as JSON (an array of entries): as is.
void addJson(JsonObject &object, std::string_view key, std::string_view json);
std::string finish(const JsonObject &object);

// A sample rate as a JSON integer: truncated toward zero; a rate that is not
// finite or beyond the signed 64-bit range has no whole number and is 0, like
// an unreadable one.
std::int64_t wholeRate(Float64 rate);

// Elements joined by single commas between brackets; "[]" when there are none.
std::string jsonArray(const std::vector<std::string> &elements);

// {"ok":true,...}: a success answer; callers add their members after "ok".
JsonObject successObject();
// {"ok":false,"error":"<message>"}
std::string errorLine(std::string_view message);
// {"ok":false}: the bare failure of commands that carry no message.
std::string bareFailureLine();
// "<message> (<status as signed decimal>)"
std::string withStatus(std::string_view message, OSStatus status);

#endif
