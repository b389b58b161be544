#!/bin/sh
# The README's main command: scripts/demo.sh (what scripts/run.sh runs) on a copy
# of the example machine, with the build's tool and driver bundle. It must
# capture 3 seconds of 2 channels that are not silence, write them as a WAV
# file, and leave the machine as it was.
#   demo_test.sh <source dir> <kq-audio> <folder of RingfoldAudio8.driver>
set -eu
src=$1
tool=$2
driver=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- output:" >&2
  cat "$work/out" "$work/err" >&2 2>/dev/null || true
  exit 1
}
cp "$src/tests/fixtures/example-system.json" "$work/system.json"
# The example machine's plug-in folder is "driver", next to the file.
ln -s "$driver" "$work/driver"
SIMAUDIO_SYSTEM_FILE="$work/system.json"
export SIMAUDIO_SYSTEM_FILE
# The first run loads the driver, which may store its settings: the machine as it was.
"$tool" list >/dev/null
cp "$work/system.json" "$work/before.json"

sh "$src/scripts/demo.sh" "$tool" "$work" >"$work/out" 2>"$work/err" || fail "demo.sh ended with status $?"
grep -q '^\$ kq-audio list$' "$work/out" || fail "no device list"
grep -q '^{"ok":true,"uid":"com.kovrane.ringfold.loopback\.[0-9a-f-]*","id":[0-9]*,"name":"Speakers + Ringfold"}$' "$work/out" ||
  fail "no multi-output device made"
grep -qx '{"rate":48000,"channels":2,"deviceChannels":8,"frames":512}' "$work/out" || fail "no capture header"
grep -qx "captured $work/loopback-capture.wav: 3.000 s, 2 channels at 48000 Hz" "$work/out" || fail "no capture summary"
levels=$(grep -c '^  channel [12]: peak -[0-9][0-9.]* dBFS, RMS -[0-9][0-9.]* dBFS$' "$work/out" || true)
[ "$levels" = 2 ] || fail "expected the levels of two channels that are not silence"
[ "$(tail -1 "$work/out")" = '{"ok":true}' ] || fail "the device was not removed at the end"
[ ! -s "$work/err" ] || fail "something on standard error"
# The same machine; written back, the file is laid out anew (two-space indent).
python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1])) != json.load(open(sys.argv[2])))' \
  "$work/before.json" "$work/system.json" || fail "the machine differs from before: $(diff "$work/before.json" "$work/system.json")"
# A WAV file a person can play: 3 seconds of 2 channels at 48000 Hz, 16-bit.
[ "$(sox --i -r "$work/loopback-capture.wav")" = 48000 ] || fail "WAV rate"
[ "$(sox --i -c "$work/loopback-capture.wav")" = 2 ] || fail "WAV channels"
[ "$(sox --i -s "$work/loopback-capture.wav")" = 144000 ] || fail "WAV length"
[ "$(sox --i -b "$work/loopback-capture.wav")" = 16 ] || fail "WAV sample size"
echo "demo: ok"
