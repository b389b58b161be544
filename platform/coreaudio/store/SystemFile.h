// Reading the system file: the one reader of its members (each device read
// once, by the same function whether it comes from the file or from an
// aggregate just created). Its one writer is the store (Store.h). Plain
// functions: no global state, no locks of the model; callable from any thread.
#ifndef RINGFOLD_SIMAUDIO_SYSTEMFILE_H
#define RINGFOLD_SIMAUDIO_SYSTEMFILE_H

#include "store/Model.h"

#include <functional>
#include <memory>
#include <string>

namespace simaudio {

// The environment variable that names the system file.
inline constexpr const char *kSystemFileVariable = "SIMAUDIO_SYSTEM_FILE";

// The exit status of a process whose system file is unusable (EX_SOFTWARE).
inline constexpr int kSystemFileExitStatus = 70;

struct LoadResult {
  std::unique_ptr<System> system;  // null when the file is unusable
  std::string problem;             // why, without the file name
};

// A problem with the file: where in it, and what is wrong there.
struct SchemaError {
  std::string where;  // empty when `what` names its place itself
  std::string what;
};

// Builds the model from the file's text; `path` is only remembered. Never stops the
// process: every problem, however the text is made, comes back in `problem`.
LoadResult parseSystemText(const std::string &path, const std::string &text);
// Reads and parses the file.
LoadResult loadSystemFile(const std::string &path);

// The line printed before the process stops: "simaudio: <file>: <problem>".
std::string diagnosticLine(const std::string &path, const std::string &problem);

// The file's JSON as the loader reads it (within the size limit, nesting
// bound, numbers no double holds marked, no member twice), for a rewrite;
// nullopt and the problem when it can't be read or parsed. `text`: as read.
std::optional<Json> readSystemJson(const std::string &path, std::string &text, std::string &problem);
// "" when a system built from `root` loads, else the problem.
std::string systemProblem(const std::string &path, const Json &root);

// The member `key` of a JSON object; null when it has none.
inline const Json *member(const Json &obj, const char *key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Adds the device a record of the file describes (an aggregate just written)
// to a loaded system, read as the loader reads devices; its streams carry IDs.
// Throws SchemaError when the record breaks a rule.
Device &addDeviceRecord(System &system, const Json &record);

// A signal description (docs/system-file.md, "Signals"); "" or the problem.
std::string parseSignal(const Json &value, const std::string &where, const std::string &baseDir, Signal &out);

// For tests: called at named points of the server's multi-step operations
// ("rewrite:beforeRename", "destroy:beforeErase", ...), with no lock held, so
// that a test can act in the window there. Null: none.
void setTestHook(void (*hook)(const char *point));
void testPoint(const char *point);

// A number no double holds (1e400) makes a JSON reader refuse the whole text;
// the system file's reader takes it as a marked text instead ("\u0000#1e400"),
// so that it fails only what reads it as a number (or one plug-in's storage)
// and is written back as it was.
std::string markOverflowingNumbers(const std::string &text);
// Whether a value holds such a number somewhere.
bool holdsUnreadableNumber(const Json &value);

// The deepest nesting of objects and lists a system file may have.
inline constexpr size_t kMaxNesting = 512;

// The text written back: two-space indent, UTF-8 kept raw, final newline. When the
// indentation would make it more than four times `readSize` (the size of the text
// read) plus 4 KB, as deeply nested values do, it is written without indentation.
std::string systemFileText(const Json &root, size_t readSize);

}  // namespace simaudio

#endif
