#!/usr/bin/env python3
"""Compares every declaration of the stand-in headers with a macOS SDK.

    macos_sdk_layout.py <SDK path> [--keep DIR]

The checks are generated from the stand-in headers themselves (platform/include,
without the stand-in's own control headers in platform/include/standin), so a
declaration added there is checked from then on:

  1. clang dumps the headers' declarations as JSON; every typedef, struct (size,
     alignment, each member's offset, size and type), function (type and the
     nullability of its pointers), enum constant, variable and macro they declare
     becomes one or more checks, one C++ line each.
  2. A probe program built against the stand-in on this machine prints the values
     the stand-in gives them (sizes, offsets, constant values and types).
  3. The checks, with those values, are compiled against the SDK for x86_64 and arm64
     macOS 13, syntax only. A line the compiler rejects is a failed check; it is
     dropped and the file compiled again until it compiles cleanly.

Names that begin with RINGFOLD_ are the stand-in's own (include guards, helpers)
and are not Apple names. One line per check; the last line is the summary; the
exit status is 1 when any check fails.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
INCLUDE = os.path.join(ROOT, "platform", "include")
OWN_DIRS = ("standin",)  # the stand-in's test-control headers
OWN_PREFIX = "RINGFOLD_"
TARGETS = ("x86_64", "arm64")
CXX = os.environ.get("CXX_FOR_SDK_CHECK", "clang++")


def stand_in_headers():
    found = []
    for dirpath, dirnames, filenames in os.walk(INCLUDE):
        rel_dir = os.path.relpath(dirpath, INCLUDE)
        if rel_dir.split(os.sep)[0] in OWN_DIRS:
            continue
        for f in filenames:
            if f.endswith(".h"):
                found.append(os.path.normpath(os.path.join(rel_dir, f)))
    return sorted(found)


def includes(headers):
    return "".join(f"#include <{h}>\n" for h in headers)


# ---------------------------------------------------------------------------
# 1. The stand-in's declarations.

def dump_ast(headers, work):
    src = os.path.join(work, "standin_decls.cpp")
    with open(src, "w") as f:
        f.write(includes(headers))
    out = subprocess.run(
        [CXX, "-x", "c++", "-std=c++20", "-fblocks", "-I", INCLUDE, "-fsyntax-only",
         "-Xclang", "-ast-dump=json", src],
        check=True, stdout=subprocess.PIPE).stdout
    return json.loads(out)


NULLABILITY = re.compile(r"\b(_Nonnull|_Nullable|_Null_unspecified|_Nullable_result)\b")


class Decls:
    def __init__(self):
        self.typedefs = []    # (name, canonical type)
        self.records = []     # (name, [(member, canonical type or None)], is_class)
        self.enums = []       # (enum name or None, [constant names])
        self.functions = []   # (name, type, type with nullability, canonical type, params, is_static)
        self.variables = []   # (name, canonical type)
        self.macros = []      # (name, is_function_like)
        self.seen = set()


def walk_decls(ast, headers):
    """Top-level declarations whose location is in one of `headers`."""
    wanted = {os.path.join(INCLUDE, h) for h in headers}
    current = [None]

    def note(loc):
        if not loc:
            return
        if "spellingLoc" in loc:
            note(loc["spellingLoc"])
            note(loc["expansionLoc"])
            return
        if "file" in loc:
            current[0] = os.path.normpath(loc["file"])

    def visit(node, top, out):
        note(node.get("loc"))
        where = current[0]
        rng = node.get("range") or {}
        note(rng.get("begin"))
        note(rng.get("end"))
        if node.get("kind") == "LinkageSpecDecl":
            for child in node.get("inner", []):
                visit(child, True, out)
            return
        if top and where in wanted and not node.get("isImplicit"):
            out.append(node)
        for child in node.get("inner", []):
            visit(child, False, out)

    out = []
    for node in ast.get("inner", []):
        visit(node, True, out)
    return out


def canonical(t):
    # A va_list parameter decays to a type that differs between targets: name it.
    return t.get("desugaredQualType", t["qualType"]).replace("__va_list_tag *", "va_list")


def unnamed(type_text):
    return "(unnamed" in type_text or "(anonymous" in type_text


def collect(ast, headers):
    d = Decls()
    nodes = walk_decls(ast, headers)
    # Anonymous structs take the name of the typedef that names them.
    typedef_of = {}
    for n in nodes:
        if n["kind"] == "TypedefDecl":
            decl = find_owned_tag(n)
            if decl is not None:
                typedef_of.setdefault(decl, n["name"])

    def fields_of(rec, prefix=""):
        out = []
        inner = rec.get("inner", [])
        for i, c in enumerate(inner):
            if c["kind"] != "FieldDecl":
                continue
            t = canonical(c["type"])
            if not c.get("name"):
                # An anonymous struct or union member: its members are members of the
                # enclosing struct, at their own offsets.
                nested = find_record_before(inner, i)
                if nested is not None:
                    out.extend(fields_of(nested))
                continue
            out.append((c["name"], None if unnamed(t) else t))
        return out

    for n in nodes:
        kind = n["kind"]
        name = n.get("name")
        if kind in ("TypedefDecl", "TypeAliasDecl"):
            t = canonical(n["type"])
            if re.fullmatch(r"\w+", t) and find_owned_tag(n, named=True) is not None:
                t = "struct " + t  # C++ prints a struct's name without its tag keyword
            d.typedefs.append((name, t))
        elif kind in ("CXXRecordDecl", "RecordDecl"):
            if not n.get("completeDefinition"):
                continue
            rname = f"{n.get('tagUsed', 'struct')} {name}" if name else typedef_of.get(n["id"])
            if not rname or rname in d.seen:
                continue
            d.seen.add(rname)
            is_class = any(c["kind"] in ("CXXMethodDecl", "CXXDestructorDecl")
                           for c in n.get("inner", []))
            d.records.append((rname, [] if is_class else fields_of(n), is_class))
        elif kind == "EnumDecl":
            consts = [c["name"] for c in n.get("inner", []) if c["kind"] == "EnumConstantDecl"]
            d.enums.append((name, consts))
        elif kind == "FunctionDecl":
            if name in d.seen:
                continue
            d.seen.add(name)
            params = [p["type"]["qualType"] if "qualType" in p.get("type", {}) else None
                      for p in n.get("inner", []) if p["kind"] == "ParmVarDecl"]
            params_canon = [canonical(p["type"]) for p in n.get("inner", [])
                            if p["kind"] == "ParmVarDecl"]
            sugared = n["type"]["qualType"].replace("__va_list_tag *", "va_list")
            plain = re.sub(r"\s*\b(_Nonnull|_Nullable|_Null_unspecified|_Nullable_result)\b", "", sugared)
            d.functions.append((name, plain, sugared, canonical(n["type"]),
                                list(zip(params, params_canon)),
                                n.get("storageClass") == "static"))
        elif kind == "VarDecl":
            d.variables.append((name, canonical(n["type"])))
    return d


def find_owned_tag(typedef_node, named=False):
    """The id of the struct a typedef names (`typedef struct {...} Name;`); with
    `named`, only when the struct has a tag name of its own."""
    stack = list(typedef_node.get("inner", []))
    while stack:
        t = stack.pop()
        if t.get("kind") == "RecordType":
            decl = t.get("decl", {})
            return decl.get("id") if decl.get("name") or not named else None
        stack.extend(t.get("inner", []))
    return None


def find_record_before(inner, index):
    for j in range(index - 1, -1, -1):
        if inner[j]["kind"] in ("CXXRecordDecl", "RecordDecl"):
            return inner[j]
    return None


DEFINE = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)(\()?")


def collect_macros(headers, d):
    names = []
    for h in headers:
        with open(os.path.join(INCLUDE, h)) as f:
            for line in f:
                m = DEFINE.match(line)
                if m and not m.group(1).startswith(OWN_PREFIX):
                    names.append((m.group(1), bool(m.group(2))))
    seen = set()
    for name, fn in names:
        if name not in seen:
            seen.add(name)
            d.macros.append((name, fn))


# ---------------------------------------------------------------------------
# Compiling with failures dropped line by line.

DIAG = re.compile(r"^(.*?):(\d+):\d+: (error|warning): (.*)$")


def compile_dropping(path, lines, first_check_line, flags):
    """Compiles `lines` (written to `path`), blanking check lines the compiler rejects,
    until it compiles. Answers {line number: first message}."""
    failed = {}
    body = list(lines)
    for _ in range(50):
        with open(path, "w") as f:
            f.write("\n".join(body) + "\n")
        r = subprocess.run([CXX] + flags + [path], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode == 0:
            return failed
        new = {}
        for out_line in r.stdout.splitlines():
            m = DIAG.match(out_line)
            if not m or m.group(3) != "error" or os.path.abspath(m.group(1)) != path:
                continue
            n = int(m.group(2))
            if n >= first_check_line and n not in failed:
                new.setdefault(n, m.group(4))
        if not new:
            sys.stderr.write(r.stdout[-4000:])
            raise SystemExit(f"check-macos-sdk: {path} does not compile outside its check lines")
        failed.update(new)
        for n in new:
            body[n - 1] = ""
    raise SystemExit("check-macos-sdk: the checks do not settle")


SUPPORT = r"""
#include <cstddef>
#include <type_traits>
namespace ck {
template <class T> struct base { using type = std::remove_cv_t<std::remove_reference_t<T>>; };
template <class T> requires std::is_enum_v<std::remove_cv_t<std::remove_reference_t<T>>>
struct base<T> { using type = std::underlying_type_t<std::remove_cv_t<std::remove_reference_t<T>>>; };
template <class T> using base_t = typename base<T>::type;
template <class T> constexpr bool is_enum = std::is_enum_v<std::remove_cv_t<std::remove_reference_t<T>>>;
template <class T> constexpr bool eq(T v, __int128 w) { return static_cast<__int128>(v) == w; }
constexpr bool streq(const char *a, const char *b) {
  for (;; ++a, ++b) { if (*a != *b) return false; if (!*a) return true; }
}
template <class T> constexpr bool field_size(std::size_t n) { return sizeof(T) == n; }
}  // namespace ck
"""

PROBE_SUPPORT = SUPPORT + r"""
#include <cstdio>
namespace ck {
template <class T> const char *type_text() { return __PRETTY_FUNCTION__; }
template <class T> void kind(int id) {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (std::is_integral_v<U> || std::is_enum_v<U>)
    std::printf("%d\tint\t%s\t%d\t%s\n", id, type_text<base_t<U>>(), int(std::is_enum_v<U>),
                type_text<decltype(+U())>());
  else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>)
    std::printf("%d\tstr\n", id);
  else
    std::printf("%d\ttype\t%s\n", id, type_text<T>());
}
template <class T> void value(int id, T v) {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    using B = base_t<T>;
    if constexpr (std::is_signed_v<B>) std::printf("%d\tval\t%lld\n", id, (long long)v);
    else std::printf("%d\tval\t%llu\n", id, (unsigned long long)v);
  }
}
inline void value(int id, const char *s) {
  std::printf("%d\tval\t", id);
  for (; *s; ++s) std::printf("%02x", (unsigned char)*s);
  std::printf("\n");
}
inline void num(int id, unsigned long long n) { std::printf("%d\tval\t%llu\n", id, n); }
}  // namespace ck
"""


def type_from_pretty(text):
    m = re.search(r"\[T = (.*)\]$", text)
    return m.group(1) if m else None


# ---------------------------------------------------------------------------
# 2. The stand-in's values.

def probe(d, headers, work):
    items = []   # (id, statement)

    def add(stmt):
        items.append((len(items), stmt))
        return len(items) - 1

    plan = {}
    for name, members, is_class in d.records:
        plan[("size", name)] = add(f"ck::num(@, sizeof({name}));")
        plan[("align", name)] = add(f"ck::num(@, alignof({name}));")
        for m, _ in members:
            plan[("offset", name, m)] = add(f"ck::num(@, offsetof({name}, {m}));")
            plan[("msize", name, m)] = add(f"ck::num(@, sizeof((({name} *)nullptr)->{m}));")
    constants = [c for _, cs in d.enums for c in cs]
    constants += [m for m, fn in d.macros if not fn]
    for c in constants:
        plan[("kind", c)] = add(f"ck::kind<decltype(({c}))>(@);")
        plan[("value", c)] = add(f"{{ constexpr auto v = {c}; ck::value(@, v); }}")
    head = "#include <cstddef>\n" + includes(headers) + PROBE_SUPPORT + "int main() {\n"
    first = head.count("\n") + 1
    lines = head.splitlines() + [s.replace("@", str(i)) for i, s in items] + ["}"]
    src = os.path.join(work, "probe.cpp")
    flags = ["-x", "c++", "-std=c++20", "-fblocks", "-I", INCLUDE, "-w", "-fsyntax-only"]
    failed = compile_dropping(src, lines, first, flags)
    exe = os.path.join(work, "probe")
    subprocess.run([CXX, "-x", "c++", "-std=c++20", "-fblocks", "-I", INCLUDE, "-w", src,
                    "-o", exe], check=True)
    results = {}
    for line in subprocess.run([exe], check=True, stdout=subprocess.PIPE,
                               text=True).stdout.splitlines():
        parts = line.split("\t")
        results.setdefault(int(parts[0]), []).append(parts[1:])
    return plan, results, failed


# ---------------------------------------------------------------------------
# 3. The checks.

def c_string(hexed):
    raw = bytes.fromhex(hexed)
    return '"' + "".join(chr(b) if 32 <= b < 127 and chr(b) not in '"\\?' else f"\\x{b:02x}\"\""
                         for b in raw) + '"'


POINTERISH = re.compile(r"(\*|\^)\s*(const\s*)?$|^[^(]*\((\*|\^)")


def with_nullability(sugared, canonical_type):
    """The type as the stand-in wrote it, with _Null_unspecified on a top-level pointer
    that has no nullability, so that a redeclaration states every pointer's nullability."""
    if NULLABILITY.search(sugared) or not POINTERISH.search(canonical_type):
        return sugared
    if re.search(r"\(\s*[*^]", sugared):
        return None  # a function pointer spelled in place: leave it to the type check
    return sugared + " _Null_unspecified"


