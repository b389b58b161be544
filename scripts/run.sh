#!/bin/sh
# "-nt" is not POSIX, but every sh this runs on has it (dash; bash as macOS's sh).
# shellcheck disable=SC3013
# Builds kq-audio and the driver, then shows the loopback at work:
#   scripts/run.sh                 the demonstration on the example machine: lists the
#                                  devices, builds the multi-output device "Speakers +
#                                  Ringfold" (speakers + loopback), lets the machine's
#                                  player play its tone into it, captures 3 seconds from
#                                  "Ringfold Audio 8ch", writes them as a WAV file, tells
#                                  what was captured and removes the device again
#   scripts/run.sh <command> ...   runs kq-audio with these arguments instead
#   scripts/run.sh help            kq-audio's usage of every command
# Off macOS the tool runs against the simulated audio system; the example
# machine is copied to build/default/example-system.json on the first run and
# keeps the changes that commands make to it (delete the file to start over).
# On macOS, without arguments, it shows the real machine (list, default, rate).
#
# What it does before running the tool is what has changed since the last run:
# set-up (scripts/setup.sh) after a change of that script, configuration when
# the build folder is new or the presets changed (the build itself re-runs
# CMake after a change of a CMakeLists.txt), the build when a source changed,
# with its progress on standard error. With nothing changed it goes straight
# to the tool. Standard output carries nothing but the tool's own.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
if [ "$(uname -s)" = "Darwin" ]; then
  preset=macos
else
  preset=default
fi
build="build/$preset"

setup_stamp="$build/.setup-done"
if [ ! -f "$setup_stamp" ] || [ scripts/setup.sh -nt "$setup_stamp" ]; then
  ./scripts/setup.sh
  mkdir -p "$build"
  touch "$setup_stamp"
fi

if [ -f "$build/build.ninja" ]; then
  generated="$build/build.ninja"
else
  generated="$build/Makefile"
fi
if [ ! -f "$generated" ] || [ ! -f "$build/CMakeCache.txt" ] || [ CMakePresets.json -nt "$build/CMakeCache.txt" ]; then
  echo "run.sh: configuring $build (preset $preset)" >&2
  cmake --preset "$preset" >/dev/null
fi

# The build's progress goes to standard error, so that a piped answer (or
# capture's sample stream) holds nothing else.
if [ -f "$build/build.ninja" ]; then
  # A dry run finds out cheaply whether there is anything to build.
  if ! ninja -C "$build" -n kq-audio RingfoldAudio8 2>/dev/null | grep -q '^ninja: no work to do'; then
    echo "run.sh: building kq-audio and RingfoldAudio8.driver in $build" >&2
    (cd "$build" && ninja kq-audio RingfoldAudio8) >&2
  fi
else
  cmake --build --preset "$preset" --target kq-audio RingfoldAudio8 >&2
fi

tool="$here/$build/tool/kq-audio"
if [ "$preset" = "default" ]; then
  system="$here/build/default/example-system.json"
  if [ ! -f "$system" ]; then
    cp tests/fixtures/example-system.json "$system"
    [ $# -eq 0 ] || echo "run.sh: the simulated machine is $system (delete it to start over)" >&2
  fi
  SIMAUDIO_SYSTEM_FILE="$system"
  export SIMAUDIO_SYSTEM_FILE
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
echo "# simulated machine: $system" >&2
exec sh "$here/scripts/demo.sh" "$tool" "$here/build/default"
