#!/usr/bin/env bash
# run_fuzz.sh fuzz BIN SEEDS DICT SECONDS ARTIFACT_PREFIX
#   runs a libFuzzer target for SECONDS from the seed corpus SEEDS (left as
#   it is: new inputs go to a private directory removed afterwards); an
#   input that fails is written as ARTIFACT_PREFIX<kind>-<sha1>.
# run_fuzz.sh replay BIN DIR
#   runs the target once on every file of DIR (the regression cases).
set -euo pipefail
mode=$1
bin=$2
case "$mode" in
fuzz)
  seeds=$3 dict=$4 secs=$5 prefix=$6
  work=$(mktemp -d "${TMPDIR:-/tmp}/kvo-fuzz-corpus-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # The targets' own files go below it too, so a run that ends on a crash
  # (no exit handlers) leaves nothing behind.
  mkdir "$work/tmp"
  export TMPDIR=$work/tmp
  args=(-max_total_time="$secs" -timeout=25 -rss_limit_mb=2048 -close_fd_mask=2
        -print_final_stats=1 -artifact_prefix="$prefix")
  [ -n "$dict" ] && args+=(-dict="$dict")
  mkdir "$work/corpus"
  "$bin" "${args[@]}" "$work/corpus" "$seeds"
  ;;
replay)
  dir=$3
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/kvo-fuzz-replay-XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  export TMPDIR=$tmp
  shopt -s nullglob
  files=("$dir"/*)
  [ ${#files[@]} -gt 0 ] || { echo "no regression inputs in $dir"; exit 1; }
  "$bin" "${files[@]}"
  ;;
*)
  echo "usage: $0 fuzz BIN SEEDS DICT SECONDS PREFIX | replay BIN DIR" >&2
  exit 2
  ;;
esac
