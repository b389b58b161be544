#!/bin/sh
# Installs what is missing, builds and runs every test.
#   scripts/test.sh              the default build, then the address+undefined and thread sanitizer builds
#   scripts/test.sh default      only the named presets (default, asan, tsan)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
./scripts/setup.sh
if [ "$(uname -s)" = "Darwin" ]; then
  # The tests drive the stand-in platform, which is not built on macOS.
  cmake --preset macos
  cmake --build --preset macos
  echo "macOS: built kq-audio and RingfoldAudio8.driver; the test suite runs on Linux only."
  exit 0
fi
presets=${*:-default asan tsan}
jobs=$(nproc 2>/dev/null || echo 2)
status=0
summary=""
for p in $presets; do
  echo "=== preset $p ==="
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  log="build/$p/ctest-summary.log"
  rc="build/$p/ctest-status"
  { ctest --preset "$p" -j "$jobs" && echo 0 >"$rc" || echo 1 >"$rc"; } | tee "$log"
  [ "$(cat "$rc")" = 0 ] || status=1
  result=$(grep -E 'tests passed|No tests were found' "$log" | tail -1)
  summary="$summary\n  $p: ${result:-ctest did not finish}"
done
printf "=== ctest summary ===%b\n" "$summary"
exit $status