def split_function_type(t):
    """'RET (P1, P2)' -> ('RET', variadic); None when the return type is not plain."""
    if not t.endswith(")"):
        return None
    depth = 0
    for i in range(len(t) - 1, -1, -1):
        if t[i] == ")":
            depth += 1
        elif t[i] == "(":
            depth -= 1
            if depth == 0:
                ret = t[:i].strip()
                if "(" in ret:
                    return None
                return ret, t[i:].rstrip(")").rstrip().endswith("...")
    return None


def split_params(t):
    """The parameters of function type text 'RET (P1, P2, ...)', as written (so with
    attributes such as noescape); '...' and a lone 'void' are left out."""
    depth, start, out = 0, None, []
    for i in range(len(t) - 1, -1, -1):
        if t[i] == ")":
            depth += 1
        elif t[i] == "(":
            depth -= 1
            if depth == 0:
                start = i
                break
    if start is None:
        return None
    depth, cur = 0, ""
    for ch in t[start + 1:-1]:
        if ch in "(<[":
            depth += 1
        elif ch in ")>]":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return [p for p in out if p not in ("...", "void")]


class Check:
    def __init__(self, label, name, code):
        self.label, self.name, self.code = label, name, code
        self.failures = {}   # target -> message


def make_checks(d, plan, results):
    checks = []

    def struct(name):
        return name if name.startswith(("struct ", "union ", "class ")) else "struct " + name

    def val(key):
        r = results.get(plan.get(key), [])
        for p in r:
            if p[0] == "val":
                return p[1]
        return None

    def kind(key):
        r = results.get(plan.get(key), [])
        return r[0] if r else None

    def sa(cond, label):
        return f"static_assert({cond}, \"{label}\");"

    for name, t in d.typedefs:
        label = f"typedef {name}"
        if unnamed(t):
            checks.append(Check(label, name, f"using ck_t_{name} = {name};"))
        else:
            checks.append(Check(label + f" = {t}", name, sa(f"std::is_same_v<{name}, {t}>", label)))
    for name, members, is_class in d.records:
        size, align = val(("size", name)), val(("align", name))
        checks.append(Check(f"{struct(name)} size {size}", name, sa(f"sizeof({name}) == {size}", name)))
        checks.append(Check(f"{struct(name)} alignment {align}", name, sa(f"alignof({name}) == {align}", name)))
        for m, t in members:
            off, ms = val(("offset", name, m)), val(("msize", name, m))
            checks.append(Check(f"{struct(name)} member {m} offset {off}", name,
                                sa(f"offsetof({name}, {m}) == {off}", f"{name}.{m}")))
            checks.append(Check(f"{struct(name)} member {m} size {ms}", name,
                                sa(f"sizeof((({name} *)nullptr)->{m}) == {ms}", f"{name}.{m}")))
            if t is not None:
                checks.append(Check(f"{struct(name)} member {m} type {t}", name,
                                    sa(f"std::is_same_v<decltype((({name} *)nullptr)->{m}), {t}>", f"{name}.{m}")))
    enum_of = {}
    for ename, consts in d.enums:
        for c in consts:
            enum_of[c] = ename
    constants = [c for _, cs in d.enums for c in cs] + [m for m, fn in d.macros if not fn]
    existence_only = [m for m, fn in d.macros if fn]
    for c in constants:
        k = kind(("kind", c))
        v = val(("value", c))
        if k is None:
            existence_only.append(c)
            continue
        if k[0] == "int":
            base = type_from_pretty(k[1])
            is_enum = k[2] == "1"
            promoted = type_from_pretty(k[3])
            checks.append(Check(f"constant {c} = {v}", c, sa(f"ck::eq({c}, (__int128){v}LL)" if not v.isdigit()
                                                          else f"ck::eq({c}, (__int128){v}ULL)", c)))
            what = ("enumerator of a named enum " + enum_of[c]) if enum_of.get(c) else \
                   ("enumerator" if is_enum else "value")
            checks.append(Check(f"constant {c} type: {what} of {base}, promoted to {promoted}", c,
                                sa(f"std::is_same_v<ck::base_t<decltype(({c}))>, {base}> && "
                                   f"std::is_same_v<decltype(+({c})), {promoted}> && "
                                   f"ck::is_enum<decltype(({c}))> == {str(is_enum).lower()}", c)))
            if enum_of.get(c):
                checks.append(Check(f"constant {c} enum type {enum_of[c]}", c,
                                    sa(f"std::is_same_v<std::remove_cv_t<decltype({c})>, {enum_of[c]}>", c)))
        elif k[0] == "str":
            checks.append(Check(f"constant {c} = {bytes.fromhex(v).decode(errors='replace')!r}", c,
                                sa(f"ck::streq({c}, {c_string(v)})", c)))
        else:
            t = type_from_pretty(k[1])
            checks.append(Check(f"constant {c} type {t}", c,
                                sa(f"std::is_same_v<decltype(({c})), {t}>", c)))
    for name, t in d.variables:
        checks.append(Check(f"variable {name} type {t}", name,
                            sa(f"std::is_same_v<decltype({name}), {t}>", name)))
    redeclarations = []
    for name, t, sugared, canon, params, is_static in d.functions:
        checks.append(Check(f"function {name} type {t}", name,
                            sa(f"std::is_same_v<decltype({name}), {t}>", name)))
        if is_static:
            continue
        split = split_function_type(sugared)
        canon_split = split_function_type(canon)
        if not split or not canon_split:
            continue
        ret = with_nullability(split[0], canon_split[0])
        written = split_params(sugared)
        if written is None or len(written) != len(params):
            continue
        ps = [with_nullability(p, c) for p, (_, c) in zip(written, params)]
        if ret is None or None in ps:
            continue
        plist = ", ".join(ps + (["..."] if split[1] else [])) or "void"
        decl = f"extern \"C\" {ret} {name}({plist});"
        redeclarations.append(Check(f"function {name} nullability {ret} ({plist})", name, decl))
    # Redeclarations last: a rejected one cannot disturb another check.
    return checks + redeclarations, existence_only


