#!/usr/bin/env bash
# compare.sh BUILD_DIR [RUNS]
#
# Scans one benchmark victim (1 GiB of dirty pseudo-random bytes with planted
# markers, see victim.c) with kvo-scan and with the yara command line, RUNS
# times each (default 5), alternating, and prints the medians: wall time, CPU
# time (user + sys), peak RSS of the scanner, and the distinct markers found.
# Builds nothing: BUILD_DIR must hold bin/kvo-scan, bin/mdengine.so,
# config/windows_strategy.ini and bench/kvo_bench_victim.
#
# BEFORE=DIR adds the rows of an older build tree (bin/kvo-scan,
# bin/mdengine.so, lib/) on the same victim, in the same run.
#
# Rows:
#   kvo-scan              bench rules (source: the literal prefilter reads
#                         them), --no-throttle, the build's strategy
#   ... no prefilter      the same with scan.prefilter=0: libyara alone
#   kvo-scan, throttled   the same under the strategy's CPU throttle (the
#                         agent's default: one core), for CPU per GiB
#   yara                  bench rules, yara's default 1 GiB process chunks
#   yara, 4 MiB chunks    the same with --max-process-memory-chunk=4194304:
#                         a chunked read without overlap, for reference
#   ... default rules     the shipped config/mmdt.db on the same victim (cost
#                         of the real rule set; it finds nothing there)
#   ... default, throttled  the same under the throttle (one thread, as the
#                         agent), with and without the prefilter: CPU per GiB
#                         of clean dense memory against yara's and the read
#                         floor; and without the window table's digest (what
#                         a first walk pays beside reading and searching)
set -euo pipefail

build=${1:?usage: compare.sh BUILD_DIR [RUNS]}
runs=${2:-5}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scan=$build/bin/kvo-scan
victim=$build/bench/kvo_bench_victim
strategy=$build/config/windows_strategy.ini
default_rules=$build/config/mmdt.db
for f in "$scan" "$victim" "$strategy"; do
  [ -e "$f" ] || { echo "missing $f (build the targets kvo-scan and kvo_bench_victim)" >&2; exit 2; }
done
if ! command -v yara >/dev/null || ! command -v yarac >/dev/null || [ ! -x /usr/bin/time ]; then
  "$here/../../scripts/setup-deps.sh"
fi

