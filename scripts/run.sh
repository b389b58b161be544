#!/bin/sh
# Builds kq-audio and the driver, then shows the loopback at work:
#   scripts/run.sh                 the demonstration on the example machine: lists the
#                                  devices, builds the multi-output device "Speakers +
#                                  Ringfold" (speakers + loopback), lets the machine's
#                                  player play its tone into it, captures 3 seconds from
#                                  "Ringfold Audio 8ch", writes them as a WAV file, tells
#                                  what was captured and removes the device again
#   scripts/run.sh <command> ...   runs kq-audio with these arguments instead
# Off macOS the tool runs against the simulated audio system; the example
# machine is copied to build/default/example-system.json on the first run and
# keeps the changes that commands make to it (delete the file to start over).
# On macOS, without arguments, it shows the real machine (list, default, rate).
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
# shellcheck source=scripts/show-command.sh
. "$here/scripts/show-command.sh"
if [ "$preset" != "default" ]; then
  show list
  show default
  show rate "Ringfold Audio 8ch"
  exit 0
fi

# The demonstration, on the simulated machine; its WAV file stays in build/default.
exec sh "$here/scripts/demo.sh" "$tool" "$here/build/default"
