#!/bin/sh
# Executions per second of fuzz targets on a fixed corpus: every seed of
# fuzz/corpus/TARGET run RUNS times (no mutation, so every build runs the same
# inputs), as libFuzzer replays files. Builds the fuzz preset first unless
# BUILD is given.
#   scripts/fuzz-speed.sh [TARGET...]        driver_io and system_file, 20 runs each
#   RUNS=50 scripts/fuzz-speed.sh driver_io
#   BUILD=/path/to/build/fuzz CORPUS=/path/to/fuzz/corpus scripts/fuzz-speed.sh
# To compare with an older revision: check it out elsewhere (git worktree add),
# build its fuzz preset there and point BUILD at it, keeping CORPUS the same.
# Prints one line per target: seeds, executions, seconds, executions per second.
# CALLGRIND=1 runs each seed once under valgrind --tool=callgrind and prints the
# instructions per execution instead: a count that a loaded machine doesn't move.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
runs=${RUNS:-20}
corpus=${CORPUS:-$here/fuzz/corpus}
if [ -z "${BUILD:-}" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-3}" >/dev/null
  BUILD=$here/build/fuzz
fi
targets=${*:-driver_io system_file}
for t in $targets; do
  bin=$BUILD/fuzz/fuzz_$t
  seeds=$(find "$corpus/$t" -type f | sort)
  n=$(echo "$seeds" | wc -l)
  if [ "${CALLGRIND:-0}" = 1 ]; then
    out=$(mktemp)
    # The sanitizers' shadow memory is too large for valgrind; ASan is told to
    # leave it alone where it can.
    ASAN_OPTIONS=detect_leaks=0 timeout 3600 valgrind --tool=callgrind --callgrind-out-file="$out" \
      "$bin" -runs=1 $seeds >/dev/null 2>&1 || true
    total=$(grep -m1 '^summary:' "$out" | awk '{print $2}')
    rm -f "$out"
    echo "$t: $n seeds, $total instructions, $((total / n)) per execution"
    continue
  fi
  start=$(date +%s.%N)
  ASAN_OPTIONS=detect_leaks=0 timeout 3600 "$bin" -runs="$runs" $seeds >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$t $n $runs $start $end" | awk '{e = $2 * $3; s = $5 - $4; printf "%s: %d seeds x %d runs = %d executions in %.1f s: %.0f per second\n", $1, $2, $3, e, s, e / s}'
done
