#!/bin/sh
# Checks the sources and the stand-in against a macOS SDK, without a Mac:
#   scripts/check-macos-sdk.sh <SDK path> [<macOS floor library stubs>]
# (on a Mac: scripts/check-macos-sdk.sh "$(xcrun --show-sdk-path)")
#
# 1. Every translation unit of kq-audio and RingfoldAudio8 (the source lists of
#    tool/CMakeLists.txt and driver/CMakeLists.txt; a .c or .cpp file under tool/ or
#    driver/ that neither list names is a failure) compiles for the oldest macOS we
#    support (CMAKE_OSX_DEPLOYMENT_TARGET) on x86_64 and arm64 against the SDK, with the
#    project's warning flags as errors plus -Werror=unguarded-availability-new.
# 2. The objects link into kq-audio (an executable, with tool/Info.plist in its
#    __TEXT,__info_plist section) and RingfoldAudio8 (a bundle, with
#    driver/exports.txt) against the SDK, and then again against the library stubs of
#    the oldest macOS we support (second argument or RINGFOLD_MACOS_FLOOR; skipped
#    with one line when neither is given), so that an import newer than that fails.
#    Each linked binary: every import comes from a library; LC_BUILD_VERSION says
#    macOS with that minimum; it imports only CoreAudio, CoreFoundation, libSystem
#    and libc++. The bundle exports exactly the factories its Info.plist names, and
#    that plist names the bundle's executable; kq-audio carries its Info.plist.
# 3. Every declaration of the stand-in headers (platform/include) matches the SDK's:
#    scripts/macos_sdk_layout.py generates those checks from the headers.
# One line per check, then a summary line; exit status 1 when any check fails.
#
# Tools: CXX_FOR_SDK_CHECK (default clang++; CXX_FOR_SDK_CHECK=clang++-19 checks with
# clang 19); the linker comes from -fuse-ld=lld (ld64.lld of that clang's LLVM) except
# on a Mac, where the system's linker serves (SDK_CHECK_LDFLAGS replaces that choice);
# llvm-objdump and llvm-nm of the compiler's major version (llvm-objdump-19), else
# -14, else unversioned.
set -eu
if [ $# -lt 1 ] || [ $# -gt 2 ] || [ ! -d "$1" ]; then
  echo "usage: scripts/check-macos-sdk.sh <SDK path> [<macOS floor library stubs>]" >&2
  exit 2
fi
sdk=$(cd "$1" && pwd)
floor=${2:-${RINGFOLD_MACOS_FLOOR:-}}
if [ -n "$floor" ]; then
  if [ ! -f "$floor/usr/lib/libSystem.tbd" ]; then
    echo "check-macos-sdk: $floor holds no usr/lib/libSystem.tbd: not a folder of macOS library stubs" >&2
    exit 2
  fi
  floor=$(cd "$floor" && pwd)
fi
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

cxx=${CXX_FOR_SDK_CHECK:-clang++}
# ld64.lld takes the deployment target and SDK version from -platform_version; on a Mac,
# clang passes them to the system's linker itself.
if [ "$(uname -s)" = Darwin ]; then
  ldflags=${SDK_CHECK_LDFLAGS-}
  explicit_platform=0
else
  ldflags=${SDK_CHECK_LDFLAGS--fuse-ld=lld}
  explicit_platform=1
fi
first_tool() {
  for t in "$@"; do
    if command -v "$t" >/dev/null 2>&1; then echo "$t"; return 0; fi
  done
  echo "check-macos-sdk: none of $* found (Debian: llvm-14, llvm-19)" >&2
  exit 2
}
# The binary tools of the compiler's own LLVM first: an older llvm-objdump does not
# read the exports of what a newer ld64.lld links (chained fixups).
major=$("$cxx" -dumpversion 2>/dev/null | cut -d. -f1)
objdump=$(first_tool ${major:+"llvm-objdump-$major"} llvm-objdump-14 llvm-objdump)
nm=$(first_tool ${major:+"llvm-nm-$major"} llvm-nm-14 llvm-nm)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of the floor stubs in which a symbolic link that became a small file holding
# its target's name (as a checkout without symbolic links leaves libc++.tbd and
# libSystem.tbd) is a link again; ld64.lld reads such a file as garbage.
if [ -n "$floor" ]; then
  cp -R "$floor" "$work/floor"
  chmod -R u+w "$work/floor"
  find "$work/floor" -name '*.tbd' -type f -size -200c | while read -r stub; do
    target=$(head -c 200 "$stub")
    case "$target" in
      */* | *[!A-Za-z0-9._+-]*) ;;
      *) if [ -f "$(dirname "$stub")/$target" ]; then ln -sf "$target" "$stub"; fi ;;
    esac
  done
  floor_root=$work/floor
fi

# The oldest macOS we support, from the top-level CMakeLists.txt; the SDK's version
# from its own headers.
min=$(sed -n 's/^ *set(CMAKE_OSX_DEPLOYMENT_TARGET "\([0-9.]*\)".*/\1/p' CMakeLists.txt)
[ -n "$min" ] || { echo "check-macos-sdk: no CMAKE_OSX_DEPLOYMENT_TARGET in CMakeLists.txt" >&2; exit 2; }
sdk_max=$(echo __MAC_OS_X_VERSION_MAX_ALLOWED |
  "$cxx" -E -P -x c -target "x86_64-apple-macos$min" -isysroot "$sdk" -include AvailabilityMacros.h - | tail -1)
case "$sdk_max" in
  [0-9][0-9][0-9][0-9][0-9][0-9]) sdk_version=$((sdk_max / 10000)).$((sdk_max / 100 % 100)) ;;
  *) echo "check-macos-sdk: cannot read the SDK's version (__MAC_OS_X_VERSION_MAX_ALLOWED = $sdk_max)" >&2; exit 2 ;;
