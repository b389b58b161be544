/*
 * Every file here goes through openRegular, which returns an Fd whose destructor closes the
 * descriptor on any early return. readRegularFile and readSampleFile then fill a buffer through
 * readUpTo, and openRecording truncates the file and hands the descriptor to a stdio stream.
 * readSampleFile also consults and updates the caller's SampleFiles, so a file seen before is
 * shared rather than read again, and the bytes of all files read are counted against one limit.
 */
#include "devices/InputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace simaudio {
namespace {

// Owns one descriptor; setting fd to -1 hands it elsewhere so the destructor leaves it open.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
std::string reason(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Opened without blocking, then the type: only then is the descriptor used.
bool openRegular(const std::string &path, int flags, std::uint64_t maxBytes, Fd &file, std::uint64_t &size,
                 std::string &problem, struct stat *seen = nullptr) {
  // The 0644 mode matters only when O_CREAT makes a new file.
  file.fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  if (file.fd < 0) {
    problem = reason(flags & O_WRONLY ? "cannot write" : "cannot read");
    return false;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    problem = reason("cannot read");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
    return false;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  if (seen) *seen = st;
  if (size > maxBytes) {
    problem = "larger than " + sizeText(maxBytes);
    return false;
  }
  // Blocking is restored so later reads and writes wait as on any plain file; if F_GETFL fails the
  // descriptor stays non-blocking.
  const int status = ::fcntl(file.fd, F_GETFL);
  if (status >= 0) ::fcntl(file.fd, F_SETFL, status & ~O_NONBLOCK);
  return true;
}

// Up to `limit` bytes at `out`; stops early at the end of the file.
bool readUpTo(int fd, char *out, std::uint64_t limit, std::uint64_t &got, std::string &problem) {
  got = 0;
  while (got < limit) {
    // A short read is not an end; only a read of 0 ends the loop, and EINTR retries the same call.
    const ssize_t n = ::read(fd, out + got, static_cast<size_t>(limit - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = reason("cannot read");
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::string sizeText(std::uint64_t bytes) {
  // 134217728 gives "128 MB" and 1000 gives "1000 bytes"; 0 is a multiple too and gives "0 MB".
  if (bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}

std::string shortened(const std::string &problem, std::size_t most) {
  if (problem.size() <= most) return problem;
  // Cut at character boundaries: never inside a UTF-8 sequence.
  auto boundary = [&](std::size_t at) {
    while (at > 0 && at < problem.size() && (static_cast<unsigned char>(problem[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  // With most 400 and a 1000-byte problem: head 300 and tail 900, so the result keeps 300 bytes,
  // notes "600 bytes" and keeps the last 100; boundary steps back over continuation bytes.
  const std::size_t head = boundary(most * 3 / 4);
  const std::size_t tail = boundary(problem.size() - most / 4);
  return problem.substr(0, head) + " [... " + std::to_string(tail - head) + " bytes ...] " + problem.substr(tail);
}

bool readRegularFile(const std::string &path, std::uint64_t maxBytes, std::string &bytes, std::string &problem) {
  Fd file;
  std::uint64_t size = 0;
  if (!openRegular(path, O_RDONLY, maxBytes, file, size, problem)) return false;
  // The size read is what fstat saw; a file that grows meanwhile is cut there,
  // one that shrinks ends early.
  bytes.assign(static_cast<size_t>(size), '\0');
  std::uint64_t got = 0;
  if (!readUpTo(file.fd, bytes.data(), size, got, problem)) return false;
  bytes.resize(static_cast<size_t>(got));
  return true;
}

bool readSampleFile(const std::string &path, std::uint64_t maxBytes, SampleFiles &files,
                    std::shared_ptr<const std::vector<float>> &out, std::string &problem) {
  Fd file;
  std::uint64_t size = 0;
  struct stat st {};
  if (!openRegular(path, O_RDONLY, maxBytes, file, size, problem, &st)) return false;
  // The same file reached through another path or link has the same device and inode, so it hits
  // the cache.
  const std::pair<std::uint64_t, std::uint64_t> identity{st.st_dev, st.st_ino};
  if (auto known = files.read.find(identity); known != files.read.end()) {
    out = known->second;
    return true;
  }
  // Written as a subtraction so the sum cannot overflow; this relies on files.bytes staying within
  // maxBytes, which holds while every call passes the same limit.
  if (size > maxBytes - files.bytes) {
    problem = "larger than " + sizeText(maxBytes) + " with the sample files named before it";
    return false;
  }
  auto samples = std::make_shared<std::vector<float>>(static_cast<size_t>(size / sizeof(float)), 0.0f);
  std::uint64_t got = 0;
  if (!readUpTo(file.fd, reinterpret_cast<char *>(samples->data()), samples->size() * sizeof(float), got, problem))
    return false;
  // Drops a trailing partial float and any bytes lost to shrinking; the budget below still counts
  // the fstat size.
  samples->resize(static_cast<size_t>(got / sizeof(float)));
  files.bytes += size;
  files.read.emplace(identity, samples);
  out = std::move(samples);
  return true;
}

std::FILE *openRecording(const std::string &path, std::string &problem) {
  Fd file;
  std::uint64_t size = 0;
  // No size limit, but the regular-file check runs before ftruncate, so a FIFO or device is
  // refused untouched.
  if (!openRegular(path, O_WRONLY | O_CREAT, UINT64_MAX, file, size, problem)) return nullptr;
  if (::ftruncate(file.fd, 0) != 0) {
    problem = reason("cannot write");
    return nullptr;
  }
  std::FILE *out = ::fdopen(file.fd, "wb");
  if (!out) {
    problem = reason("cannot write");
    return nullptr;
  }
  file.fd = -1;  // the stream owns it now
  return out;
}

}  // namespace simaudio
