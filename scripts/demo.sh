#!/bin/sh
# The loopback demonstration on a simulated machine (the README's main command,
# through scripts/run.sh):
#   scripts/demo.sh <kq-audio> <folder>
# with SIMAUDIO_SYSTEM_FILE naming a machine that has "BuiltInSpeakerDevice", the
# loopback device and a player on "Speakers + Ringfold". It lists the devices,
# builds the multi-output device "Speakers + Ringfold" of the speakers and the
# loopback device, lets the player play into it, captures 3 seconds from
# "Ringfold Audio 8ch", writes them to <folder>/loopback-capture.wav (sox), tells
# what was captured (length, channels, peak and RMS level per channel) and
# removes the device, which leaves the machine as it was.
set -eu
tool=$1
folder=$2
seconds=3
name="Speakers + Ringfold"
loopback="Ringfold Audio 8ch"
# shellcheck source=scripts/show-command.sh
. "$(dirname "$0")/show-command.sh"

show list
show default
made=$(show multiout "$name" BuiltInSpeakerDevice com.kovrane.ringfold.8ch)
echo "$made"
uid=$(printf '%s\n' "$made" | sed -n 's/.*"uid":"\([^"]*\)".*/\1/p')
if [ -z "$uid" ]; then
  echo "demo: multiout made no device" >&2
  exit 1
fi
raw="$folder/loopback-capture.raw"
wav="$folder/loopback-capture.wav"
header="$folder/loopback-capture.header"
capture_pid=""
# Whatever happens from here on, the device goes again and no capture is left running.
cleanup() {
  [ -z "$capture_pid" ] || kill "$capture_pid" 2>/dev/null || true
  [ -z "$uid" ] || show remove "$uid"
  uid=""
  rm -f "$raw" "$header"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
show inspect "$name"

echo "# the machine's player plays into \"$name\"; capturing $seconds seconds from \"$loopback\""
echo "\$ kq-audio capture '$loopback' 2 512 > $raw"
# A file, not a pipe: it takes the stream as fast as the writer hands it on.
"$tool" capture "$loopback" 2 512 >"$raw" 2>"$header" &
capture_pid=$!
# The header line comes first; it tells the stream's rate and channels.
tries=0
while [ ! -s "$header" ] && kill -0 "$capture_pid" 2>/dev/null && [ $tries -lt 600 ]; do
  sleep 0.05
  tries=$((tries + 1))
done
cat "$header"
rate=$(sed -n 's/^{"rate":\([0-9]*\),"channels":\([0-9]*\),.*/\1/p' "$header")
channels=$(sed -n 's/^{"rate":\([0-9]*\),"channels":\([0-9]*\),.*/\2/p' "$header")
if [ -z "$rate" ] || [ -z "$channels" ] || [ "$rate" -le 0 ]; then
  echo "demo: capture did not start" >&2
  exit 1
fi
bytes=$((rate * channels * 2 * seconds))
# Up to a minute: a moment on the simulated clock, the seconds themselves on the real one.
tries=0
while [ "$(wc -c <"$raw")" -lt "$bytes" ] && kill -0 "$capture_pid" 2>/dev/null && [ $tries -lt 1200 ]; do
  sleep 0.05
  tries=$((tries + 1))
done
kill -TERM "$capture_pid" 2>/dev/null || true
status=0
wait "$capture_pid" || status=$?
capture_pid=""
if [ "$status" -ne 0 ] || [ "$(wc -c <"$raw")" -lt "$bytes" ]; then
  echo "demo: capture ended with status $status after $(wc -c <"$raw") of $bytes bytes" >&2
  exit 1
fi
echo "# stopped with SIGTERM: exit status $status"
echo "\$ sox -t raw -r $rate -e signed -b 16 -c $channels $raw $wav"
head -c "$bytes" "$raw" | sox -t raw -r "$rate" -e signed -b 16 -c "$channels" - "$wav"
# What was captured: length, channels, and each channel's peak and RMS level
# (dBFS: 0 is full scale, -inf silence).
stats=$(sox "$wav" -n stats 2>&1)
printf '%s\n' "$stats" | awk -v wav="$wav" -v channels="$channels" -v rate="$rate" '
  /^Pk lev dB/  { for (c = 1; c <= channels; ++c) peak[c] = (channels == 1 ? $4 : $(4 + c)) }
  /^RMS lev dB/ { for (c = 1; c <= channels; ++c) rms[c] = (channels == 1 ? $4 : $(4 + c)) }
  /^Length s/   { seconds = $3 }
  END {
    printf "captured %s: %s s, %d channels at %d Hz\n", wav, seconds, channels, rate
    for (c = 1; c <= channels; ++c) printf "  channel %d: peak %s dBFS, RMS %s dBFS\n", c, peak[c], rms[c]
  }'
if printf '%s\n' "$stats" | grep -q '^Pk lev dB *-inf'; then
  echo "# silence: no player of this machine plays into \"$name\" (${SIMAUDIO_SYSTEM_FILE:-})" >&2
fi
