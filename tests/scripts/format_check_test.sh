#!/bin/sh
# scripts/check-format.sh passes a formatted source and fails, naming it, once
# a misformatted line is planted in it.
set -eu
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/tool/main.cpp" "$work/main.cpp"
if ! out=$("$root/scripts/check-format.sh" "$work/main.cpp" 2>&1); then
  echo "FAIL: a formatted copy of tool/main.cpp was refused: $out"
  exit 1
fi
# It says what it did: checked, and changed nothing.
[ "$out" = "check-format: 1 file checked, formatted" ] || {
  echo "FAIL: the pass reads: $out"
  exit 1
}
printf 'int  planted( ){return 0;}\n' >>"$work/main.cpp"
if out=$("$root/scripts/check-format.sh" "$work/main.cpp" 2>&1); then
  echo "FAIL: a planted misformatted line passed: $out"
  exit 1
fi
case $out in
  *"$work/main.cpp is not formatted"*"1 file checked, 1 not formatted") ;;
  *) echo "FAIL: the refusal does not name the file and the count: $out"; exit 1 ;;
esac
"$root/scripts/check-format.sh" --fix "$work/main.cpp"
if ! out=$("$root/scripts/check-format.sh" "$work/main.cpp" 2>&1); then
  echo "FAIL: --fix left the file unformatted: $out"
  exit 1
fi
echo "ok: check-format passes formatted code, refuses a planted line, and --fix mends it"
