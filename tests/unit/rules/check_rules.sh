#!/usr/bin/env bash
# check_rules.sh YARAC YARA WORKDIR RULE_SOURCE...
# Compiles the default rule sources and checks what each one must and must not
# match. Prints every failed check; exits 1 if any failed.
# Each run works in a directory of its own under WORKDIR, so that two runs of
# the suite on one build do not overwrite each other's files; it is removed
# when every check passed and kept (its path printed) for a look when not.
set -u
yarac=$1 yara=$2 parent=$3
shift 3
[ $# -gt 0 ] || { echo "no rule sources given"; exit 1; }
mkdir -p "$parent" && work=$(mktemp -d "$parent/run.XXXXXX") || exit 1
fail=0
trap 'if [ $fail -eq 0 ]; then rm -rf "$work"; else echo "files kept in $work"; fi' EXIT
bad() { echo "FAIL: $*"; fail=1; }

db=$work/all.db
"$yarac" --fail-on-warnings "$@" "$db" || { echo "FAIL: rule sources do not compile cleanly"; exit 1; }

# Ids: present, at most 39 characters, unique across the set.
ids=$(grep -ho 'id = "[^"]*"' "$@" | sed 's/^id = "//; s/"$//')
[ "$(echo "$ids" | sort | uniq -d)" = "" ] || bad "duplicate rule ids: $(echo "$ids" | sort | uniq -d | tr '\n' ' ')"
echo "$ids" | awk 'length($0) > 39 { print "FAIL: id longer than 39 characters: " $0; exit 1 }' || fail=1
rules=$(grep -c '^rule ' "$@" | awk -F: '{ s += $2 } END { print s }')
[ "$(echo "$ids" | wc -l)" -eq "$rules" ] || bad "$rules rules but $(echo "$ids" | wc -l) ids"
# Every rule carries the six meta keys the engine maps.
for key in id name type score version description; do
  n=$(grep -hc "^ *$key = " "$@" | awk '{ s += $1 } END { print s }')
  [ "$n" -eq "$rules" ] || bad "meta \"$key\" in $n of $rules rules"
done

# The compiled rules must not hold the whole test string, or every process
# that loads them (agent, kvo-scan) would carry a match.
sig="KVO-MEMSCAN-""TEST-SIGNATURE-7f3a9c"
if grep -q "$sig" "$db" "$@"; then bad "the whole test string is in the rules"; fi

# Samples. The test string planted in ASCII and UTF-16LE inside noise. The
# noise comes from a fixed seed, so every run scans the same bytes.
noise() { python3 -c 'import random, sys
r = random.Random(int(sys.argv[2]))
sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(int(sys.argv[1]))))' "$1" "$2"; }
noise 65536 1 > "$work/random.bin"
{ noise 3000 2; printf '%s' "$sig"; noise 3000 3; } > "$work/sig_ascii.bin"
{ noise 3000 4; printf '%s' "$sig" | sed 's/./&\x00/g'; noise 3000 5; } > "$work/sig_wide.bin"
# The pieces apart, or the head alone, are not the test string.
{ printf 'KVO-MEMSCAN-TEST-'; head -c 100 /dev/zero; printf 'SIGNATURE-7f3a9c'; } > "$work/sig_split.bin"

matches() { "$yara" -w -C "$db" "$1" 2>&1; }
expect_only_test() {
  out=$(matches "$1")
  [ "$out" = "KVO_Test_Signature $1" ] || bad "$1: expected only KVO_Test_Signature, got: ${out:-nothing}"
}
expect_nothing() {
  out=$(matches "$1")
  [ -z "$out" ] || bad "$1: expected no match, got: $out"
}
expect_only_test "$work/sig_ascii.bin"
expect_only_test "$work/sig_wide.bin"
expect_nothing "$work/sig_split.bin"
expect_nothing "$work/random.bin"
# Binaries on disk (the build's own, named in KVO_RULE_CHECK_BINARIES, ':'
# between them): nothing but the in-memory ELF rule, which fires on any image
# at a page start (the engine never reads the unmodified header page of a
# mapped file, so it sees such an image only where no file holds it).
IFS=':' read -r -a binaries <<< "${KVO_RULE_CHECK_BINARIES:-}"
[ "${#binaries[@]}" -gt 0 ] || bad "KVO_RULE_CHECK_BINARIES names no binary"
for f in "${binaries[@]}"; do
  [ -r "$f" ] || { bad "$f: not readable"; continue; }
  out=$(matches "$f")
  [ "$out" = "KVO_ELF_Image_In_Anonymous_Memory $f" ] || bad "$f: expected only the ELF image rule, got: ${out:-nothing}"
