#!/usr/bin/env bash
# Shards: each scenario falls into exactly one slice, and the slices' results
# merged (from their JUnit files, or from their JSON files) are those of one
# whole run, in the scenarios file's order.
#   shards_test.sh <source folder> <build folder> <scratch folder>
set -uo pipefail
src=$1
build=$2
work=$3
. "$src/tests/rehearse/rehearse_world.sh"
rm -rf "$work" && mkdir -p "$work"
make_multifix "$work/mf"

cat > "$work/scenarios.txt" <<'TEXT'
matrix m
  axis version 1.2 2.0 0.5
  axis launcher ok fails
  product 1.3.6.1.4.1.7193.40.1 {version}
  when launcher = fails: launcher HF-ONE fail 1603
  expect HF-ONE not-applicable
  when version = 1.2: expect HF-ONE installed
  when version = 1.2 and launcher = fails: expect HF-ONE failed 1603
end
scenario wrong
  product 1.3.6.1.4.1.7193.40.1 1.2
  expect HF-TWO not-applicable
end
TEXT

failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
rehearse() {
  local name=$1; shift
  python3 "$src/scripts/rehearse.py" --build "$build" --multifix "$work/mf" --scenarios "$work/scenarios.txt" \
    --work "$work/run-$name" --junit "$work/$name.junit.xml" --jobs 4 "$@" >"$work/$name.out" 2>&1
}
rehearse whole; [ $? -eq 1 ] || fail "the whole run: exit code (want 1: one scenario fails)"
rehearse shard1 --shard 1/2
rehearse shard2 --shard 2/2
for k in 1 2; do
  grep -Eq "^rehearse: shard $k/2: [1-6] of 7 scenario\(s\)" "$work/shard$k.out" || fail "shard $k/2 holds some: $(head -3 "$work/shard$k.out")"
done
python3 "$src/scripts/rehearse.py" --merge "$work/merged.junit.xml" "$work/shard2.junit.xml" "$work/shard1.junit.xml" \
  >"$work/merge.out" 2>&1
# only JUnit files: hide the JSON beside them
mkdir -p "$work/junit-only"
cp "$work/shard1.junit.xml" "$work/shard2.junit.xml" "$work/junit-only/"
python3 "$src/scripts/rehearse.py" --merge "$work/merged-plain.xml" "$work/junit-only/shard1.junit.xml" \
  "$work/junit-only/shard2.junit.xml" >"$work/merge-plain.out" 2>&1 || fail "merging JUnit files: $(cat "$work/merge-plain.out")"
[ -f "$work/merged.json" ] && [ -f "$work/merged.html" ] || fail "merged JSON results give the JSON and the report"

# What a JUnit file says, without the times and the trace lines (process ids
# and clocks differ from run to run): the suite's counts, then per test case
# its name, properties, failure or error and outcome summary.
content() {
  python3 - "$1" <<'PY'
import sys, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot().find("testsuite")
print("suite", {k: v for k, v in suite.attrib.items() if k != "time"})
for case in suite.iter("testcase"):
    props = [(p.get("name"), p.get("value")) for p in case.iter("property")]
    verdict = [(e.tag, e.get("message"), e.text) for e in case if e.tag in ("failure", "error")]
    summary = case.find("system-out").text.split("\n\n")[0]
    print(case.get("classname"), case.get("name"), props, verdict, repr(summary))
PY
}
content "$work/whole.junit.xml" > "$work/whole.content"
[ "$(grep -c '^rehearse' "$work/whole.content")" -eq 7 ] || fail "the whole run's seven test cases: $(cat "$work/whole.content")"
for merged in merged.junit.xml merged-plain.xml; do
  content "$work/$merged" > "$work/$merged.content"
  diff "$work/whole.content" "$work/$merged.content" || fail "$merged differs from the whole run"
done
[ "$failures" -eq 0 ] && echo "all checks passed"
exit $(( failures > 0 ))