esac

# The project's warning flags, from the top-level CMakeLists.txt.
warnings=$(sed -n 's/^ *add_compile_options(\(-W[^)]*\)).*/\1/p' CMakeLists.txt | tr '\n' ' ')
flags="-c -O2 -fblocks $warnings -Werror -Werror=unguarded-availability-new"

failed=0
total=0
links=0
checks=0
check_failed=0
pass() { checks=$((checks + 1)); echo "ok    $1"; }
fail() { checks=$((checks + 1)); check_failed=$((check_failed + 1)); echo "FAIL  $1"; }

# The .c and .cpp files named between "<opening>" and the next ")" of a CMake file,
# with the file's folder in front.
cmake_sources() {
  awk -v start="$2" -v dir="$(dirname "$1")" '
    !on && index($0, start) == 1 { on = 1; $0 = substr($0, length(start) + 1) }
    on {
      closing = index($0, ")")
      if (closing) $0 = substr($0, 1, closing - 1)
      for (i = 1; i <= NF; i++) if ($i ~ /\.(c|cpp)$/) print dir "/" $i
      if (closing) on = 0
    }' "$1"
}
# kq-audio is main.cpp plus the kq_audio_core library.
tool_sources=$(cmake_sources tool/CMakeLists.txt "add_library(kq_audio_core"; cmake_sources tool/CMakeLists.txt "add_executable(kq-audio")
driver_sources=$(cmake_sources driver/CMakeLists.txt "set(RINGFOLD_DRIVER_SOURCES")
[ -n "$tool_sources" ] || fail "sources: no kq-audio source list in tool/CMakeLists.txt (add_library(kq_audio_core ...), add_executable(kq-audio ...))"
[ -n "$driver_sources" ] || fail "sources: no RingfoldAudio8 source list in driver/CMakeLists.txt (set(RINGFOLD_DRIVER_SOURCES ...))"
for src in $tool_sources $driver_sources; do
  [ -f "$src" ] || fail "sources: $src is listed in CMake but does not exist"
