// CoreFoundation stand-in: CFURL. File URLs are fully supported ("file:///path", with a
// trailing slash for directories); other URLs are kept as their string.
#include "internal.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

namespace cf {

URL::~URL() {
    if (string) CFRelease(string);
}

bool URL::equals(const Object &other) const { return CFEqual(string, static_cast<const URL &>(other).string); }
CFHashCode URL::hash() const { return CFHash(string); }
std::u16string URL::describe() const { return strCopy(string); }

namespace {

bool isUnreservedPathByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("-._~/!$&'()*+,;=:@", c);
}

std::string percentEncode(const std::string &path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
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

std::string percentDecode(const std::string &s) {
    std::string out;
    auto hv = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && hv(s[i + 1]) >= 0 && hv(s[i + 2]) >= 0) {
            out += static_cast<char>(hv(s[i + 1]) << 4 | hv(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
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
    if (out.empty()) out = "/";
    return out;
}

std::string absolutePath(const std::string &p) {
    if (!p.empty() && p[0] == '/') return p;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return "/" + p;
    return std::string(cwd) + "/" + p;
}

std::string lastComponent(const std::string &path) {
    if (path == "/") return "/";
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

CFURLRef makeOtherURL(std::u16string s) {
    auto *u = new URL;
    u->string = makeString(std::move(s));
    return reinterpret_cast<CFURLRef>(static_cast<Object *>(u));
}

}  // namespace

CFURLRef makeFileURL(std::string path, bool isDirectory) {
    auto *u = new URL;
    u->isFile = true;
    u->path = cleanPath(absolutePath(path));
    u->isDirectory = isDirectory || u->path == "/";
    std::string s = "file://" + percentEncode(u->path);
    if (u->isDirectory && u->path != "/") s += '/';
    u->string = makeStringUTF8(s);
    return reinterpret_cast<CFURLRef>(static_cast<Object *>(u));
}

const URL *urlObj(CFURLRef url, const char *function) { return as<URL>(url, kTypeURL, function); }

}  // namespace cf

using namespace cf;

extern "C" {

CFTypeID CFURLGetTypeID(void) { return kTypeURL; }

CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef URLString, CFURLRef baseURL) {
    if (!URLString) return nullptr;
    std::string s = toUTF8(URLString);
    if (s.rfind("file://", 0) == 0) {
        std::string rest = s.substr(7);
        if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
        if (rest.empty() || rest[0] != '/') return nullptr;
        size_t q = rest.find_first_of("?#");
        if (q != std::string::npos) rest.resize(q);
        bool dir = rest.back() == '/';
        return makeFileURL(percentDecode(rest), dir);
    }
    size_t colon = s.find(':');
    bool hasScheme = colon != std::string::npos && colon > 0 && s.find('/') > colon;
    if (!hasScheme && baseURL) {
        const URL *b = urlObj(baseURL, "CFURLCreateWithString");
        if (b->isFile) {
            std::string dir = b->isDirectory ? b->path : b->path.substr(0, b->path.rfind('/') + 1);
            std::string rel = percentDecode(s);
            std::string joined = (!rel.empty() && rel[0] == '/') ? rel : dir + "/" + rel;
            return makeFileURL(joined, !rel.empty() && rel.back() == '/');
        }
    }
    if (!hasScheme && !baseURL) {
        // A relative URL without a base: kept as its string.
        return makeOtherURL(strCopy(URLString));
    }
    return makeOtherURL(strCopy(URLString));
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle, Boolean isDirectory) {
    if (!filePath) return nullptr;
    std::string p = toUTF8(filePath);
    if (p.empty()) return nullptr;
    return makeFileURL(p, isDirectory);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8 *buffer, CFIndex bufLen, Boolean isDirectory) {
    if (!buffer || bufLen <= 0) return nullptr;
    std::string p(reinterpret_cast<const char *>(buffer), static_cast<size_t>(bufLen));
    size_t nul = p.find('\0');
    if (nul != std::string::npos) p.resize(nul);
    if (p.empty()) return nullptr;
    return makeFileURL(p, isDirectory);
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef pathComponent, Boolean isDirectory) {
    const URL *u = urlObj(url, "CFURLCreateCopyAppendingPathComponent");
    std::string comp = toUTF8(pathComponent);
    if (u->isFile) return makeFileURL(u->path + "/" + comp, isDirectory);
    std::u16string s = strCopy(u->string);
    if (s.empty() || s.back() != u'/') s += u'/';
    s += fromUTF8(percentEncode(comp));
    if (isDirectory) s += u'/';
    return makeOtherURL(std::move(s));
}

CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef, CFURLRef url) {
    const URL *u = urlObj(url, "CFURLCreateCopyDeletingLastPathComponent");
    if (!u->isFile) return nullptr;
    if (u->path == "/") return makeFileURL("/", true);
    return makeFileURL(u->path.substr(0, u->path.rfind('/') + 1), true);
}

CFURLRef CFURLCreateCopyAppendingPathExtension(CFAllocatorRef, CFURLRef url, CFStringRef extension) {
    const URL *u = urlObj(url, "CFURLCreateCopyAppendingPathExtension");
    if (!u->isFile || u->path == "/") return nullptr;
    return makeFileURL(u->path + "." + toUTF8(extension), u->isDirectory);
}

CFURLRef CFURLCreateCopyDeletingPathExtension(CFAllocatorRef, CFURLRef url) {
    const URL *u = urlObj(url, "CFURLCreateCopyDeletingPathExtension");
    if (!u->isFile) return nullptr;
    std::string last = lastComponent(u->path);
    size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return makeFileURL(u->path, u->isDirectory);
    return makeFileURL(u->path.substr(0, u->path.size() - (last.size() - dot)), u->isDirectory);
}

CFURLRef CFURLCopyAbsoluteURL(CFURLRef relativeURL) {
    urlObj(relativeURL, "CFURLCopyAbsoluteURL");
    return static_cast<CFURLRef>(CFRetain(relativeURL));
}

CFStringRef CFURLGetString(CFURLRef anURL) { return urlObj(anURL, "CFURLGetString")->string; }

CFURLRef CFURLGetBaseURL(CFURLRef anURL) {
    urlObj(anURL, "CFURLGetBaseURL");
    return nullptr;
}

CFStringRef CFURLCopyScheme(CFURLRef anURL) {
    const URL *u = urlObj(anURL, "CFURLCopyScheme");
    if (u->isFile) return makeStringUTF8("file");
    std::string s = toUTF8(u->string);
    size_t colon = s.find(':');
    if (colon == std::string::npos || colon == 0) return nullptr;
    return makeStringUTF8(s.substr(0, colon));
}

CFStringRef CFURLCopyPath(CFURLRef anURL) {
    const URL *u = urlObj(anURL, "CFURLCopyPath");
    if (!u->isFile) return nullptr;
    std::string s = percentEncode(u->path);
    if (u->isDirectory && u->path != "/") s += '/';
    return makeStringUTF8(s);
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle) {
    const URL *u = urlObj(anURL, "CFURLCopyFileSystemPath");
    return u->isFile ? makeStringUTF8(u->path) : nullptr;
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8 *buffer, CFIndex maxBufLen) {
    const URL *u = urlObj(url, "CFURLGetFileSystemRepresentation");
    if (!u->isFile || !buffer || maxBufLen <= 0 || u->path.size() + 1 > static_cast<size_t>(maxBufLen)) return false;
    std::memcpy(buffer, u->path.c_str(), u->path.size() + 1);
    return true;
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url) {
    const URL *u = urlObj(url, "CFURLCopyLastPathComponent");
    if (u->isFile) return makeStringUTF8(lastComponent(u->path));
    std::string s = toUTF8(u->string);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return makeStringUTF8(percentDecode(lastComponent(s)));
}

CFStringRef CFURLCopyPathExtension(CFURLRef url) {
    CFStringRef last = CFURLCopyLastPathComponent(url);
    std::string s = toUTF8(last);
    CFRelease(last);
    size_t dot = s.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == s.size()) return nullptr;
    return makeStringUTF8(s.substr(dot + 1));
}

Boolean CFURLHasDirectoryPath(CFURLRef anURL) {
    const URL *u = urlObj(anURL, "CFURLHasDirectoryPath");
    if (u->isFile) return u->isDirectory;
    std::u16string tmp;
    std::u16string_view s = strView(u->string, tmp);
    return !s.empty() && s.back() == u'/';
}

}  // extern "C"
