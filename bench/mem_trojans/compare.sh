#!/usr/bin/env bash
# compare.sh BUILD_DIR [RUNS]
#
# The plugin's memory-trojan scanner (kvo_bench_plugin_scan: mem_trojans_init
# and one mem_trojans_scan, as the agent calls them) against kvo-scan on the
# same 1 GiB benchmark victim (bench/engine/victim.c), with the same files:
# the shipped rules, storage settings and strategy, the strategy's CPU
# throttle off (max_cpu_percent = 0) for both, and scan_interval_time = 0 for
# the plugin. With KEEP_THROTTLE=1 the shipped strategy is used as it is
# (max_cpu_percent = 100: one CPU's worth). RUNS runs each (default 5), alternating; prints the medians of
# wall and CPU time of each whole process (start, rule load, scan, exit) and
# the plugin's overhead over kvo-scan.
set -euo pipefail

build=${1:?usage: compare.sh BUILD_DIR [RUNS]}
runs=${2:-5}
build=$(cd "$build" && pwd)
scan=$build/bin/kvo-scan
driver=$build/bench/kvo_bench_plugin_scan
victim=$build/bench/kvo_bench_victim
for f in "$scan" "$driver" "$victim" "$build/bin/mdengine.so" "$build/config/mmdt.db"; do
  [ -e "$f" ] || { echo "missing $f (build kvo-scan, mdengine, kvo_bench_plugin_scan, kvo_bench_victim)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || apt-get install -y time >/dev/null

work=$(mktemp -d /tmp/kvo-bench-mt.XXXXXX)
vpid=
cleanup() {
  [ -n "$vpid" ] && kill "$vpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A root as the agent's: bin/ and lib/ of the build, config/ of our own.
root=$work/root
mkdir -p "$root/bin" "$root/config" "$root/var"
ln -s "$build/lib" "$root/lib"
for f in mdengine.so kvo_cap_process.4.so; do ln -s "$build/bin/$f" "$root/bin/$f"; done
cp "$build/config/mmdt.db" "$build/config/md_storage.ini" "$root/config/"
throttle="throttle off"
if [ "${KEEP_THROTTLE:-0}" = 1 ]; then
  cp "$build/config/windows_strategy.ini" "$root/config/"
  throttle="shipped throttle"
else
  sed 's/^max_cpu_percent *=.*/max_cpu_percent = 0/' "$build/config/windows_strategy.ini" \
    > "$root/config/windows_strategy.ini"
fi
printf '[config]\nscan_interval_time = 0\n' > "$root/config/mem_trojans_conf.ini"

"$victim" > "$work/victim.out" &
vpid=$!
for _ in $(seq 100); do
  grep -q '^pid ' "$work/victim.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^pid ' "$work/victim.out" || { echo "victim did not start" >&2; exit 2; }

run_one() { # NAME CMD...: appends "wall cpu" to $work/NAME.txt
  local name=$1
  shift
  /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$@" > "$work/out.txt" 2> "$work/err.txt" || true
  awk 'END { printf "%.2f %.2f\n", $1, $2 + $3 }' "$work/time.txt" >> "$work/$name.txt"
  [ "$name" = plugin ] && awk '/^scan_s/ { print $2 }' "$work/out.txt" >> "$work/plugin_scan.txt" || true
}
c=$root/config
for r in $(seq "$runs"); do
  echo "run $r of $runs" >&2
  run_one kvo "$scan" --rules "$c/mmdt.db" --strategy "$c/windows_strategy.ini" --storage "$c/md_storage.ini" "$vpid"
  run_one plugin "$driver" "$root" "$vpid"
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$2" '{ print $c }' "$work/$1.txt" | median; }
kw=$(col kvo 1); kc=$(col kvo 2); pw=$(col plugin 1); pc=$(col plugin 2)
ps=$(median < "$work/plugin_scan.txt")
echo
echo "Victim: $(awk '/^pid /{ printf "%d MiB", $8 / 1048576 }' "$work/victim.out"), shipped rules, $throttle; median of $runs runs."
printf '%-34s %9s %9s\n' "scanner" "wall s" "CPU s"
printf '%-34s %9s %9s\n' "kvo-scan" "$kw" "$kc"
printf '%-34s %9s %9s\n' "plugin (mem_trojans_init + scan)" "$pw" "$pc"
printf '%-34s %9s\n' "  of which mem_trojans_scan" "$ps"
awk -v k="$kw" -v p="$pw" -v kc="$kc" -v pc="$pc" \
  'BEGIN { printf "plugin over kvo-scan: wall %+.1f %%, CPU %+.1f %%\n", (p / k - 1) * 100, (pc / kc - 1) * 100 }'