done
unlisted=0
for src in $(find tool driver \( -name '*.cpp' -o -name '*.c' \) | sort); do
  if ! printf '%s\n' "$tool_sources" "$driver_sources" | grep -qxF "$src"; then
    unlisted=$((unlisted + 1))
    fail "sources: $src is in no source list this check links (add_library(kq_audio_core ...) or add_executable(kq-audio ...) in tool/CMakeLists.txt, set(RINGFOLD_DRIVER_SOURCES ...) in driver/CMakeLists.txt)"
  fi
done
[ "$unlisted" -ne 0 ] || pass "sources: every .c/.cpp of tool/ and driver/ is in kq-audio's or RingfoldAudio8's CMake source list"

# compile <arch> <binary> <sources...>: objects in $work/<arch>/<binary>/; status 1
# when any failed.
compile() {
  arch=$1 binary=$2
  shift 2
  mkdir -p "$work/$arch/$binary"
  compile_failed=0
  for src in "$@"; do
    [ -f "$src" ] || continue
    total=$((total + 1))
    case "$src" in
      *.c) lang="-x c -std=gnu17" ;;
      *) lang="-x c++ -std=c++20 -stdlib=libc++" ;;
    esac
    case "$src" in
      driver/*) extra="-fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden -Idriver" ;;
      *) extra="-fno-exceptions -Itool" ;;
    esac
    obj="$work/$arch/$binary/$(printf '%s' "$src" | tr / _).o"
    # shellcheck disable=SC2086
    if out=$("$cxx" $lang -target "$arch-apple-macos$min" -isysroot "$sdk" $flags $extra "$src" -o "$obj" 2>&1); then
      echo "ok    compile $src [$arch]"
    else
      failed=$((failed + 1))
      compile_failed=1
      echo "FAIL  compile $src [$arch]: $(printf '%s\n' "$out" | grep -m1 -E 'error' || printf '%s' "$out" | head -1)"
    fi
  done
  return "$compile_failed"
}

# link <arch> <binary> <root name> <root> <sdk version> <output> <extra flags...>
link() {
  arch=$1 binary=$2 rootname=$3 root=$4 version=$5 output=$6
  shift 6
  links=$((links + 1))
  platform=""
  [ "$explicit_platform" = 0 ] || platform="-Wl,-platform_version,macos,$min,$version"
  # shellcheck disable=SC2086
  if out=$("$cxx" -target "$arch-apple-macos$min" -isysroot "$root" -stdlib=libc++ $ldflags \
      $platform "$work/$arch/$binary"/*.o \
      -framework CoreAudio -framework CoreFoundation "$@" -o "$output" 2>&1); then
    pass "link $binary [$arch, $rootname]"
    return 0
  fi
  # Each distinct error once, with the first place that refers to it.
  errors=$(printf '%s\n' "$out" | grep -v 'linker command failed' | awk -v work="$work/" '
    /error/ { want = !seen[$0]++; if (want) print; next }
    want && /^>>> referenced by/ { i = index($0, work); if (i) $0 = substr($0, 1, i - 1) substr($0, i + length(work)); print; want = 0 }')
  [ -n "$errors" ] || errors=$(printf '%s\n' "$out" | head -3)
  fail "link $binary [$arch, $rootname]: $(printf '%s\n' "$errors" | head -1)"
  printf '%s\n' "$errors" | sed '1d; s/^/      /'
  return 1
}

# inspect <binary file> <label>: the checks every linked binary gets.
inspect() {
  file=$1 label=$2
  unbound=$("$nm" -m -u "$file" | grep -v '(from ' || true)
  if [ -z "$unbound" ]; then
    pass "imports of $label: each from a library"
  else
    fail "imports of $label: no library provides $(printf '%s\n' "$unbound" | awk '{print $NF}' | tr '\n' ' ')"
  fi
  build=$("$objdump" --macho --private-headers "$file" | awk '
    $1 == "cmd" { inbuild = ($2 == "LC_BUILD_VERSION") }
    inbuild && $1 == "platform" { platform = $2 }
    inbuild && $1 == "minos" { minos = $2 }
    END { print platform " " minos }')
  if [ "$build" = "macos $min" ]; then
    pass "LC_BUILD_VERSION of $label: macos, minimum $min"
  else
    fail "LC_BUILD_VERSION of $label: want platform macos, minimum $min; found '${build# }'"
  fi
  others=$("$objdump" --macho --dylibs-used "$file" | sed '1d; s/^[[:space:]]*//; s/ (compatibility.*//' | grep -vxE \
    '/System/Library/Frameworks/(CoreAudio|CoreFoundation)\.framework/Versions/A/(CoreAudio|CoreFoundation)|/usr/lib/libSystem\.B\.dylib|/usr/lib/libc\+\+\.1\.dylib' || true)
  if [ -z "$others" ]; then
    pass "libraries of $label: CoreAudio, CoreFoundation, libSystem and libc++ only"
  else
    fail "libraries of $label: also imports $(printf '%s\n' "$others" | tr '\n' ' ')"
  fi
}

