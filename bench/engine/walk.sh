#!/usr/bin/env bash
# walk.sh BUILD_DIR [BEFORE_DIR] [RUNS]
#
# CPU seconds of one scan of every process of this machine, as the agent's
# walk does it: kvo-scan with the build's strategy (throttle on, the agent's
# default) over every pid, the shipped rules. BEFORE_DIR, when given, is an
# older build tree (bin/kvo-scan, bin/mdengine.so, config/) run alternately
# on the same processes, so both figures come from one run. NOPF=1 adds the
# same build with scan.prefilter=0 (libyara alone), alternating with the
# others, for the prefilter's share of a first walk. Prints medians
# of RUNS (default 3) of user + system CPU seconds, wall seconds, peak RSS
# and MiB chosen/read/matched summed from --stats.
set -euo pipefail
build=$(cd "${1:?usage: walk.sh BUILD_DIR [BEFORE_DIR] [RUNS]}" && pwd)
before=${2:-}
runs=${3:-3}
[ -n "$before" ] && before=$(cd "$before" && pwd)
work=$(mktemp -d /tmp/kvo-walk.XXXXXX)
trap 'rm -rf "$work"' EXIT

pids() { ls /proc | grep -E '^[0-9]+$' | grep -vx "$$" | sort -n; }

one() { # NAME TREE [kvo-scan options]; scans the pids in $list
  local name=$1 tree=$2
  shift 2
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" \
    "$tree/bin/kvo-scan" --rules "$tree/config/mmdt.db" --stats "$@" $list > /dev/null 2> "$work/err.txt" || true
  awk '/MiB chosen/ { for (i = 1; i <= NF; i++) { if ($(i+1) == "MiB" && $(i+2) ~ /^chosen/) c += $i;
                                                 if ($(i+1) == "MiB" && $(i+2) ~ /^read/) r += $i;
                                                 if ($(i+1) == "MiB" && $(i+2) ~ /^matched/) m += $i } n++ }
       END { printf "%d %d %d %d ", n, c, r, m }' "$work/err.txt" >> "$work/$name.txt"
  awk 'END { printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' "$work/time.txt" >> "$work/$name.txt"
}

# One list of processes per run, the same for each row of the run: the
# machine's processes come and go between runs.
for r in $(seq "$runs"); do
  echo "run $r of $runs" >&2
  list=$(pids)
  [ -n "$before" ] && one before "$before"
  one after "$build"
  [ -n "${NOPF:-}" ] && one no_prefilter "$build" --set scan.prefilter=0
done
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
col() { awk -v c="$2" '{ print $c }' "$work/$1.txt" | median; }
printf '%-12s %9s %10s %8s %9s %8s %7s %9s %10s\n' build processes "MiB chosen" read matched "CPU s" "wall s" "RSS MiB" \
  "CPU s/GiB"
for n in before after no_prefilter; do
  [ -f "$work/$n.txt" ] || continue
  printf '%-12s %9s %10s %8s %9s %8s %7s %9.1f %10.2f\n' "$n" "$(col $n 1)" "$(col $n 2)" "$(col $n 3)" "$(col $n 4)" \
    "$(col $n 6)" "$(col $n 5)" "$(awk -v r="$(col $n 7)" 'BEGIN { print r / 1024 }')" \
    "$(awk '{ print ($3 > 0 ? $6 * 1024 / $3 : 0) }' "$work/$n.txt" | median)"
done
