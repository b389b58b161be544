#!/bin/sh
# Builds kq-audio and the driver, then shows the example machine:
#   scripts/run.sh                 list, default and rate on the example machine
#   scripts/run.sh <command> ...   runs kq-audio with these arguments instead
# Off macOS the tool runs against the simulated audio system; the example
# machine is copied to build/default/example-system.json on the first run and
# keeps the changes that commands make to it (delete the file to start over).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
./scripts/setup.sh
if [ "$(uname -s)" = "Darwin" ]; then
  preset=macos
else
  preset=default
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -- kq-audio RingfoldAudio8 >/dev/null 2>&1 || cmake --build --preset "$preset"
tool="$here/build/$preset/tool/kq-audio"
if [ "$preset" = "default" ]; then
  system="$here/build/default/example-system.json"
  [ -f "$system" ] || cp tests/fixtures/example-system.json "$system"
  SIMAUDIO_SYSTEM_FILE="$system"
  export SIMAUDIO_SYSTEM_FILE
  echo "# simulated machine: $system" >&2
fi
if [ $# -gt 0 ]; then
  exec "$tool" "$@"
fi
show() {
  line="\$ kq-audio"
  for a in "$@"; do
    case "$a" in
      *" "*) line="$line '$a'" ;;
      *) line="$line $a" ;;
    esac
  done
  echo "$line"
  "$tool" "$@" || true
}
show list
show default
show rate "Ringfold Audio 8ch"
