#!/bin/sh
# The README's direct example (the sh block after the line that names this
# test), run as written in a scratch checkout: a git repository holding the
# example machine and the project's .gitignore, with this build's kq-audio and
# driver folder where the default build puts them. It must list the loopback
# device, change no tracked file and leave nothing that git does not ignore.
#   readme_example_test.sh <source dir> <kq-audio> <folder of RingfoldAudio8.driver>
set -eu
src=$1
tool=$2
driver=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- example:" >&2
  cat "$work/example.sh" >&2
  echo "--- output:" >&2
  cat "$work/out" >&2 2>/dev/null || true
  exit 1
}

# The block: from the fence after the marker line to the closing fence.
awk '/readme_example_test.sh runs the block below/ { marked = 1; next }
     marked && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$src/README.md" >"$work/example.sh"
[ -s "$work/example.sh" ] || fail "no example block after the marker in README.md"

checkout="$work/checkout"
mkdir -p "$checkout/tests/fixtures" "$checkout/build/default/tool"
cp "$src/tests/fixtures/example-system.json" "$checkout/tests/fixtures/"
cp "$src/.gitignore" "$checkout/"
ln -s "$tool" "$checkout/build/default/tool/kq-audio"
ln -s "$driver" "$checkout/build/default/driver"
cd "$checkout"
git init -q .
git add .gitignore tests
git -c user.name=test -c user.email=test@example.com commit -qm "the example machine"

# A fresh shell, as a reader's: no SIMAUDIO_SYSTEM_FILE from outside.
env -u SIMAUDIO_SYSTEM_FILE sh -eu "$work/example.sh" >"$work/out" 2>&1 || fail "the example ended with status $?"
grep -q '"uid":"com.kovrane.ringfold.8ch","name":"Ringfold Audio 8ch","inputs":8,"outputs":8' "$work/out" ||
  fail "the list has no loopback device"
if grep -q 'warning\|No such file' "$work/out"; then fail "the example warns"; fi
git diff --quiet || fail "a tracked file changed: $(git diff --stat)"
left=$(git status --porcelain)
[ -z "$left" ] || fail "left behind, not ignored by git: $left"
echo "ok: the README's direct example lists the loopback device and leaves only ignored files"
