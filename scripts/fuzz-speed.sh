#!/bin/sh
# Executions per second of fuzz targets on a fixed corpus: every file of
# CORPUS/TARGET run RUNS times and once (no mutation: every build runs the same
# inputs, as libFuzzer replays files), the difference divided by RUNS - 1 runs
# of the corpus, so that start-up (loading the driver bundle, reading the
# files) is left out. Prints wall-clock and CPU (all threads) executions per
# second; on a loaded machine compare CPU figures, or the best of a few runs.
#   scripts/fuzz-speed.sh [TARGET...]          driver_io and system_file, RUNS=4
#   RUNS=8 scripts/fuzz-speed.sh driver_io
#   BUILD=/path/to/build/fuzz CORPUS=/path/to/corpus scripts/fuzz-speed.sh
# BUILD (default: build/fuzz, built first) is the fuzz preset's build folder,
# CORPUS (default: fuzz/corpus, the seeds) holds one folder per target. To
# compare with another revision, check it out elsewhere (git worktree add
# /tmp/old <commit>), build its fuzz preset there (cmake --preset fuzz &&
# cmake --build --preset fuzz) and run this script with BUILD=/tmp/old/build/fuzz
# and the same CORPUS.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
runs=${RUNS:-4}
corpus=${CORPUS:-$here/fuzz/corpus}
if [ -z "${BUILD:-}" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-3}" >/dev/null
  BUILD=$here/build/fuzz
fi
# Wall-clock and CPU milliseconds of one replay of the corpus RUNS times.
measure() {
  out=$(mktemp)
  ASAN_OPTIONS=detect_leaks=0 timeout 3600 perf stat -x, -e task-clock -o "$out" \
    "$1" -runs="$2" $3 >/dev/null 2>&1 || { echo "fuzz-speed: $1 failed on the corpus" >&2; exit 1; }
  awk -F, '/task-clock/ {cpu = $1} END {printf "%s", cpu}' "$out"
  rm -f "$out"
}
for t in ${*:-driver_io system_file}; do
  bin=$BUILD/fuzz/fuzz_$t
  files=$(find "$corpus/$t" -type f | sort)
  n=$(echo "$files" | wc -l)
  s0=$(date +%s.%N); c1=$(measure "$bin" 1 "$files"); s1=$(date +%s.%N)
  cn=$(measure "$bin" "$runs" "$files"); s2=$(date +%s.%N)
  echo "$t $n $runs $s0 $s1 $s2 $c1 $cn" | awk '{
    e = $2 * ($3 - 1); wall = ($6 - $5) - ($5 - $4); cpu = ($8 - $7) / 1000;
    printf "%s: %d files x %d runs: %.0f executions per second (wall clock), %.0f per CPU second\n", $1, $2, $3, e / wall, e / cpu }'
done
