// Framing, the body encoding and the socket's place (Protocol.h).
#include "protocol/Protocol.h"

#include <CoreAudio/AudioHardware.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace simaudio::protocol {

// Closes every descriptor the frame holds and empties the list, so a reused Frame never keeps
// descriptors from an earlier message; receiveFrame calls it first for that reason.
void Frame::closeFds() {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Sends header and body through one sendmsg that gathers two iovecs, with the descriptors as a
// single SCM_RIGHTS message. A short send is resumed by moving the iovecs past the bytes already
// sent. Example: with a 16-byte header and a 100-byte body, a first send of 50 drops the header
// iovec and starts the body iovec 34 bytes in, with 66 bytes left.
bool sendFrame(int socket, const Header &header, const void *body, const std::vector<int> &fds) {
  // The control buffer below only has room for kMaxFds descriptors, and the receiver refuses
  // bodies over kMaxBody, so both limits are checked before anything is built.
  if (header.size > kMaxBody || fds.size() > kMaxFds) return false;
  iovec iov[2] = {{const_cast<Header *>(&header), sizeof header}, {const_cast<void *>(body), header.size}};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  msghdr msg{};
  msg.msg_iov = iov;
  // An empty body sends only the header iovec, so a null body pointer is never passed with a
  // length.
  msg.msg_iovlen = header.size ? 2 : 1;
  if (!fds.empty()) {
    msg.msg_control = control;
    // Sized for the actual descriptor count rather than kMaxFds, so the receiver sees exactly
    // these descriptors.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  size_t total = sizeof header + header.size, sent = 0;
  while (sent < total) {
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero, or any error other than EINTR, means the peer is gone or the socket failed; the frame
    // may then be partly sent.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
    msg.msg_control = nullptr;  // the descriptors went with the first byte
    msg.msg_controllen = 0;
    size_t skip = static_cast<size_t>(n);
    // Consumes `skip` bytes from the front of the iovec array and drops each iovec that is used
    // up, so the next sendmsg starts at the first unsent byte.
    while (skip && msg.msg_iovlen) {
      const size_t here = std::min(skip, msg.msg_iov->iov_len);
      msg.msg_iov->iov_base = static_cast<char *>(msg.msg_iov->iov_base) + here;
      msg.msg_iov->iov_len -= here;
      skip -= here;
      if (msg.msg_iov->iov_len == 0) {
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
    }
  }
  return true;
}

bool sendFrame(int socket, Message type, UInt32 serial, SInt32 status, const std::vector<unsigned char> &body,
               const std::vector<int> &fds) {
  Header h;
  h.size = static_cast<UInt32>(std::min(body.size(), size_t{UINT32_MAX}));
  if (body.size() > kMaxBody) return false;
  h.type = static_cast<UInt32>(type);
  h.serial = serial;
  h.status = status;
  return sendFrame(socket, h, body.data(), fds);
}

namespace {

// Reads exactly `size` bytes; descriptors that arrive are appended to `fds`.
bool readAll(int socket, void *into, size_t size, std::vector<int> &fds) {
  // Each recvmsg offers room for kMaxFds descriptors. Descriptors from every SCM_RIGHTS message
  // are appended even when a later read fails, so the caller must close them; receiveFrame does.
  size_t got = 0;
  while (got < size) {
    iovec iov{static_cast<char *>(into) + got, size - got};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len covers both header and data, so subtracting CMSG_LEN(0) leaves the data bytes.
      // For example, two descriptors give CMSG_LEN(8) - CMSG_LEN(0) = 8 bytes, which is a count of
      // 2.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    // MSG_CTRUNC means the kernel dropped descriptors that did not fit. The read then fails, and
    // the descriptors already appended stay in fds for the caller to close.
    if (msg.msg_flags & MSG_CTRUNC) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Reads the fixed header, checks the claimed body size and the descriptor count, then reads
// exactly that many body bytes; descriptors may arrive with either read. On any failure every
// received descriptor is closed, and the body may be partly filled.
bool receiveFrame(int socket, Frame &out) {
  out.closeFds();
  out.body.clear();
  bool whole = readAll(socket, &out.header, sizeof out.header, out.fds) && out.header.size <= kMaxBody &&
               out.fds.size() <= kMaxFds;
  if (whole) {
    // A size of zero gives an empty body, and readAll returns true at once for zero bytes.
    out.body.resize(out.header.size);
    whole = readAll(socket, out.body.data(), out.body.size(), out.fds) && out.fds.size() <= kMaxFds;
  }
  if (!whole) out.closeFds();
  return whole;
}

// ---- CF values ----------------------------------------------------------------

namespace {

// Each tag is written as a u32 before its value; the tags only need to differ from one another.
enum Tag : unsigned char {
  kNull = 'n',
  kBool = 'b',
  kInt = 'i',
  kFloat = 'f',
  kString = 's',
  kURL = 'u',
  kArray = 'a',
  kDict = 'D'
};

// Every character, NUL included (a CF string may hold one).
std::string utf8(CFStringRef s) {
  // Works in two passes: the first, with no buffer, learns the UTF-8 byte count; the second
  // converts into a string of that size. The resize then trims to what the second pass actually
  // wrote.
  const CFIndex length = CFStringGetLength(s);
  CFIndex used = 0;
  CFStringGetBytes(s, CFRange{0, length}, kCFStringEncodingUTF8, 0, false, nullptr, 0, &used);
  std::string out(static_cast<size_t>(used), '\0');
  CFStringGetBytes(s, CFRange{0, length}, kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8 *>(out.data()), used,
                   &used);
  out.resize(static_cast<size_t>(used));
  return out;
}

// Recursive. depth counts nesting from 0 at the top, and budget counts values across the whole
// tree; every value, null included, costs one. A container checks up front that its element count
// fits the remaining budget. Example: with 4096 to start, a dictionary of 3000 pairs needs 6000
// and fails before writing its entries.
bool writeValue(Writer &w, CFTypeRef v, int depth, UInt32 &budget) {
  if (depth > kMaxCFDepth || budget == 0) return false;
  --budget;
  // A null reference and kCFNull both encode as kNull, and readValue returns kCFNull for either.
  if (!v || v == kCFNull) {
    w.u32(kNull);
    return true;
  }
  const CFTypeID type = CFGetTypeID(v);
  if (type == CFBooleanGetTypeID()) {
    w.u32(kBool);
    w.u32(CFBooleanGetValue(static_cast<CFBooleanRef>(v)) ? 1 : 0);
  } else if (type == CFNumberGetTypeID()) {
    auto n = static_cast<CFNumberRef>(v);
    // Floats travel as Float64 and every other number as the bit pattern of an SInt64. So -1 is
    // sent as all ones and read back as -1; the number's original CF type is not carried.
    if (CFNumberIsFloatType(n)) {
      Float64 f = 0;
      CFNumberGetValue(n, kCFNumberFloat64Type, &f);
      w.u32(kFloat);
      w.f64(f);
    } else {
      SInt64 i = 0;
      CFNumberGetValue(n, kCFNumberSInt64Type, &i);
      w.u32(kInt);
      w.u64(static_cast<UInt64>(i));
    }
  } else if (type == CFStringGetTypeID()) {
    w.u32(kString);
    w.text(utf8(static_cast<CFStringRef>(v)));
  } else if (type == CFURLGetTypeID()) {
    // A URL travels as its POSIX file system path; a URL that has no such path makes the whole
    // value fail.
    CFStringRef path = CFURLCopyFileSystemPath(static_cast<CFURLRef>(v), kCFURLPOSIXPathStyle);
    if (!path) return false;
    w.u32(kURL);
    w.text(utf8(path));
    CFRelease(path);
  } else if (type == CFArrayGetTypeID()) {
    auto a = static_cast<CFArrayRef>(v);
    const CFIndex n = CFArrayGetCount(a);
    if (n < 0 || static_cast<UInt64>(n) > budget) return false;
    w.u32(kArray);
    w.u32(static_cast<UInt32>(n));
    for (CFIndex i = 0; i < n; ++i)
      if (!writeValue(w, CFArrayGetValueAtIndex(a, i), depth + 1, budget)) return false;
  } else if (type == CFDictionaryGetTypeID()) {
    auto d = static_cast<CFDictionaryRef>(v);
    const CFIndex n = CFDictionaryGetCount(d);
    if (n < 0 || static_cast<UInt64>(n) * 2 > budget) return false;
    // Keys and values come out as two parallel arrays, and each pair is written key first, which
    // is the order readValue reads them in.
    std::vector<const void *> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
    w.u32(kDict);
    w.u32(static_cast<UInt32>(n));
    for (CFIndex i = 0; i < n; ++i)
      if (!writeValue(w, keys[i], depth + 1, budget) || !writeValue(w, values[i], depth + 1, budget)) return false;
  } else {
    return false;
  }
  // Checked after each value, so an oversized value fails even though part of it was appended; on
  // false the Writer's bytes are incomplete.
  return w.bytes.size() <= kMaxBody;
}

// Mirrors writeValue with the same depth and budget rules. Every failing path marks the reader
// failed and returns null. Every success returns a new +1 reference, including retained singletons
// for null and the booleans.
CFTypeRef readValue(Reader &r, int depth, UInt32 &budget) {
  if (depth > kMaxCFDepth || budget == 0) {
    r.fail();
    return nullptr;
  }
  --budget;
  const UInt32 tag = r.u32();
  if (!r.ok()) return nullptr;
  switch (tag) {
    case kNull:
      return CFRetain(kCFNull);
    case kBool: {
      const UInt32 b = r.u32();
      // Only 0 and 1 are accepted as a boolean; any other value fails the read.
      if (!r.ok() || b > 1) break;
      return CFRetain(b ? kCFBooleanTrue : kCFBooleanFalse);
    }
    case kInt: {
      const SInt64 i = static_cast<SInt64>(r.u64());
      if (!r.ok()) break;
      return CFNumberCreate(nullptr, kCFNumberSInt64Type, &i);
    }
    case kFloat: {
      const Float64 f = r.f64();
      if (!r.ok()) break;
      return CFNumberCreate(nullptr, kCFNumberFloat64Type, &f);
    }
    case kString:
    case kURL: {
      UInt32 n = 0;
      const unsigned char *p = r.blob(n);
      if (!r.ok()) break;
      if (tag == kURL) {
        // An empty path is refused for URLs; the path bytes are passed on as they are.
        if (n == 0) break;
        return CFURLCreateFromFileSystemRepresentation(nullptr, p, n, false);
      }
      // Bytes that are not valid UTF-8 make CFStringCreateWithBytes return null, which fails the
      // read.
      CFStringRef s = CFStringCreateWithBytes(nullptr, p, n, kCFStringEncodingUTF8, false);
      if (s) return s;
      break;
    }
    case kArray: {
      const UInt32 n = r.u32();
      // A claimed count above the remaining budget fails before allocating, so the capacity given
      // to CFArrayCreateMutable never exceeds kMaxCFValues.
      if (!r.ok() || n > budget) break;
      CFMutableArrayRef a = CFArrayCreateMutable(nullptr, n, &kCFTypeArrayCallBacks);
      for (UInt32 i = 0; i < n; ++i) {
        CFTypeRef item = readValue(r, depth + 1, budget);
        if (!item) {
          CFRelease(a);
          r.fail();
          return nullptr;
        }
        CFArrayAppendValue(a, item);
        CFRelease(item);
      }
      return a;
    }
    case kDict: {
      const UInt32 n = r.u32();
      // Each pair costs two values, hence budget / 2; for example, with 10 left, at most 5 pairs
      // are allowed.
      if (!r.ok() || n > budget / 2) break;
      CFMutableDictionaryRef d =
          CFDictionaryCreateMutable(nullptr, n, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      for (UInt32 i = 0; i < n; ++i) {
        CFTypeRef key = readValue(r, depth + 1, budget);
        // The value is read only if the key succeeded. On either failure, what was made so far and
        // the partly built dictionary are released.
        CFTypeRef value = key ? readValue(r, depth + 1, budget) : nullptr;
        if (!value) {
          if (key) CFRelease(key);
          CFRelease(d);
          r.fail();
          return nullptr;
        }
        // A duplicate key replaces the earlier value, so the result may hold fewer than n entries.
        CFDictionarySetValue(d, key, value);
        CFRelease(key);
        CFRelease(value);
      }
      return d;
    }
    default:
      break;
  }
  r.fail();
  return nullptr;
}

}  // namespace

// Each top-level call starts at depth 0 with a fresh budget of kMaxCFValues.
bool writeCF(Writer &w, CFTypeRef value) {
  UInt32 budget = kMaxCFValues;
  return writeValue(w, value, 0, budget);
}

CFTypeRef readCF(Reader &r) {
  UInt32 budget = kMaxCFValues;
  return readValue(r, 0, budget);
}

// ---- payloads -------------------------------------------------------------------

bool carriesCFData(AudioObjectPropertySelector selector) {
  // Selectors whose property data is a single CF reference rather than plain bytes; every other
  // selector is sent raw.
  switch (selector) {
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyElementName:
    case kAudioObjectPropertyElementCategoryName:
    case kAudioObjectPropertyElementNumberName:
    case kAudioObjectPropertySerialNumber:
    case kAudioObjectPropertyFirmwareVersion:
    case kAudioDevicePropertyConfigurationApplication:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyIcon:
    case kAudioAggregateDevicePropertyComposition:
    case kAudioAggregateDevicePropertyMainSubDevice:
    case kAudioPlugInPropertyBundleID:
    case kAudioProcessPropertyBundleID:
      return true;
    default:
      return false;
  }
}

// Only these three selectors take a CF object as their qualifier.
bool carriesCFQualifier(AudioObjectPropertySelector selector) {
  return selector == kAudioHardwarePropertyTranslateUIDToDevice || selector == kAudioPlugInPropertyTranslateUIDToBox ||
         selector == kAudioPlugInPropertyTranslateUIDToClockDevice;
}

// The CF form is used only when `cf` is set, data is non-null and size is exactly one reference;
// otherwise the bytes go raw, limited to kMaxPropertyData. A null data pointer writes a
// zero-length blob whatever `size` says.
bool writePayload(Writer &w, bool cf, UInt32 size, const void *data) {
  if (cf && size == sizeof(CFTypeRef) && data) {
    CFTypeRef value;
    // memcpy reads the reference out of the caller's buffer without assuming alignment; writeCF
    // only reads the object.
    std::memcpy(&value, data, sizeof value);
    w.u32(static_cast<UInt32>(PayloadKind::CF));
    return writeCF(w, value);
  }
  if (size > kMaxPropertyData) return false;
  w.u32(static_cast<UInt32>(PayloadKind::Raw));
  w.blob(data, data ? size : 0);
  return true;
}

// For a CF payload, storage holds the bytes of the new reference, so a handler can pass storage on
// as property data of size sizeof(CFTypeRef), just as it does a raw payload. made is the owning
// reference the caller releases.
bool readPayload(Reader &r, std::vector<unsigned char> &storage, CFTypeRef &made) {
  made = nullptr;
  storage.clear();
  const UInt32 kind = r.u32();
  if (!r.ok()) return false;
  if (kind == static_cast<UInt32>(PayloadKind::CF)) {
    made = readCF(r);
    if (!made) return false;
    storage.resize(sizeof made);
    std::memcpy(storage.data(), &made, sizeof made);
    return true;
  }
  if (kind != static_cast<UInt32>(PayloadKind::Raw)) {
    r.fail();
    return false;
  }
  UInt32 n = 0;
  // Raw payloads are limited to kMaxPropertyData, a tighter bound than the blob's default of
  // kMaxBody.
  const unsigned char *p = r.blob(n, kMaxPropertyData);
  if (!r.ok()) return false;
  storage.assign(p, p + n);
  return true;
}

// ---- the socket's place -----------------------------------------------------------

namespace {

// 64-bit FNV-1a: start from the offset basis, then xor in and multiply by the prime for each byte.
// The same canonical path always gives the same socket name.
UInt64 fnv1a(const std::string &s) {
  UInt64 h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The directory must be ours and private: a socket in a directory others can
// enter or replace things in could be answered by someone else's server.
bool privateDirectory(const std::string &dir, std::string &error) {
  // mkdir with 0700 creates the directory when it is missing. On EEXIST control falls through to
  // the checks below, so an existing directory must pass them too.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat rather than stat, so a symbolic link in place of the directory is refused instead of
  // followed.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = dir + " is not a directory";
    return false;
  }
  // The directory must be owned by the effective user with no group or other permission bits. For
  // example, mode 0755 leaves 055 in the low bits and fails.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    error = dir + " is not private to this user (it must be the user's own, mode 0700)";
    return false;
  }
  return true;
}

}  // namespace

// Resolves the system file so different spellings of one path hash alike; when realpath fails, the
// path is used as given. The first nonempty environment variable chooses the directory. The socket
// and the log share the hash name. Any failure returns an empty Place with error set.
Place placeOf(const std::string &systemFile, std::string &error) {
  Place p;
  char resolved[PATH_MAX];
  p.canonical = ::realpath(systemFile.c_str(), resolved) ? std::string(resolved) : systemFile;
  std::string dir;
  if (const char *d = std::getenv("SIMAUDIO_SOCKET_DIR"); d && *d) {
    dir = d;
  } else if (const char *x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    dir = std::string(x) + "/simaudio";
  } else {
    dir = "/tmp/simaudio-" + std::to_string(::geteuid());
  }
  if (!privateDirectory(dir, error)) return {};
  char name[32];
  // A slash followed by 16 hex digits is 17 characters, which fits in name[32].
  std::snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(fnv1a(p.canonical)));
  p.socket = dir + name + ".sock";
  p.lock = dir;
  p.log = dir + name + ".log";
  // sun_path must hold the path plus its terminating NUL, so the path has to be shorter than the
  // array; connectSocket applies the same rule.
  if (p.socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    error = "socket path too long: " + p.socket;
    return {};
  }
  return p;
}

// Retries connect on EINTR. Any other failure closes the socket and returns -1, so the caller owns
// a descriptor only on success.
int connectSocket(const std::string &path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  // Copies size + 1 bytes so the terminating NUL is included; the length check above guarantees it
  // fits, and addr was zeroed beforehand.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int r;
  do r = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace simaudio::protocol