done
# The same image off a page start (a copy in a heap buffer) is not reported.
{ head -c 100 /dev/zero; head -c 8192 "${binaries[0]}"; } > "$work/elf_unaligned.bin"
expect_nothing "$work/elf_unaligned.bin"

# The rules themselves: neither a rule file's text nor the compiled rules,
# as files, match any rule (tests/e2e/test_rules_self.py checks processes
# that hold them).
expect_nothing "$db"
for f in "$@"; do expect_nothing "$f"; done

# Meta of the wrong type is refused before compiling, with file and line.
check_meta=$(dirname "$1")/check_meta.py
python3 "$check_meta" "$@" || bad "check_meta.py refuses the shipped rules"
cat > "$work/bad_meta.yar" <<'RULE'
rule Bad_Score
{
    meta:
        id = "X-1"
        name = "bad"
        type = 1
        score = "9"
        version = "1.0"
        description = "score given as text"
    condition:
        false
}
RULE
out=$(python3 "$check_meta" "$work/bad_meta.yar" 2>&1) && bad "check_meta.py accepted a score given as text"
echo "$out" | grep -q "bad_meta.yar:7: rule Bad_Score: meta score must be an integer" ||
  bad "check_meta.py message for a text score: $out"
sed -e 's/score = "9"/score = 9/' -e 's/type = 1/type = "webShell"/' -e '/version = /d' \
  "$work/bad_meta.yar" > "$work/bad_type.yar"
out=$(python3 "$check_meta" "$work/bad_type.yar" 2>&1) && bad "check_meta.py accepted an unknown type"
echo "$out" | grep -q "bad_type.yar:6: rule Bad_Score: meta type must be 1, 2" || bad "message for a bad type: $out"
echo "$out" | grep -q "bad_type.yar:1: rule Bad_Score: meta version is missing" || bad "message for a missing key: $out"

# Every rule has a sample in samples/ named after it, and fires on it with and
# without fast mode (the engine scans in fast mode by default, where yara
# records only the first match of strings whose offsets a rule does not ask
# for). Other rules may fire on a sample as well.
samples=$(dirname "$0")/samples
for r in $(grep -ho '^rule [A-Za-z0-9_]*' "$@" | cut -d' ' -f2); do
  f=$samples/$r.sample
  [ "$r" = KVO_Test_Signature ] && continue
  [ -f "$f" ] || { bad "no sample for rule $r"; continue; }
  for mode in "" "-f"; do
    "$yara" -w $mode -C "$db" "$f" 2>&1 | grep -q "^$r " || bad "$r does not fire on its sample (yara $mode)"
  done
done
# Further spellings a rule must catch, one a file: RULE.SPELLING.sample (the
# spacings, module forms and encodings its literals were chosen to cover).
for f in "$samples"/*.*.sample; do
  [ -e "$f" ] || continue
  r=$(basename "$f" | cut -d. -f1)
  grep -q "^rule $r\b" "$@" || { bad "$(basename "$f"): no rule $r"; continue; }
  for mode in "" "-f"; do
    "$yara" -w $mode -C "$db" "$f" 2>&1 | grep -q "^$r " || bad "$r does not fire on $(basename "$f") (yara $mode)"
  done
done

# Proximity in fast mode: the string near the anchor is not the string's
# first match in the window. Conditions written as "any of (...) in (range)"
# miss this in yara 4.2.3's fast mode.
{ printf 'defineClass'; head -c 100000 /dev/zero; printf 'e45e329feb5d925b'; head -c 100 /dev/zero; printf 'defineClass'; } > "$work/late_near.bin"
"$yara" -w -f -C "$db" "$work/late_near.bin" 2>&1 | grep -q '^KVO_Java_AES_Loader_Default_Key_A ' ||
  bad "a match near the anchor after an earlier distant one is missed in fast mode"

[ $fail -eq 0 ] && echo "rules: all checks passed"
exit $fail