# The plists. The driver's: its executable, and the factories that the bundle must
# export (one name a line, with the linker's leading underscore). CMake configures it
# (MACOSX_BUNDLE_INFO_PLIST), so a variable in it would be replaced; it uses none.
# kq-audio's: the identifier and the reason macOS's microphone prompt shows.
plist_check() {
  python3 - "$@" <<'EOF'
import plistlib, re, sys
kind, path = sys.argv[1], sys.argv[2]
try:
    data = open(path, "rb").read()
    # llvm-objdump prints a section as text and may run past its end (seen on
    # x86_64: one byte of what follows); the property list ends at </plist>.
    end = data.rfind(b"</plist>")
    if end >= 0:
        data = data[:end + len(b"</plist>")] + b"\n"
    plist = plistlib.loads(data)
except Exception as e:
    sys.exit(f"{path} is not a property list: {e}")
if kind == "driver":
    if re.search(rb"\$\{|@[A-Za-z_]+@", data):
        sys.exit(f"{path} uses a CMake variable, which this check does not replace")
    executable = sys.argv[3]
    if plist.get("CFBundleExecutable") != executable:
        sys.exit(f"{path}: CFBundleExecutable is {plist.get('CFBundleExecutable')!r}, not {executable!r}")
    factories = plist.get("CFPlugInFactories")
    if not isinstance(factories, dict) or not factories or not all(isinstance(v, str) and v for v in factories.values()):
        sys.exit(f"{path}: CFPlugInFactories names no factory function")
    for type_id, ids in (plist.get("CFPlugInTypes") or {}).items():
        for factory in ids:
            if factory not in factories:
                sys.exit(f"{path}: CFPlugInTypes {type_id} names factory {factory}, which CFPlugInFactories lacks")
    for name in sorted(set(factories.values())):
        print("_" + name)
else:
    for key in ("CFBundleIdentifier", "NSMicrophoneUsageDescription"):
        if not isinstance(plist.get(key), str) or not plist[key]:
            sys.exit(f"{path}: no {key}")
EOF
}
factories=""
if factories=$(plist_check driver driver/Info.plist RingfoldAudio8 2>&1); then
  pass "driver/Info.plist: CFBundleExecutable RingfoldAudio8, factory $(printf '%s\n' "$factories" | sed 's/^_//' | paste -sd' ')"
else
  fail "$factories"
  factories=""
fi
if out=$(plist_check tool tool/Info.plist 2>&1); then
  pass "tool/Info.plist: CFBundleIdentifier and NSMicrophoneUsageDescription"
else
  fail "$out"
fi

# exports <bundle file> <label>
exports() {
  found=$("$objdump" --macho --exports-trie "$1" | awk '/^0x/ {print $2}' | sort)
  if [ -n "$factories" ] && [ "$found" = "$factories" ]; then
    pass "exports of $2: exactly $(printf '%s\n' "$found" | paste -sd' ')"
  else
    fail "exports of $2: want exactly the Info.plist's factories ($(printf '%s' "$factories" | tr '\n' ' ')), found $(printf '%s' "$found" | tr '\n' ' ')"
  fi
}

