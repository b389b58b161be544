#!/bin/sh
# Checks the sources and the stand-in against a macOS SDK, without a Mac:
#   scripts/check-macos-sdk.sh <SDK path>
# (on a Mac: scripts/check-macos-sdk.sh "$(xcrun --show-sdk-path)")
#
# 1. Every translation unit of tool/ and driver/ compiles for macOS 13 on x86_64 and
#    arm64 against the SDK (syntax only), with the project's warning flags as errors
#    plus -Werror=unguarded-availability-new (a call macOS 13 lacks).
# 2. Every declaration of the stand-in headers (platform/include) matches the SDK's:
#    scripts/macos_sdk_layout.py generates those checks from the headers.
# One line per check, then a summary line; exit status 1 when any check fails.
set -eu
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: scripts/check-macos-sdk.sh <SDK path>" >&2
  exit 2
fi
sdk=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cxx=${CXX_FOR_SDK_CHECK:-clang++}

# The project's warning flags, from the top-level CMakeLists.txt.
warnings=$(sed -n 's/^ *add_compile_options(\(-W[^)]*\)).*/\1/p' CMakeLists.txt | tr '\n' ' ')
flags="-fsyntax-only -fblocks $warnings -Werror -Werror=unguarded-availability-new"

failed=0
total=0
for arch in x86_64 arm64; do
  for src in $(find tool driver -name '*.cpp' -o -name '*.c' | sort); do
    total=$((total + 1))
    dir=$(dirname "$src")
    case "$src" in
      *.c) lang="-x c -std=gnu17" ;;
      *) lang="-x c++ -std=c++20 -stdlib=libc++" ;;
    esac
    extra=""
    case "$src" in
      driver/*) extra="-fno-exceptions -fno-rtti -Idriver" ;;
      tool/*) extra="-fno-exceptions -Itool" ;;
    esac
    # shellcheck disable=SC2086
    if out=$($cxx $lang -target "$arch-apple-macos13" -isysroot "$sdk" $flags $extra -I"$dir" "$src" 2>&1); then
      echo "ok    compile $src [$arch]"
    else
      failed=$((failed + 1))
      echo "FAIL  compile $src [$arch]: $(printf '%s\n' "$out" | grep -m1 -E 'error' || printf '%s' "$out" | head -1)"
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
if [ "$failed" -ne 0 ] || [ "$layout_status" -ne 0 ]; then
  verdict=FAILED
else
  verdict=passed
fi
echo "check-macos-sdk $verdict: $total compiles ($failed failed); layout $counts"
[ "$verdict" = passed ]
