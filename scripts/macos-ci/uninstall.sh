#!/bin/sh
# macOS CI, step 5: uninstalls with scripts/uninstall-macos.sh (which waits for the
# device to go), then checks on its own that the files are gone and that the
# build's kq-audio no longer lists the device.
set -eu
cd "$(dirname "$0")/../.."
sudo RINGFOLD_WAIT_SECONDS="${RINGFOLD_WAIT_SECONDS:-60}" scripts/uninstall-macos.sh
for f in /Library/Audio/Plug-Ins/HAL/RingfoldAudio8.driver /usr/local/bin/kq-audio \
  /usr/local/share/man/man1/kq-audio.1; do
  [ ! -e "$f" ] || { echo "$f is still there" >&2; exit 1; }
done
build/macos/tool/kq-audio list | python3 -c '
import json, sys
left = [d for d in json.load(sys.stdin) if d["name"] == "Ringfold Audio 8ch"]
assert not left, "still listed: %r" % left
print("the device is gone")'
