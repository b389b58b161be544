#!/bin/sh
# macOS CI, step 4: captures about a second from the loopback device, stops it with
# SIGINT and checks the exit status, the header line and the sample stream (whole
# frames of 2 channels of 16 bits).
set -eu
cd "$(dirname "$0")/../.."
tool=${KQ_AUDIO:-/usr/local/bin/kq-audio}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$tool" capture "Ringfold Audio 8ch" 2 512 >"$out/stream.raw" 2>"$out/header" &
pid=$!
sleep 1
kill -INT "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
cat "$out/header"
[ "$status" -eq 0 ] || { echo "capture ended with status $status" >&2; exit 1; }
bytes=$(wc -c <"$out/stream.raw" | tr -d ' ')
echo "captured $bytes bytes"
python3 - "$out/header" "$bytes" <<'PY'
import json, sys
header = json.loads(open(sys.argv[1]).readline())
assert list(header) == ["rate", "channels", "deviceChannels", "frames"], header
assert header["channels"] == 2 and header["deviceChannels"] == 8, header
assert header["rate"] in (44100, 48000, 88200, 96000, 176400, 192000), header
size = int(sys.argv[2])
assert size > 0 and size % 4 == 0, "not whole 2-channel 16-bit frames: %d bytes" % size
print("%.2f s of audio" % (size / 4 / header["rate"]))
PY
