#!/usr/bin/env bash
# repeat.sh BUILD_DIR [RUNS]
#
# What a repeated walk costs with the window table: kvo-scan --repeat 2 (two
# passes with one scanner, the second over memory that did not change) with
# the build's strategy (the agent's: throttle on) and the shipped rules, on
#   - every process of this machine, and
#   - the 1 GiB benchmark victim (bench/kvo_bench_victim, every page dirty),
# each with the table (the default) and without it (scan.digest_table_kib=0),
# so the cost of hashing on a first pass shows too. Prints medians of RUNS
# (default 3) of the CPU seconds of each pass (kvo-scan's own figures: user +
# system of the process, matching threads included), MiB read and matched,
# and the second pass's share of the first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: repeat.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-3}
scan=$build/bin/kvo-scan
victim=$build/bench/kvo_bench_victim
rules=$build/config/mmdt.db
for f in "$scan" "$victim" "$rules"; do
  [ -e "$f" ] || { echo "missing $f (build the targets kvo-scan, kvo_bench_victim and kvo_rules)" >&2; exit 2; }
done
work=$(mktemp -d /tmp/kvo-repeat.XXXXXX)
vpid=
cleanup() {
  [ -n "$vpid" ] && kill "$vpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$victim" > "$work/victim.out" &
vpid=$!
for _ in $(seq 100); do
  grep -q '^pid ' "$work/victim.out" 2>/dev/null && break
  kill -0 "$vpid" 2>/dev/null || { echo "victim failed" >&2; exit 2; }
  sleep 0.1
done

machine_pids() { ls /proc | grep -E '^[0-9]+$' | grep -vx "$$" | grep -vx "$vpid" | sort -n; }

# NAME TABLE_KIB PIDS...: one run of two passes, one line "cpu1 read1 matched1 cpu2 read2 matched2".
one() {
  local name=$1 table=$2
  shift 2
  "$scan" --rules "$rules" --repeat 2 --set "scan.digest_table_kib=$table" "$@" > /dev/null 2> "$work/err.txt" || true
  awk '/pass [12] of 2:/ { for (i = 1; i <= NF; i++) { if ($(i+1) == "CPU") c = $i; if ($(i+1) == "MiB" && $(i+2) ~ /^read/) r = $i;
                                                     if ($(i+1) == "MiB" && $(i+2) ~ /^matched/) m = $i }
                         printf "%s %s %s ", c, r, m }
       END { printf "\n" }' "$work/err.txt" >> "$work/$name.txt"
}

for r in $(seq "$runs"); do
  echo "run $r of $runs" >&2
  list=$(machine_pids)
  one machine 4096 $list
  one machine_off 0 $list
  one victim 4096 "$vpid"
  one victim_off 0 "$vpid"
done
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
col() { awk -v c="$2" '{ print $c }' "$work/$1.txt" | median; }
printf '%-34s %8s %8s %8s %8s %8s %8s %7s\n' scan "CPU s 1" "read 1" "match 1" "CPU s 2" "read 2" "match 2" "2 / 1"
for n in machine machine_off victim victim_off; do
  case $n in
    machine) label="every process, table" ;;
    machine_off) label="every process, no table" ;;
    victim) label="1 GiB victim, table" ;;
    victim_off) label="1 GiB victim, no table" ;;
  esac
  c1=$(col $n 1) c2=$(col $n 4)
  printf '%-34s %8s %8s %8s %8s %8s %8s %7s\n' "$label" "$c1" "$(col $n 2)" "$(col $n 3)" "$c2" "$(col $n 5)" \
    "$(col $n 6)" "$(awk -v a="$c1" -v b="$c2" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "-" }')"
done
