// The files a system file names (itself, signals' sample files, recordings),
// opened so that no path can block the process or fill its memory: opened
// without blocking (a FIFO with no writer would block the open), checked to be
// a regular file before anything is read or written, and read up to a size.
// Plain functions; any thread.
#ifndef RINGFOLD_SIMAUDIO_INPUTFILES_H
#define RINGFOLD_SIMAUDIO_INPUTFILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace simaudio {

// The largest system file read (docs/system-file.md, "Limits").
constexpr std::uint64_t kMaxSystemFileBytes = 128ull << 20;
// The largest sample file a signal plays.
constexpr std::uint64_t kMaxSampleFileBytes = 256ull << 20;
// The largest IO buffer of a device, per direction (channels x frames x 4 bytes).
constexpr std::uint64_t kMaxBufferBytes = 64ull << 20;

// The whole of a regular file of at most `maxBytes` into `bytes`; false with
// the problem ("cannot read: <reason>", "not a regular file", "larger than ...").
bool readRegularFile(const std::string &path, std::uint64_t maxBytes, std::string &bytes, std::string &problem);

// The sample files of one system file: each read once (known by its device
// and inode, whatever path names it), however many signals play it, and all
// of them together at most a limit.
struct SampleFiles {
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<const std::vector<float>>> read;
  std::uint64_t bytes = 0;  // of the files read so far
};

// As readRegularFile, as 32-bit floats (a trailing partial value is dropped):
// the file's samples, read now or earlier into `files`; the files read
// together at most `maxBytes` ("larger than 256 MB with the sample files
// named before it").
bool readSampleFile(const std::string &path, std::uint64_t maxBytes, SampleFiles &files,
                    std::shared_ptr<const std::vector<float>> &samples, std::string &problem);

// `path` created or truncated for writing, refused unless it is (or becomes) a
// regular file. Null with the problem.
std::FILE *openRecording(const std::string &path, std::string &problem);

// "128 MB" for the byte counts above.
std::string sizeText(std::uint64_t bytes);

// The most of a message line that quotes the file's own text (a name, a token
// of a parse error): longer problems keep their start and end around a note
// of what was left out, so a 100 MB string makes a short line.
constexpr std::size_t kMaxProblemBytes = 400;
std::string shortened(const std::string &problem, std::size_t most = kMaxProblemBytes);

}  // namespace simaudio

#endif