# embedded_plist <executable file> <label>
embedded_plist() {
  if "$objdump" --macho --section=__TEXT,__info_plist "$1" | sed '1,2d' >"$work/embedded.plist" &&
      [ -s "$work/embedded.plist" ] && out=$(plist_check tool "$work/embedded.plist" 2>&1); then
    pass "__TEXT,__info_plist of $2: CFBundleIdentifier and NSMicrophoneUsageDescription"
  else
    fail "__TEXT,__info_plist of $2: missing or without CFBundleIdentifier and NSMicrophoneUsageDescription"
  fi
}

[ -n "$floor" ] || echo "check-macos-sdk: floor link skipped (no macOS $min library stubs: give them as the second argument or in RINGFOLD_MACOS_FLOOR)"
for arch in x86_64 arm64; do
  # shellcheck disable=SC2086
  compile "$arch" kq-audio $tool_sources && tool_ok=1 || tool_ok=0
  # shellcheck disable=SC2086
  compile "$arch" RingfoldAudio8 $driver_sources && driver_ok=1 || driver_ok=0
  set -- "SDK $sdk_version" "$sdk" "$sdk_version"
  [ -z "$floor" ] || set -- "$@" "macOS $min floor" "$floor_root" "$min"
  while [ $# -gt 0 ]; do
    rootname=$1 root=$2 version=$3
    shift 3
    out_dir="$work/$arch/out-$(printf '%s' "$rootname" | tr -c 'A-Za-z0-9.\n' _)"
    mkdir -p "$out_dir"
    if [ "$tool_ok" = 1 ]; then
      if link "$arch" kq-audio "$rootname" "$root" "$version" "$out_dir/kq-audio" \
          "-Wl,-sectcreate,__TEXT,__info_plist,tool/Info.plist"; then
        inspect "$out_dir/kq-audio" "kq-audio [$arch, $rootname]"
        embedded_plist "$out_dir/kq-audio" "kq-audio [$arch, $rootname]"
      fi
    else
      fail "link kq-audio [$arch, $rootname]: not tried, a compile failed"
    fi
    if [ "$driver_ok" = 1 ]; then
      if link "$arch" RingfoldAudio8 "$rootname" "$root" "$version" "$out_dir/RingfoldAudio8" \
          -bundle "-Wl,-exported_symbols_list,driver/exports.txt"; then
        inspect "$out_dir/RingfoldAudio8" "RingfoldAudio8 [$arch, $rootname]"
        exports "$out_dir/RingfoldAudio8" "RingfoldAudio8 [$arch, $rootname]"
      fi
    else
      fail "link RingfoldAudio8 [$arch, $rootname]: not tried, a compile failed"
    fi
  done
done

layout_status=0
layout=$(python3 scripts/macos_sdk_layout.py "$sdk") || layout_status=$?
printf '%s\n' "$layout" | sed '$d'
layout_summary=$(printf '%s\n' "$layout" | tail -1)
[ "$layout_status" -le 1 ] || { printf '%s\n' "$layout_summary"; exit "$layout_status"; }

# The layout summary reads "macOS SDK layout: N checks, F failed: D differences, M names missing from the SDK".
counts=$(printf '%s\n' "$layout_summary" | sed -n 's/^macOS SDK layout: \(.*\)$/\1/p')
if [ "$failed" -ne 0 ] || [ "$check_failed" -ne 0 ] || [ "$layout_status" -ne 0 ]; then
  verdict=FAILED
else
  verdict=passed
fi
floor_note="SDK $sdk_version"
[ -z "$floor" ] || floor_note="$floor_note and macOS $min floor"
echo "check-macos-sdk $verdict: $total compiles ($failed failed); $links links against $floor_note, $checks checks ($check_failed failed); layout $counts"
[ "$verdict" = passed ]
