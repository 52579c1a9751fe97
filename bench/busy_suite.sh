#!/usr/bin/env bash
# busy_suite.sh [--runs N] [--source REPO]: the whole suite (ctest of a
# normal build: unit and end-to-end tests) on a busy machine.
#
#   1. N runs in a row (3 by default) while stress-ng keeps every core busy
#      (stress-ng --cpu $(nproc));
#   2. one run of two copies of the suite side by side, each from its own
#      clone and build, without stress-ng.
#
# The suite is taken from a fresh clone of the committed branch of REPO (the
# checkout holding this script by default), built twice in a temporary
# folder of its own that is removed at the end; the working tree is never
# touched. Installs stress-ng (Debian) when it is missing, and the project's
# packages with scripts/setup-deps.sh. Prints per run PASS or FAIL with the
# failed tests, and the kvo-* entries each run left in /tmp (other work on
# the machine may add its own); the output of a failed run is kept in a
# busy-suite-logs.* folder of /tmp, named at the end. Exit status 0 when
# every run passed.
set -uo pipefail

runs=3
src=$(cd "$(dirname "$0")/.." && pwd)
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --source) src=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

jobs=$(nproc)
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ! command -v stress-ng >/dev/null; then
  echo "installing stress-ng"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq stress-ng || exit 1
fi

work=$(mktemp -d /tmp/busy-suite.XXXXXX)
logs=$(mktemp -d /tmp/busy-suite-logs.XXXXXX)
stress_pid=""
cleanup() {
  [ -n "$stress_pid" ] && kill "$stress_pid" 2>/dev/null && wait "$stress_pid" 2>/dev/null
  rm -rf "$work"
  rmdir "$logs" 2>/dev/null || echo "logs of the failed runs: $logs"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

branch=$(git -C "$src" rev-parse --abbrev-ref HEAD)
for copy in a b; do
  git clone -q --no-hardlinks --branch "$branch" "$src" "$work/$copy" || exit 1
done
echo "suite of $(git -C "$work/a" log -1 --format='%h %s' | cut -c1-100)"
"$work/a/scripts/setup-deps.sh" || exit 1
for copy in a b; do
  echo "building copy $copy"
  if ! "$work/$copy/scripts/build.sh" "$work/$copy/build" >"$work/build-$copy.log" 2>&1; then
    cp "$work/build-$copy.log" "$logs/"
    tail -30 "$work/build-$copy.log"
    echo "build of copy $copy failed"
    exit 1
  fi
done

tmp_entries() { ls -d /tmp/kvo* /tmp/kvo_* 2>/dev/null | sort -u; }

# run_suite COPY LOG: one ctest run of that copy's build, its output in LOG.
run_suite() {
  (cd "$work/$1/build" && ctest --output-on-failure -j"$jobs" --timeout 600) >"$2" 2>&1
}

# report NAME LOG STATUS: PASS or FAIL with the failed tests.
failed_total=0
summary=()
report() {
  local name=$1 log=$2 rc=$3 line counts
  counts=$(grep -E "tests passed, [0-9]+ tests failed" "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    line="$name: PASS ($counts)"
  else
    failed_total=$((failed_total + 1))
    line="$name: FAIL (${counts:-no ctest summary, exit $rc})"
    local failed
    failed=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' |
             sed -E 's/^[[:space:]]+[0-9]+ - //')
    [ -n "$failed" ] && line+=$'\n'"$(printf '    %s\n' "$failed")"
  fi
  echo "$line"
  summary+=("$line")
}

# left_behind BEFORE: the kvo-* entries of /tmp that were not there before.
left_behind() {
  local after
  after=$(tmp_entries)
  comm -13 <(printf '%s\n' "$1") <(printf '%s\n' "$after") | sed 's/^/    left in \/tmp: /'
}

echo "== $runs runs under stress-ng --cpu $jobs"
stress-ng --cpu "$jobs" --quiet &
stress_pid=$!
for i in $(seq 1 "$runs"); do
  before=$(tmp_entries)
  log="$work/loaded-$i.log"
  run_suite a "$log"
  rc=$?
  report "loaded run $i" "$log" "$rc"
  left_behind "$before"
  [ "$rc" -ne 0 ] && cp "$log" "$logs/"
done
kill "$stress_pid"
wait "$stress_pid" 2>/dev/null
stress_pid=""

echo "== two copies side by side"
before=$(tmp_entries)
run_suite a "$work/copy-a.log" &
pa=$!
run_suite b "$work/copy-b.log" &
pb=$!
wait "$pa"; ra=$?
wait "$pb"; rb=$?
for copy in a b; do
  rc=$ra; [ "$copy" = b ] && rc=$rb
  report "two copies, copy $copy" "$work/copy-$copy.log" "$rc"
  [ "$rc" -ne 0 ] && cp "$work/copy-$copy.log" "$logs/"
done
left_behind "$before"

echo "== summary"
printf '%s\n' "${summary[@]}"
[ "$failed_total" -eq 0 ]
