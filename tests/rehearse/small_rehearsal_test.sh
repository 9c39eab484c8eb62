#!/usr/bin/env bash
# One small rehearsal with the real programs under Wine: scenarios whose
# launcher fails one hotfix, or whose product is out of range, pass; one with a
# wrong expectation fails with the difference shown, in the table, the JUnit
# file and the exit code. The demo's Windows XP, Server 2003 and Windows 10
# scenarios pass, and their traces show the way the process queries take there.
#   small_rehearsal_test.sh <source folder> <build folder> <scratch folder>
set -uo pipefail
src=$1
build=$2
work=$3
. "$src/tests/rehearse/rehearse_world.sh"
rm -rf "$work" && mkdir -p "$work"
make_multifix "$work/mf"
cp "$work/mf/one.jar" "$work/one.jar.packed"

cat > "$work/scenarios.txt" <<'TEXT'
scenario one-fails
  product 1.3.6.1.4.1.7193.40.1 1.2
  launcher HF-ONE fail 1603
  expect HF-ONE failed 1603
  expect HF-TWO restart-asked
  expect result kExitRetryAtStartup
  expect runs none
end
scenario out-of-range
  product 1.3.6.1.4.1.7193.40.1 2.0
  expect HF-ONE not-applicable
  expect HF-TWO not-applicable
  expect result kExitOk
end
scenario corrupted-archive
  product 1.3.6.1.4.1.7193.40.1 1.2
  corrupt HF-ONE
  expect HF-ONE failed
end
scenario wrong-expectation
  product 1.3.6.1.4.1.7193.40.1 1.0
  launcher HF-TWO installed
  expect HF-ONE not-applicable
  expect runs 1
end
TEXT
sed -n '1,8p' "$work/scenarios.txt" > "$work/passing.txt"

failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
rehearse() {
  python3 "$src/scripts/rehearse.py" --build "$build" --multifix "$work/mf" --scenarios "$1" \
    --work "$work/run" --junit "$work/junit.xml" --jobs 2 2>"$work/progress.txt"
}

out=$(rehearse "$work/scenarios.txt")
code=$?
echo "$out"
row() { grep -E "^$1 " <<<"$out" | tr -s ' '; }
# name | what must hold
checks=(
  "exit code 1 when a scenario fails|[ $code -eq 1 ]"
  "the corrupted archive fails, the original stays whole|row corrupted-archive | grep -Eq '^corrupted-archive failed .* pass$' && cmp -s \"$work/mf/one.jar\" \"$work/one.jar.packed\""
  "the passing row|[ \"\$(row one-fails)\" = 'one-fails failed (1603) restart asked kExitRetryAtStartup none pass' ]"
  "the out-of-range row|[ \"\$(row out-of-range)\" = 'out-of-range not applicable not applicable kExitOk 1 pass' ]"
  "the failing row|[ \"\$(row wrong-expectation)\" = 'wrong-expectation installed installed kExitOk 1 fail' ]"
  "the difference|grep -qx '  HF-ONE: expected not applicable, got installed' <<<\"\$out\""
  "a progress line per scenario|[ \$(grep -c '^rehearse: \\[[1234]/4\\]' \"$work/progress.txt\") -eq 4 ]"
  "four test cases|[ \$(grep -c '<testcase ' \"$work/junit.xml\") -eq 4 ]"
  "one failure with the difference|[ \$(grep -c '<failure ' \"$work/junit.xml\") -eq 1 ] && grep -q 'HF-ONE: expected not applicable, got installed</failure>' \"$work/junit.xml\""
  "the step table|grep -Eq 'step +[0-9]+: GetSessionResult +exit 0x40000001 kExitRetryAtStartup' \"$work/junit.xml\""
  "the trace lines|grep -q 'Hotfix installation failed; kitrunner returned: 1603' \"$work/junit.xml\""
  "a postponed request is not 'no reboot pending'|grep -q 'postponed reboot request pending' \"$work/junit.xml\" && grep -Eq 'IfRebootRequired +exit 0x00000000 kExitOk +no reboot now \(none pending, or a postponed one\)' \"$work/junit.xml\" && ! grep -q 'no reboot pending' \"$work/junit.xml\""
)
for c in "${checks[@]}"; do
  IFS='|' read -r name test <<<"$c"
  eval "$test" || fail "$name"
done

out=$(rehearse "$work/passing.txt")
code=$?
[ "$code" -eq 0 ] && grep -q '^1 of 1 scenario(s) passed' <<<"$out" || fail "exit code 0 when all pass: $code: $out"
# A copy of the multi-fix folder in another place, one archive changed: the
# rehearsal plays the copy (inside the scenario's prefix), so the change shows.
cp -r "$work/mf" "$work/mf-copy"
sed -i 's/^result=0/result=1603/' "$work/mf-copy/one.jar"
# repacked: the copy's description holds the changed archive's hash
sed -i "s/$(sha256sum "$work/mf/one.jar" | cut -c1-64)/$(sha256sum "$work/mf-copy/one.jar" | cut -c1-64)/" \
  "$work/mf-copy/hotfix.xml"