def sdk_flags(sdk, target):
    return ["-x", "c++", "-std=c++20", "-stdlib=libc++", "-fblocks",
            "-target", f"{target}-apple-macos13", "-isysroot", sdk, "-fsyntax-only",
            "-ferror-limit=0", "-Wno-everything", "-Werror=nullability"]


def run_against_sdk(sdk, headers, checks, work):
    head = (includes(headers) + SUPPORT).splitlines()
    first = len(head) + 1
    for target in TARGETS:
        path = os.path.join(work, f"layout_{target}.cpp")
        failed = compile_dropping(path, head + [c.code for c in checks], first,
                                  sdk_flags(sdk, target))
        for n, msg in failed.items():
            checks[n - first].failures[target] = msg


def sdk_macros(sdk, headers, work, target):
    src = os.path.join(work, "macros.cpp")
    with open(src, "w") as f:
        f.write(includes(headers))
    out = subprocess.run([CXX, "-x", "c++", "-std=c++20", "-stdlib=libc++", "-fblocks",
                          "-target", f"{target}-apple-macos13", "-isysroot", sdk, "-E", "-dM", src],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return {m.group(1) for m in map(DEFINE.match, out.splitlines()) if m}


MISSING = re.compile(r"(undeclared identifier|unknown type name|no type named|no member named) '([^']+)'")


def main():
    args = sys.argv[1:]
    keep = None
    if "--keep" in args:
        i = args.index("--keep")
        keep = args[i + 1]
        del args[i:i + 2]
    if len(args) != 1:
        sys.exit("usage: macos_sdk_layout.py <SDK path> [--keep DIR]")
    sdk = args[0]
    work = keep or tempfile.mkdtemp(prefix="ringfold-sdk-check-")
    os.makedirs(work, exist_ok=True)
    headers = stand_in_headers()
    d = collect(dump_ast(headers, work), headers)
    collect_macros(headers, d)
    plan, results, _ = probe(d, headers, work)
    checks, existence_only = make_checks(d, plan, results)
    run_against_sdk(sdk, headers, checks, work)
    defined = {t: sdk_macros(sdk, headers, work, t) for t in TARGETS}
    for name in existence_only:
        c = Check(f"macro {name} defined", name, None)
        for t in TARGETS:
            if name not in defined[t]:
                c.failures[t] = f"'{name}' is not defined by the SDK"
        checks.append(c)

    missing, differences = set(), 0
    for c in checks:
        if not c.failures:
            print(f"ok    {c.label}")
            continue
        msgs = sorted(set(c.failures.values()))
        absent = any(m for m in msgs if (MISSING.search(m) and MISSING.search(m).group(2) == c.name)
                     or "is not defined by the SDK" in m)
        if absent:
            missing.add(c.name)
        else:
            differences += 1
        where = ",".join(t for t in TARGETS if t in c.failures)
        tag = "MISSING" if absent else "FAIL "
        print(f"{tag} {c.label} [{where}]: {msgs[0]}")
    failed = sum(1 for c in checks if c.failures)
    print(f"macOS SDK layout: {len(checks)} checks, {failed} failed: "
          f"{differences} differences, {len(missing)} names missing from the SDK")
    if not keep:
        for f in os.listdir(work):
            os.remove(os.path.join(work, f))
        os.rmdir(work)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
