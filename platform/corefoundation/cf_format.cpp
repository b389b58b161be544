// CoreFoundation stand-in: CFStringCreateWithFormat. Supports %@ and the printf
// conversions d i u o x X c C s S f F e E g G a A p %, with flags, width, precision
// (also *), and the length modifiers hh h l ll q z t j L. No positional arguments.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace cf {

namespace {

// Right-aligns by default and left-aligns with the '-' flag. Width is counted in UTF-16 units, and
// a width of -1 (unset) pads nothing. For example, "ab" with width 5 gives three spaces then "ab".
void pad(std::u16string &out, const std::u16string &text, int width, bool left) {
    size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    if (!left && text.size() < w) out.append(w - text.size(), u' ');
    out += text;
    if (left && text.size() < w) out.append(w - text.size(), u' ');
}

// With a precision, at most that many bytes are read, so the string need not be terminated within
// them. Without one, strlen decides the length.
std::u16string decodeCString(const char *s, int precision) {
    size_t n = 0;
    if (precision >= 0) {
        while (n < static_cast<size_t>(precision) && s[n]) n++;
    } else {
        n = std::strlen(s);
    }
    return fromUTF8(std::string_view(s, n));
}

}  // namespace

// Walks the format once, copying literal characters. At each '%' it parses flags, width, precision
// and length modifiers, then dispatches on the conversion character. Arguments come from a
// va_copy, so the caller's list is left for the caller's own va_end.
std::u16string formatString(CFStringRef format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    std::u16string fmtTmp;
    std::u16string_view f = strView(format, fmtTmp);
    std::u16string out;
    size_t i = 0;
    while (i < f.size()) {
        char16_t c = f[i++];
        if (c != u'%') {
            out += c;
            continue;
        }
        // specStart lets an incomplete or unknown spec be copied back verbatim.
        size_t specStart = i - 1;
        std::string flags;
        while (i < f.size() && (f[i] == u'-' || f[i] == u'+' || f[i] == u' ' || f[i] == u'0' || f[i] == u'#' || f[i] == u'\''))
            flags += static_cast<char>(f[i++]);
        int width = -1;
        if (i < f.size() && f[i] == u'*') {
            // A negative * width means left-justify with its absolute value, matching printf.
            width = va_arg(ap, int);
            if (width < 0) {
                flags += '-';
                width = -width;
            }
            i++;
        } else {
            while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') width = (width < 0 ? 0 : width * 10) + (f[i++] - u'0');
        }
        int precision = -1;
        if (i < f.size() && f[i] == u'.') {
            i++;
            // A lone '.' means precision 0, so "%.f" of 2.7 prints "3".
            precision = 0;
            if (i < f.size() && f[i] == u'*') {
                // A negative * precision leaves precision below zero, which every later check
                // treats as no precision.
                precision = va_arg(ap, int);
                i++;
            } else {
                while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') precision = precision * 10 + (f[i++] - u'0');
            }
        }
        std::string len;
        while (i < f.size() && (f[i] == u'h' || f[i] == u'l' || f[i] == u'q' || f[i] == u'z' || f[i] == u't' || f[i] == u'j' ||
                                f[i] == u'L'))
            len += static_cast<char>(f[i++]);
        // A spec cut off by the end of the format is copied literally, so "50%" stays "50%" and no
        // argument is consumed.
        if (i >= f.size()) {
            out.append(f.substr(specStart));
            break;
        }
        char16_t conv = f[i++];
        bool left = flags.find('-') != std::string::npos;

        // Rebuild a printf spec for the numeric conversions.
        auto spec = [&](const char *lengthForPrintf, char cv) {
            std::string s = "%" + flags;
            if (width >= 0) s += std::to_string(width);
            if (precision >= 0) s += "." + std::to_string(precision);
            s += lengthForPrintf;
            s += cv;
            return s;
        };
        // Formats into a 128-byte buffer and retries with an exactly sized string when snprintf
        // reports more. The +1 makes room for the terminator, which the return value excludes. A
        // negative return drops the conversion entirely.
        auto emit = [&](const std::string &spc, auto value) {
            char small[128];
            int n = std::snprintf(small, sizeof small, spc.c_str(), value);
            if (n < 0) return;
            if (static_cast<size_t>(n) < sizeof small) {
                out += fromUTF8(std::string_view(small, static_cast<size_t>(n)));
            } else {
                std::string big(static_cast<size_t>(n) + 1, '\0');
                std::snprintf(big.data(), big.size(), spc.c_str(), value);
                big.resize(static_cast<size_t>(n));
                out += fromUTF8(big);
            }
        };

        switch (conv) {
        case u'%':
            out += u'%';
            break;
        case u'@': {
            CFTypeRef o = va_arg(ap, CFTypeRef);
            std::u16string text;
            if (!o) {
                text = u"(null)";
            } else {
                // Objects render at level 0 and not nested, so a string argument appears unquoted.
                // Precision then truncates the text in UTF-16 units before padding.
                text = describe(o, 0, false);
            }
            if (precision >= 0 && text.size() > static_cast<size_t>(precision)) text.resize(static_cast<size_t>(precision));
            pad(out, text, width, left);
            break;
        }
        case u'd':
        case u'i': {
            char cv = 'd';
            // Each length modifier selects the va_arg type of the promoted argument. hh and h
            // arrive as int and are narrowed before printing, and z and t are read as long.
            if (len == "hh") emit(spec("hh", cv), static_cast<signed char>(va_arg(ap, int)));
            else if (len == "h") emit(spec("h", cv), static_cast<short>(va_arg(ap, int)));
            else if (len == "l") emit(spec("l", cv), va_arg(ap, long));
            else if (len == "ll" || len == "q") emit(spec("ll", cv), va_arg(ap, long long));
            else if (len == "z" || len == "t") emit(spec("l", cv), va_arg(ap, long));
            else if (len == "j") emit(spec("j", cv), va_arg(ap, intmax_t));
            else emit(spec("", cv), va_arg(ap, int));
            break;
        }
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            char cv = static_cast<char>(conv);
            if (len == "hh") emit(spec("hh", cv), static_cast<unsigned char>(va_arg(ap, unsigned)));
            else if (len == "h") emit(spec("h", cv), static_cast<unsigned short>(va_arg(ap, unsigned)));
            else if (len == "l") emit(spec("l", cv), va_arg(ap, unsigned long));
            else if (len == "ll" || len == "q") emit(spec("ll", cv), va_arg(ap, unsigned long long));
            else if (len == "z" || len == "t") emit(spec("l", cv), va_arg(ap, unsigned long));
            else if (len == "j") emit(spec("j", cv), va_arg(ap, uintmax_t));
            else emit(spec("", cv), va_arg(ap, unsigned));
            break;
        }
        case u'f':
        case u'F':
        case u'e':
        case u'E':
        case u'g':
        case u'G':
        case u'a':
        case u'A': {
            char cv = static_cast<char>(conv);
            if (len == "L") emit(spec("L", cv), va_arg(ap, long double));
            else emit(spec("", cv), va_arg(ap, double));
            break;
        }
        case u'c': {
            // The byte is widened to one UTF-16 unit with no UTF-8 decoding, so 0xE9 becomes
            // U+00E9.
            auto ch = static_cast<unsigned char>(va_arg(ap, int));
            pad(out, std::u16string(1, static_cast<char16_t>(ch)), width, left);
            break;
        }
        case u'C': {
            auto ch = static_cast<char16_t>(va_arg(ap, unsigned));
            pad(out, std::u16string(1, ch), width, left);
            break;
        }
        case u's': {
            const char *s = va_arg(ap, const char *);
            pad(out, s ? decodeCString(s, precision) : std::u16string(u"(null)"), width, left);
            break;
        }
        case u'S': {
            const UniChar *s = va_arg(ap, const UniChar *);
            std::u16string text = u"(null)";
            if (s) {
                size_t n = 0;
                while (s[n] && (precision < 0 || n < static_cast<size_t>(precision))) n++;
                text.assign(reinterpret_cast<const char16_t *>(s), n);
            }
            pad(out, text, width, left);
            break;
        }
        case u'p':
            emit(spec("", 'p'), va_arg(ap, void *));
            break;
        case u'n':
            (void)va_arg(ap, void *);  // not supported: nothing is stored
            break;
        default:
            // An unknown conversion is echoed with its flags and width, so "%5k" stays "%5k" and
            // consumes no argument.
            out.append(f.substr(specStart, i - specStart));
            break;
        }
    }
    va_end(ap);
    return out;
}

}  // namespace cf

using namespace cf;

extern "C" {

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFDictionaryRef, CFStringRef format, va_list arguments) {
    // A null format goes to fatal instead of returning NULL.
    if (!format) fatal("CFStringCreateWithFormat: NULL format");
    return makeString(formatString(format, arguments));
}

// Variadic front end; the va_list is ended here after the Arguments variant has used its own copy.
CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions, CFStringRef format, ...) {
    va_list ap;
    va_start(ap, format);
    CFStringRef s = CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, ap);
    va_end(ap);
    return s;
}

}  // extern "C"
