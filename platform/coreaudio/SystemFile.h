// Reading and rewriting the system file. Plain functions: no global state,
// no locks of the model; callable from any thread.
#ifndef RINGFOLD_SIMAUDIO_SYSTEMFILE_H
#define RINGFOLD_SIMAUDIO_SYSTEMFILE_H

#include "Model.h"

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

// Builds the model from the file's text; `path` is only remembered. Never stops the
// process: every problem, however the text is made, comes back in `problem`.
LoadResult parseSystemText(const std::string &path, const std::string &text);
// Reads and parses the file.
LoadResult loadSystemFile(const std::string &path);

// The line printed before the process stops: "simaudio: <file>: <problem>".
std::string diagnosticLine(const std::string &path, const std::string &problem);

// Re-reads the file under an exclusive lock, lets `edit` change its JSON and,
// when `edit` returns 0, replaces the file atomically (temp file in the same
// directory, fsync, rename). Returns `edit`'s status, or
// kAudioHardwareUnspecifiedError when the file can't be read, parsed or
// written (then `problem` says why). Blocks on the lock and on disk I/O.
OSStatus rewriteSystemFile(const std::string &path, const std::function<OSStatus(Json &)> &edit,
                           std::string *problem = nullptr);

// Stores a device's new nominal rate in the file (through rewriteSystemFile);
// kAudioHardwareBadDeviceError when the device is gone from the file.
OSStatus writeNominalRate(const std::string &path, AudioObjectID id, Float64 rate);

// The deepest nesting of objects and lists a system file may have.
inline constexpr size_t kMaxNesting = 512;

// The text written back: two-space indent, UTF-8 kept raw, final newline. When the
// indentation would make it more than four times `readSize` (the size of the text
// read) plus 4 KB, as deeply nested values do, it is written without indentation.
std::string systemFileText(const Json &root, size_t readSize);

}  // namespace simaudio

#endif
