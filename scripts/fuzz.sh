#!/bin/sh
# Builds the fuzz targets in their own preset (build/fuzz) and runs them.
#   scripts/fuzz.sh                 every target for 60 seconds each
#   scripts/fuzz.sh TARGET          one target (a fuzz/TARGET.cpp), 60 seconds
#   scripts/fuzz.sh TARGET|all SECONDS
# Each target starts from its seeds in fuzz/corpus/TARGET/ (read only) and keeps
# what it finds in build/fuzz/corpus/TARGET/, so later runs go on from there. A
# crash or broken invariant fails the run and prints the input that caused it,
# in base64 and as a hex dump, with the command that replays it.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
target=${1:-all}
seconds=${2:-60}
case $seconds in ''|*[!0-9]*) echo "fuzz.sh: seconds must be a whole number" >&2; exit 2;; esac

# Targets are the fuzz sources with an entry point.
targets=$(grep -l 'LLVMFuzzerTestOneInput' fuzz/*.cpp | sed 's|fuzz/||; s|\.cpp$||' | sort)
if [ "$target" != all ]; then
  echo "$targets" | grep -qx "$target" || {
    echo "fuzz.sh: no target '$target'; targets: $(echo $targets)" >&2
    exit 2
  }
  targets=$target
fi

./scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}"

bin=build/fuzz/fuzz
status=0
for t in $targets; do
  work=build/fuzz/corpus/$t
  crashes=build/fuzz/crashes/$t
  mkdir -p "$work" "$crashes"
  dict=""
  [ -f "fuzz/$t.dict" ] && dict="-dict=fuzz/$t.dict"
  log=build/fuzz/$t.log
  echo "=== fuzz $t for ${seconds}s ==="
  rc=0
  # The leak checker stays on: the driver and the tool release what they are handed.
  ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$bin/fuzz_$t" $dict -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  grep -E '^#[0-9]+ +DONE|^stat::number_of_executed_units|^stat::peak_rss_mb|cov: ' "$log" | tail -3 || true
  if [ "$rc" != 0 ]; then
    status=1
    echo "=== fuzz $t FAILED (exit $rc); its log from the first report on:"
    first=$(grep -n -m1 -E '==== invariant broken|ERROR: |runtime error:' "$log" | cut -d: -f1)
    if [ -n "$first" ]; then tail -n +"$first" "$log" | head -80; else tail -60 "$log"; fi
    for f in $(grep -o "Test unit written to [^ ]*" "$log" | sed 's/Test unit written to //'); do
      [ -f "$f" ] || continue
      echo "=== reproducer $f ($(wc -c <"$f") bytes), base64:"
      base64 "$f"
      echo "=== hex:"
      od -A x -t x1z -v "$f" | head -64
      echo "=== replay: echo '<base64 above>' | base64 -d >crash && $bin/fuzz_$t crash"
    done
  fi
done
exit $status
