#!/usr/bin/env bash
# bench/fuzz/run.sh [BUILD_DIR] [RUNS] [JOBS]
#   Builds the libFuzzer targets with clang in BUILD_DIR (default
#   build-fuzz at the top of the tree), then runs every target for RUNS
#   executions (default 10000000), JOBS at a time (default 6), each from a
#   private copy of its seed corpus, and prints one row per target:
#   executions, executions per second, coverage (edges, libFuzzer's "cov"),
#   features ("ft"), corpus size at the end, peak RSS and crashes (inputs
#   written to BUILD_DIR/fuzz-bench/NAME/). Logs stay there too. The
#   targets that work on files do so in a directory of their own under
#   TMPDIR, or /dev/shm when TMPDIR is unset and it is writable (a disk's
#   metadata journal would set their pace); it is removed after the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-fuzz}
runs=${2:-10000000}
jobs=${3:-6}
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DKVO_FUZZ=ON -DKVO_BUILD_TESTS=OFF \
  -DKVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target kvo_fuzz -j"$jobs" >/dev/null
out=$build/fuzz-bench
rm -rf "$out"
mkdir -p "$out"

one() {
  local name=$1 dir=$out/$1
  mkdir -p "$dir/corpus" "$dir/crashes"
  cp "$top/tests/fuzz/corpus/$name/"* "$dir/corpus/"
  local dict=()
  [ -f "$top/tests/fuzz/dict/$name.dict" ] && dict=(-dict="$top/tests/fuzz/dict/$name.dict")
  local start end rc=0
  local tmp
  tmp=$(mktemp -d "$base_tmp/kvo-fuzz-bench-XXXXXX")
  start=$(date +%s.%N)
  TMPDIR=$tmp "$build/bin/fuzz-$name" -runs="$runs" -timeout=25 -rss_limit_mb=2048 -close_fd_mask=2 \
    -print_final_stats=1 -artifact_prefix="$dir/crashes/" "${dict[@]}" "$dir/corpus" \
    >"$dir/log" 2>&1 || rc=$?
  end=$(date +%s.%N)
  rm -rf "$tmp"
  echo "$rc $start $end" >"$dir/status"
}
export -f one
base_tmp=${TMPDIR:-/tmp}
if [ -z "${TMPDIR:-}" ] && [ -w /dev/shm ]; then
  base_tmp=/dev/shm
fi
export top build runs out base_tmp

names=()
for c in "$top"/tests/fuzz/corpus/*/; do
  names+=("$(basename "$c")")
done
printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'one {}'

printf '| %-16s | %12s | %9s | %7s | %8s | %6s | %7s | %7s | %7s |\n' target executions exec/s cov ft corpus rss_mb seconds crashes
printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' ------------------ -------------- ----------- --------- ---------- -------- --------- --------- ---------
for name in "${names[@]}"; do
  dir=$out/$name
  read -r rc start end <"$dir/status"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$dir/log" | tail -1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$dir/log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
  crashes=$(find "$dir/crashes" -type f | wc -l)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')
  rate=$(awk -v n="${execs:-0}" -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", n / (b - a) }')
  [ "$rc" = 0 ] || crashes="$crashes (exit $rc)"
  printf '| %-16s | %12s | %9s | %7s | %8s | %6s | %7s | %7s | %7s |\n' \
    "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${rss:-?}" "$secs" "$crashes"
done
