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
  if ctest --preset "$p" -j "$jobs"; then
    summary="$summary\n  $p: passed"
  else
    summary="$summary\n  $p: FAILED"
    status=1
  fi
done
printf "=== summary ===%b\n" "$summary"
exit $status
