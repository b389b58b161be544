// CoreFoundation stand-in: CFURL. File URLs are fully supported ("file:///path", with a
// trailing slash for directories), made from a file-system representation.
#include "internal.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

namespace cf {

// A URL whose string was never set holds nullptr, so the release only runs when a string exists.
URL::~URL() {
  if (string) CFRelease(string);
}

// Two URLs are equal exactly when their full URL strings match, so the same path made as a
// directory and as a file compares unequal because of the trailing slash.
bool URL::equals(const Object &other) const {
  return CFEqual(string, static_cast<const URL &>(other).string);
}
CFHashCode URL::hash() const {
  return CFHash(string);
}
std::u16string URL::describe() const {
  return strCopy(string);
}

namespace {

// Letters, digits and the listed punctuation stay literal, and '/' is among them so path
// separators survive encoding.
bool isUnreservedPathByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("-._~/!$&'()*+,;=:@", c);
}

// Each other byte becomes %XX in upper-case hex: a space (0x20) gives "%20", and a UTF-8 byte 0xC3
// gives "%C3".
std::string percentEncode(const std::string &path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // The c test is needed because strchr also matches the string's terminating NUL, so
    // isUnreservedPathByte(0) would report true.
    if (c && isUnreservedPathByte(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string cleanPath(std::string p) {
  // Collapse repeated slashes; drop trailing slashes (except the root).
  std::string out;
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // Empty input yields the root.
  if (out.empty()) out = "/";
  return out;
}

// Relative paths are joined to the current directory with "." and ".." left as they are; if getcwd
// fails, the path is placed under the root.
std::string absolutePath(const std::string &p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return "/" + p;
  return std::string(cwd) + "/" + p;
}

}  // namespace

CFURLRef makeFileURL(std::string path, bool isDirectory) {
  auto *u = new URL;
  u->isFile = true;
  // The path is made absolute before cleaning, so the stored path ends in a slash only when it is
  // "/".
  u->path = cleanPath(absolutePath(path));
  // The root counts as a directory whatever the flag says.
  u->isDirectory = isDirectory || u->path == "/";
  std::string s = "file://" + percentEncode(u->path);
  if (u->isDirectory && u->path != "/") s += '/';
  u->string = makeStringUTF8(s);
  return reinterpret_cast<CFURLRef>(static_cast<Object *>(u));
}

const URL *urlObj(CFURLRef url, const char *function) {
  return as<URL>(url, kTypeURL, function);
}

}  // namespace cf

using namespace cf;

extern "C" {

CFTypeID CFURLGetTypeID(void) {
  return kTypeURL;
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8 *buffer, CFIndex bufLen,
                                                 Boolean isDirectory) {
  // Null buffers and lengths of zero or less yield no URL; the bytes are read only up to the first
  // NUL within bufLen.
  if (!buffer || bufLen <= 0) return nullptr;
  std::string p(reinterpret_cast<const char *>(buffer), static_cast<size_t>(bufLen));
  size_t nul = p.find('\0');
  if (nul != std::string::npos) p.resize(nul);
  if (p.empty()) return nullptr;
  return makeFileURL(p, isDirectory);
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle) {
  const URL *u = urlObj(anURL, "CFURLCopyFileSystemPath");
  // Returns the cleaned, unencoded path without the directory's trailing slash; a non-file URL
  // gives null.
  return u->isFile ? makeStringUTF8(u->path) : nullptr;
}

}  // extern "C"
