#!/bin/sh
# macOS CI, step 4: proves the loopback. Captures from "Ringfold Audio 8ch" while sox
# plays a 440 Hz tone into the same device, stops the capture with SIGTERM and checks
# the exit status, the header line, the sample stream (whole frames of 2 channels of
# 16 bits) and that the stream holds the tone: a silent capture fails.
#
# Every wait is bounded. The capture gets SIGTERM once its header line is out and the
# tone has played, up to STOP_ATTEMPTS times; one that outlives them all is killed with
# SIGKILL and fails the step. Needs sox with its Core Audio output (brew install sox).
#   KQ_AUDIO               the kq-audio to run (/usr/local/bin/kq-audio)
#   CAPTURE_START_SECONDS  how long the capture may take to start streaming (300:
#                          AudioDeviceStart has taken minutes on hosted runners)
set -eu
cd "$(dirname "$0")/../.."
tool=${KQ_AUDIO:-/usr/local/bin/kq-audio}
device="Ringfold Audio 8ch"
start_seconds=${CAPTURE_START_SECONDS:-300}
stop_attempts=5
# A peak below this (of 32767) counts as silence; the tone peaks near 16000.
least_peak=1000

command -v sox >/dev/null 2>&1 || { echo "sox is missing: brew install sox" >&2; exit 1; }

out=$(mktemp -d)
pid=""
player=""
cleanup() {
  for p in $pid $player; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT
fail() {
  echo "capture: $*" >&2
  echo "capture: its standard error was:" >&2
  sed 's/^/  /' "$out/stderr" >&2
  exit 1
}

# alive PID: whether the process runs (a zombie that no one has waited for does not).
alive() {
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  case $state in ''|Z*) return 1 ;; esac
}
capturing() { alive "$pid"; }
stopped() { ! alive "$pid"; }
# wait_for SECONDS TEST...: runs TEST every 0.2 s until it succeeds; fails after SECONDS.
wait_for() {
  ticks=$(($1 * 5))
  shift
  while ! "$@"; do
    [ "$ticks" -gt 0 ] || return 1
    ticks=$((ticks - 1))
    sleep 0.2
  done
}
header_out() { head -n 1 "$out/stderr" 2>/dev/null | grep '^{"rate":' >/dev/null; }
header_or_gone() { header_out || stopped; }
streaming_or_gone() { [ -s "$out/stream.raw" ] || stopped; }
player_done() { ! alive "$player"; }

"$tool" capture "$device" 2 512 >"$out/stream.raw" 2>"$out/stderr" &
pid=$!

# The header comes before the device starts; the samples once it runs.
wait_for 60 header_or_gone || fail "no header line within 60 s"
header_out || fail "ended before its header line"
wait_for "$start_seconds" streaming_or_gone || fail "no samples within ${start_seconds}s of the header"
capturing || fail "ended by itself before it was stopped"
rate=$(sed -n '1s/.*"rate":\([0-9]*\).*/\1/p' "$out/stderr")

# The tone, at the device's rate so that sox asks for no rate change.
sox -q -n -r "$rate" -c 2 -t coreaudio "$device" synth 3 sine 440 vol 0.5 &
player=$!
wait_for 30 player_done || fail "sox did not finish a 3 s tone within 30 s"
player_status=0
wait "$player" || player_status=$?
player=""
[ "$player_status" -eq 0 ] || fail "sox could not play into \"$device\" (status $player_status)"
sleep 1

attempt=0
while capturing && [ "$attempt" -lt "$stop_attempts" ]; do
  attempt=$((attempt + 1))
  kill -TERM "$pid" 2>/dev/null || true
  wait_for 2 stopped || true
done
if capturing; then
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  fail "still running after $attempt SIGTERMs, 2 s apart; killed it with SIGKILL"
fi
status=0
wait "$pid" || status=$?
pid=""
cat "$out/stderr"
[ "$status" -eq 0 ] || fail "ended with status $status after SIGTERM, expected 0"

python3 - "$out/stderr" "$out/stream.raw" "$least_peak" <<'PY'
import array, json, sys
header = json.loads(open(sys.argv[1]).readline())
assert list(header) == ["rate", "channels", "deviceChannels", "frames"], header
assert header["channels"] == 2 and header["deviceChannels"] == 8, header
assert header["rate"] in (44100, 48000, 88200, 96000, 176400, 192000), header
data = open(sys.argv[2], "rb").read()
assert len(data) > 0 and len(data) % 4 == 0, "not whole 2-channel 16-bit frames: %d bytes" % len(data)
samples = array.array("h")
samples.frombytes(data)
if sys.byteorder != "little":
    samples.byteswap()
channels = header["channels"]
peaks = [max((abs(s) for s in samples[c::channels]), default=0) for c in range(channels)]
print("%.2f s of audio, peak per channel %s (of 32767)" % (len(samples) / channels / header["rate"], peaks))
if max(peaks) < int(sys.argv[3]):
    sys.exit("silence: the tone played into the device did not come back on its input. "
             "The likely cause: macOS denies this process microphone access, and a process "
             "without it captures silence, not an error (see the kTCCServiceMicrophone rows "
             "that scripts/macos-ci/microphone-access.sh printed before this step)")
PY
