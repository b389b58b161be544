#!/bin/sh
# scripts/run.sh's steps before the tool, in a scratch checkout whose setup.sh,
# cmake and ninja are stand-ins that log their calls: the first run sets up,
# configures and builds with its progress on standard error; a run with nothing
# changed goes straight to the tool and prints nothing but the tool's answer;
# set-up, configuration and the build come back each after its own cause.
#   run_script_test.sh <source dir>
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/tests/fixtures" "$work/bin"
cp "$src/scripts/run.sh" "$src/scripts/show-command.sh" "$tree/scripts/"
cp "$src/tests/fixtures/example-system.json" "$tree/tests/fixtures/"
echo '{}' >"$tree/CMakePresets.json"
log="$work/calls"
cat >"$tree/scripts/setup.sh" <<STUB
#!/bin/sh
echo setup >>"$log"
STUB
cat >"$work/bin/cmake" <<STUB
#!/bin/sh
# cmake --preset NAME: a configured build folder
echo "configure \$*" >>"$log"
mkdir -p "build/\$2"
touch "build/\$2/CMakeCache.txt" "build/\$2/build.ninja"
echo "-- Configuring done"
STUB
# ninja [-C dir] [-n] targets: work to do while $work/dirty exists.
cat >"$work/bin/ninja" <<STUB
#!/bin/sh
if [ "\$1" = -C ]; then cd "\$2"; shift 2; fi
if [ "\$1" = -n ]; then
  echo "dry-run" >>"$log"
  if [ -f "$work/dirty" ]; then echo "[1/1] Linking CXX executable tool/kq-audio"; else echo "ninja: no work to do."; fi
  exit 0
fi
echo "build \$*" >>"$log"
mkdir -p tool
printf '#!/bin/sh\necho "kq-audio \$*"\n' >tool/kq-audio
chmod +x tool/kq-audio
rm -f "$work/dirty"
echo "[1/1] Linking CXX executable tool/kq-audio"
STUB
chmod +x "$tree/scripts/setup.sh" "$work/bin/cmake" "$work/bin/ninja"
PATH="$work/bin:$PATH"

# run CAUSE EXPECTED-CALLS EXPECTED-STDERR-PATTERN|-: one run of `run.sh list`.
run() {
  : >"$log"
  "$tree/scripts/run.sh" list >"$work/out" 2>"$work/err" || fail "$1: status $?"
  [ "$(cat "$work/out")" = "kq-audio list" ] || fail "$1: standard output is '$(cat "$work/out")'"
  calls=$(tr '\n' '|' <"$log")
  [ "$calls" = "$2" ] || fail "$1: calls '$calls', expected '$2'"
  if [ "$3" = - ]; then
    [ ! -s "$work/err" ] || fail "$1: standard error is not empty: $(cat "$work/err")"
  else
    grep -q "$3" "$work/err" || fail "$1: standard error lacks '$3': $(cat "$work/err")"
  fi
}
# A change of FILE after the last run: its stamp, STAMP, is made older than it.
changed() { touch -d "@$(($(stat -c %Y "$1") - 100))" "$2"; }

touch "$work/dirty"
run "first run" "setup|configure --preset default|dry-run|build kq-audio RingfoldAudio8|" '^\[1/1\] Linking'
grep -q '^run.sh: configuring build/default' "$work/err" || fail "first run: configuring is not announced"
run "nothing changed" "dry-run|" -
touch "$work/dirty"
run "a source changed" "dry-run|build kq-audio RingfoldAudio8|" '^\[1/1\] Linking'
changed "$tree/scripts/setup.sh" "$tree/build/default/.setup-done"
run "setup.sh changed" "setup|dry-run|" -
run "nothing changed again" "dry-run|" -
changed "$tree/CMakePresets.json" "$tree/build/default/CMakeCache.txt"
run "presets changed" "configure --preset default|dry-run|" '^run.sh: configuring'
rm "$tree/build/default/build.ninja"
run "no build files" "configure --preset default|dry-run|" '^run.sh: configuring'

[ "$failures" -eq 0 ] || exit 1
echo "ok: run.sh sets up, configures and builds only when something they depend on changed"