# The victim plants markers across the engine's own window edges, so it must
# know the window and overlap the strategy sets.
ini_value() { # SECTION KEY DEFAULT
  awk -v s="[$1]" -v k="$2" -v d="$3" '
    /^[ \t]*\[/ { sec = $0; gsub(/[ \t]/, "", sec); next }
    sec == s { line = $0; sub(/[;#].*/, "", line); n = split(line, kv, "=");
               key = kv[1]; gsub(/[ \t]/, "", key); val = kv[2]; gsub(/[ \t]/, "", val);
               if (n >= 2 && key == k && val != "") d = val }
    END { print d }' "$strategy"
}
window_kib=$(ini_value scan window_kib 4096)
overlap_kib=$(ini_value scan overlap_kib 64)

work=$(mktemp -d /tmp/kvo-bench.XXXXXX)
vpid=
cleanup() {
  [ -n "$vpid" ] && kill "$vpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Rules come from a separate run of the victim, so that the planting process
# never holds a marker outside its buffer.
"$victim" --print-rules --window-kib "$window_kib" --overlap-kib "$overlap_kib" > "$work/bench.yar"
yarac "$work/bench.yar" "$work/bench.yarc"
# yara takes the default rules compiled; kvo-scan takes them as shipped.
if [ -f "$default_rules" ]; then
  if [ "$(head -c 4 "$default_rules")" = YARA ]; then cp "$default_rules" "$work/default.yarc"
  else yarac "$default_rules" "$work/default.yarc"; fi
fi

"$victim" --window-kib "$window_kib" --overlap-kib "$overlap_kib" > "$work/victim.out" &
vpid=$!
for _ in $(seq 100); do
  grep -q '^pid ' "$work/victim.out" 2>/dev/null && break
  kill -0 "$vpid" 2>/dev/null || { echo "victim failed" >&2; exit 2; }
  sleep 0.1
done
planted=$(awk '/^pid /{ print $4 }' "$work/victim.out")
[ -n "$planted" ] || { echo "victim did not start" >&2; exit 2; }

# run_one NAME COUNTER CMD...: one timed run; appends "wall cpu rss_kib found"
# to $work/NAME.txt. COUNTER reads the tool's output and prints the distinct
# markers found.
count_kvo() { { awk '$2 ~ /^KVO-BENCH-/ { print $2 }' "$1" || true; } | sort -u | wc -l; }
count_yara() { { grep -ao 'KVO-BENCH-MARKER-[0-9]*-[0-9a-f]*' "$1" || true; } | sort -u | wc -l; }
run_one() {
  local name=$1 counter=$2
  shift 2
  local rc=0
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" > "$work/out.txt" 2> "$work/err.txt" || rc=$?
  if [ $rc -gt 1 ]; then
    echo "$name failed (exit $rc):" >&2
    tail -5 "$work/err.txt" >&2
  fi
  local found
  found=$($counter "$work/out.txt")
  awk -v f="$found" 'END { printf "%.2f %.2f %d %d\n", $1, $2 + $3, $4, f }' "$work/time.txt" >> "$work/$name.txt"
}

rows=(kvo kvo_nopf kvo_thr before before_thr yara yara4m kvo_default kvo_nopf_default kvo_thr_default
      kvo_thr_nopf_default kvo_thr_notable_default yara_default)
labels=("kvo-scan" "kvo-scan, no prefilter" "kvo-scan, throttled" "before" "before, throttled" "yara"
        "yara, 4 MiB chunks" "kvo-scan, default rules" "... no prefilter" "... throttled" "... throttled, no prefilter"
        "... throttled, no table" "yara, default rules")
for r in $(seq "$runs"); do
  echo "run $r of $runs" >&2
  run_one kvo count_kvo "$scan" --rules "$work/bench.yar" --no-throttle "$vpid"
  run_one kvo_nopf count_kvo "$scan" --rules "$work/bench.yar" --no-throttle --set scan.prefilter=0 "$vpid"
  run_one kvo_thr count_kvo "$scan" --rules "$work/bench.yar" --strategy "$strategy" "$vpid"
  if [ -n "${BEFORE:-}" ]; then
    run_one before count_kvo "$BEFORE/bin/kvo-scan" --rules "$work/bench.yarc" --strategy "$strategy" --no-throttle "$vpid"
    run_one before_thr count_kvo "$BEFORE/bin/kvo-scan" --rules "$work/bench.yarc" --strategy "$strategy" "$vpid"
  fi
  run_one yara count_yara yara -s -C "$work/bench.yarc" "$vpid"
  run_one yara4m count_yara yara -s --max-process-memory-chunk=4194304 -C "$work/bench.yarc" "$vpid"
  if [ -f "$default_rules" ]; then
    run_one kvo_default count_kvo "$scan" --rules "$default_rules" --no-throttle "$vpid"
    run_one kvo_nopf_default count_kvo "$scan" --rules "$default_rules" --no-throttle --set scan.prefilter=0 "$vpid"
    run_one kvo_thr_default count_kvo "$scan" --rules "$default_rules" --strategy "$strategy" "$vpid"
    run_one kvo_thr_nopf_default count_kvo "$scan" --rules "$default_rules" --strategy "$strategy" \
      --set scan.prefilter=0 "$vpid"
    run_one kvo_thr_notable_default count_kvo "$scan" --rules "$default_rules" --strategy "$strategy" \
      --set scan.digest_table_kib=0 "$vpid"
    run_one yara_default count_yara yara -C "$work/default.yarc" "$vpid"
  fi
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$2" '{ print $c }' "$work/$1.txt" | median; }

echo
echo "Victim: $(awk '/^pid /{ printf "%d MiB", $8 / 1048576 }' "$work/victim.out"), $planted markers" \
     "(157 across 4 MiB boundaries, the rest across ${window_kib} KiB window edges," \
     "inside and across ${overlap_kib} KiB overlaps, and at random); median of $runs runs."
printf '%-26s %9s %9s %14s %12s\n' "scanner" "wall s" "CPU s" "peak RSS MiB" "markers"
for i in "${!rows[@]}"; do
  n=${rows[$i]}
  [ -f "$work/$n.txt" ] || continue
  wall=$(col "$n" 1)
  cpu=$(col "$n" 2)
  rss=$(col "$n" 3)
  found=$(col "$n" 4)
  if [[ $n == *_default ]]; then marks="-"; else marks="$found/$planted"; fi
  printf '%-26s %9s %9s %14.1f %12s\n' "${labels[$i]}" "$wall" "$cpu" "$(awk -v r="$rss" 'BEGIN { print r / 1024 }')" "$marks"
done
kw=$(col kvo 1)
yw=$(col yara 1)
echo
awk -v y="$yw" -v k="$kw" 'BEGIN { printf "kvo-scan is %.2fx faster than yara (wall time, bench rules).\n", y / k }'
gib=$(awk '/^pid /{ print $8 / 1073741824 }' "$work/victim.out")
kc=$(col kvo_thr 2)
yc=$(col yara 2)
awk -v k="$kc" -v y="$yc" -v g="$gib" 'BEGIN { printf "CPU s per GiB: kvo-scan throttled %.2f, yara %.2f (%.2f of yara'"'"'s).\n", k / g, y / g, k / y }'
if [ -f "$work/kvo_thr_default.txt" ]; then
  kd=$(col kvo_thr_default 2)
  yd=$(col yara_default 2)
  awk -v k="$kd" -v y="$yd" -v g="$gib" 'BEGIN { printf "Default rules, CPU s per GiB: kvo-scan throttled %.2f, yara %.2f (%.2f of yara'"'"'s).\n", k / g, y / g, k / y }'
fi