cat > "$work/copy.txt" <<'TEXT'
scenario changed-archive
  product 1.3.6.1.4.1.7193.40.1 1.2
  windows winxp
  expect HF-ONE failed 1603
end
TEXT
out=$(python3 "$src/scripts/rehearse.py" --build "$build" --multifix "$work/mf-copy" --scenarios "$work/copy.txt" \
      --work "$work/run" --junit "$work/copy.junit.xml" --jobs 1 --keep 2>&1)
code=$?
[ "$code" -eq 0 ] || fail "the changed archive of a copied multi-fix: exit code $code: $out"
grep -qi 'C:\\rehearse\\multifix\\one.jar' "$work/copy.junit.xml" || fail "the archive installed from the copy in the prefix"

# The same machine read as an administrator would: its patchwarden.log and its
# exported session values give the rehearsal's row.
prefix="$work/run/01-changed-archive/prefix"
WINEPREFIX="$prefix" "$build/wine-run" reg export 'HKLM\SOFTWARE\Varnok\Zelmar\HotFix' "$work/session.reg" /reg:32 \
  >/dev/null 2>&1 || fail "reg export of the kept prefix"
# Every program of the scenario saw the scenario's Windows version.
for program in patchwarden.exe kroagent.exe kavoagent.exe kitrun.exe; do
  WINEPREFIX="$prefix" "$build/wine-run" reg query "HKCU\\Software\\Wine\\AppDefaults\\$program" /v Version 2>&1 |
    grep -q 'Version.*REG_SZ.*winxp' || fail "the Windows version of $program"
done
WINEPREFIX="$prefix" "$build/wine-run" --stop
[ "$(row changed-archive | cut -d' ' -f1-2)" = 'changed-archive winxp' ] || fail "the table's Windows column: $out"
grep -q '^windows: winxp (Microsoft Windows 5.1.2600)$' "$work/copy.junit.xml" &&
  grep -q '<property name="windows" value="winxp" />' "$work/copy.junit.xml" || fail "the JUnit file's Windows version"
# The JSON output beside the JUnit file holds the same outcomes.
python3 - "$work/copy.json" <<'PY' || fail "the JSON output"
import json, sys
r = json.load(open(sys.argv[1]))["scenarios"][0]
assert (r["name"], r["windows"], r["verdict"]) == ("changed-archive", "winxp", "pass"), r
assert r["hotfixes"]["HF-ONE"] == {"outcome": "failed", "code": 1603, "text": "failed (1603)"}, r["hotfixes"]
assert any("installing: HF-ONE" in line for line in r["trace"]) and "Install" in r["runs"][0]["agent_output"]
PY
machine=$(python3 "$src/scripts/rehearse.py" --multifix "$work/mf-copy" --machine changed-archive \
          --from-log "$prefix/drive_c/windows/patchwarden.log" --session "$work/session.reg" 2>&1)
echo "$machine"
[ "$(grep -E '^changed-archive ' <<<"$machine" | tr -s ' ')" = "$(row changed-archive | cut -d' ' -f1,3-6)" ] ||
  fail "the machine's row is the rehearsal's: $machine"
grep -qx '  HotfixesFailed: present' <<<"$machine" && grep -qx '  PostponedRebootRequest: present' <<<"$machine" ||
  fail "the machine's session values: $machine"

# The demo multi-fix on the oldest and the newest systems, as make rehearse
# plays it: Wine has the image-name query on every version it plays, but on XP
# and Server 2003 the controller takes the module snapshot, as those systems
# lack it; on Windows 10 it asks for the image name.
# Packed in the kept scenario's prefix, not the build tree's: the packer's
# trace lines would land in the patchwarden.log that other tests replace.
WINEPREFIX="$prefix" bash "$src/scripts/rehearse-pack-demo.sh" "$build" "$work/demo" >/dev/null ||
  fail "packing the demo multi-fix"
WINEPREFIX="$prefix" "$build/wine-run" --stop
awk '/^scenario /{keep = $2 ~ /^windows-(xp|server-2003|10)$/} keep' "$src/examples/rehearse/demo-scenarios.txt" \
  > "$work/windows.txt"
out=$(python3 "$src/scripts/rehearse.py" --build "$build" --multifix "$work/demo" --scenarios "$work/windows.txt" \
      --work "$work/run" --junit "$work/windows.junit.xml" --jobs 3 2>&1)
code=$?
echo "$out"
grep -q '^3 of 3 scenario(s) passed' <<<"$out" && [ "$code" -eq 0 ] || fail "the demo's Windows scenarios: exit code $code"
python3 - "$work/windows.json" <<'PY' || fail "the way the process queries take, in the demo's Windows scenarios' traces"
import json, sys
expected = {
    "windows-xp": "process queries: module snapshot, system 5.1",
    "windows-server-2003": "process queries: module snapshot, system 5.2",
    "windows-10": "process queries: image name, system 10.0",
}
seen = {r["name"]: {line.split("\t", 1)[1] for line in r["trace"] if "\tprocess queries: " in line}
        for r in json.load(open(sys.argv[1]))["scenarios"]}
assert seen == {name: {line} for name, line in expected.items()}, seen
PY
[ "$failures" -eq 0 ] && echo "all checks passed"
exit $(( failures > 0 ))
