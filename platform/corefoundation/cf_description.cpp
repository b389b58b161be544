// CoreFoundation stand-in: CFCopyDescription's rendering, in the style of an old-style
// property list (as NSDictionary/NSArray describe themselves):
//   {
//       key = value;
//       nested = {
//           a = 1;
//       };
//       list = (
//           x,
//           "two words"
//       );
//   }
// Strings are bare when made only of [A-Za-z0-9_.$/:-], else quoted with escapes
// (\" \\ \n \t \r, other control and non-ASCII characters as \Uxxxx); numbers are decimal;
// booleans 1/0; data <0011aabb ccdd>; dictionaries keep insertion order.
#include "internal.h"

#include <cstdio>

namespace cf {

namespace {

// Each nesting level is four spaces, so level 2 indents by eight.
void indentTo(std::u16string &out, int level) {
  out.append(static_cast<size_t>(level) * 4, u' ');
}

bool isBareChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' ||
         c == u'$' || c == u'/' || c == u':' || c == u'-';
}

// Writes s bare only when every character passes isBareChar. An empty string is never bare and
// comes out as "", so it stays visible. For example, "a b" is written as "a b" with quotes around
// it.
void appendQuoted(std::u16string &out, std::u16string_view s) {
  bool bare = !s.empty();
  for (char16_t c : s)
    if (!isBareChar(c)) bare = false;
  if (bare) {
    out += s;
    return;
  }
  out += u'"';
  for (char16_t c : s) {
    switch (c) {
      case u'"':
        out += u"\\\"";
        break;
      case u'\\':
        out += u"\\\\";
        break;
      case u'\n':
        out += u"\\n";
        break;
      case u'\t':
        out += u"\\t";
        break;
      case u'\r':
        out += u"\\r";
        break;
      default:
        // Control characters below space, DEL and anything above ASCII become \U plus four
        // lowercase hex digits: é (0xE9) becomes \U00e9. The two halves of a surrogate pair are
        // escaped separately.
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\U%04x", static_cast<unsigned>(c));
          for (const char *p = buf; *p; p++) out += static_cast<char16_t>(*p);
        } else {
          out += c;
        }
    }
  }
  out += u'"';
}

void appendValue(std::u16string &out, const void *value, CFStringRef (*copyDescription)(const void *), int level);

// A string is quoted only when nested inside a container. At top level it is appended as-is, so %@
// of a string prints its raw text. Arrays and dictionaries put each element on its own line one
// level deeper and close at the caller's level. Any other type uses its own describe().
void appendObject(std::u16string &out, CFTypeRef cf, int level, bool nested) {
  CFTypeID t = CFGetTypeID(cf);
  if (t == kTypeString) {
    std::u16string tmp;
    std::u16string_view v = strView(static_cast<CFStringRef>(cf), tmp);
    if (nested)
      appendQuoted(out, v);
    else
      out += v;
    return;
  }
  if (t == kTypeArray) {
    auto *a = static_cast<const Array *>(obj(cf));
    out += u"(\n";
    for (size_t i = 0; i < a->values.size(); i++) {
      indentTo(out, level + 1);
      appendValue(out, a->values[i], a->cb.copyDescription, level + 1);
      // The last element gets no trailing comma.
      out += i + 1 < a->values.size() ? u",\n" : u"\n";
    }
    indentTo(out, level);
    out += u')';
    return;
  }
  if (t == kTypeDictionary) {
    auto *d = static_cast<const Dictionary *>(obj(cf));
    out += u"{\n";
    // Entries are written in the order forEach visits them, with keys and values both rendered one
    // level deeper.
    d->forEach([&](const void *k, const void *v) {
      indentTo(out, level + 1);
      appendValue(out, k, d->kcb.copyDescription, level + 1);
      out += u" = ";
      appendValue(out, v, d->vcb.copyDescription, level + 1);
      out += u";\n";
    });
    indentTo(out, level);
    out += u'}';
    return;
  }
  out += obj(cf)->describe();
}

// The container's copyDescription callback decides the rendering. CFCopyDescription means the
// element is a CF object, rendered recursively and quoted. Any other callback's string is appended
// unquoted. A null value or a missing callback prints the raw pointer as <%p>.
void appendValue(std::u16string &out, const void *value, CFStringRef (*copyDescription)(const void *), int level) {
  if (copyDescription == CFCopyDescription && value) {
    appendObject(out, value, level, true);
  } else if (copyDescription && value) {
    CFStringRef s = copyDescription(value);
    if (s) {
      std::u16string tmp;
      out += strView(s, tmp);
      // The returned string is owned here and released once its text is copied; a callback
      // returning NULL adds nothing.
      CFRelease(s);
    }
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<%p>", value);
    for (const char *p = buf; *p; p++) out += static_cast<char16_t>(*p);
  }
}

}  // namespace

// indent sets the starting level for nested lines; nested decides whether a top-level string is
// quoted.
std::u16string describe(CFTypeRef cf, int indent, bool nested) {
  std::u16string out;
  appendObject(out, cf, indent, nested);
  return out;
}

}  // namespace cf
