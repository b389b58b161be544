#!/bin/sh
# macOS CI, step 2: `kq-audio list` and `kq-audio default` on this Mac's real audio
# system succeed and answer with JSON that parses (a list of devices; an "ok" object).
set -eu
cd "$(dirname "$0")/../.."
tool=${KQ_AUDIO:-build/macos/tool/kq-audio}
list=$("$tool" list)
printf '%s\n' "$list"
printf '%s' "$list" | python3 -c '
import json, sys
devices = json.load(sys.stdin)
assert isinstance(devices, list), "list must answer with an array"
for d in devices:
    assert list(d) == ["uid", "name", "inputs", "outputs", "transport"], d
print(len(devices), "devices")'
default=$("$tool" default)
printf '%s\n' "$default"
printf '%s' "$default" | python3 -c '
import json, sys
answer = json.load(sys.stdin)
assert answer["ok"] is True and list(answer) == ["ok", "uid", "name"], answer'
