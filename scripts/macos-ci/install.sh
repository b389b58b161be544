#!/bin/sh
# macOS CI, step 3: installs with scripts/install-macos.sh (which waits for the
# device), then checks on its own that `kq-audio list` shows the loopback device
# with 8 inputs and 8 outputs.
set -eu
cd "$(dirname "$0")/../.."
sudo RINGFOLD_WAIT_SECONDS="${RINGFOLD_WAIT_SECONDS:-60}" scripts/install-macos.sh
/usr/local/bin/kq-audio list | python3 -c '
import json, sys
found = [d for d in json.load(sys.stdin) if d["name"] == "Ringfold Audio 8ch"]
assert len(found) == 1, "the device is not listed once: %r" % found
d = found[0]
assert (d["uid"], d["inputs"], d["outputs"], d["transport"]) == \
    ("com.kovrane.ringfold.8ch", 8, 8, "virtual"), d
print("listed:", d)'
man -w kq-audio >/dev/null 2>&1 || MANPATH=/usr/local/share/man man -w kq-audio
