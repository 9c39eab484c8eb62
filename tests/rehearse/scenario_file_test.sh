#!/usr/bin/env bash
# The scenarios file: each malformed file is refused with exit code 2 and a
# message naming its line, before anything runs; a good one is read.
#   scenario_file_test.sh <source folder> <scratch folder>
set -uo pipefail
src=$1
work=$2
. "$src/tests/rehearse/rehearse_world.sh"
rm -rf "$work" && mkdir -p "$work"
make_multifix "$work/mf"

ok='scenario a\n  product 1.3.6.1.4.1.7193.40.1 1.2\n  installed 1.3.6.1.4.1.7193.40.1 HF-OTHER\n  launcher HF-ONE fail 0x643 delay 10\n  launcher HF-TWO crash\n  agent-restart 1 during Install:2\n  agent-restart 2 before GetSessionResult\n  dialog 4de\n  reboot between-runs\n  runs 2\n  expect HF-ONE failed 1603\n  expect HF-TWO restart-asked\n  expect result kExitRetryAtStartup\n  expect runs none\nend'

# name | file text | text the error must hold (empty: the file is good)
cases=(
  "good file|$ok|"
  "unknown hotfix in launcher|scenario a\n  launcher HF-NONE installed\nend|:2: hotfix HF-NONE is not in the multi-fix description"
  "unknown hotfix in expect|scenario a\nend\nscenario b\n\n  expect HF-3 installed\nend|:5: hotfix HF-3 is not in the multi-fix description"
  "unknown keyword|scenario a\n  colour red\nend|:2: cannot read 'colour red'"
  "statement outside a scenario|runs 2\nscenario a\nend|:1: 'runs' outside a scenario"
  "missing end|scenario a\n  runs 1\nscenario b\nend|:3: scenario a (line 1) has no 'end'"
  "missing end at the end|scenario a\n  runs 1|:2: scenario a (line 1) has no 'end'"
  "name twice|scenario a\nend\nscenario a\nend|:3: scenario a is defined twice"
  "bad name|scenario a/b\nend|:1: expected: scenario <name>"
  "fail without a code|scenario a\n  launcher HF-ONE fail\nend|:2: expected: launcher"
  "fail with 15|scenario a\n  launcher HF-ONE fail 15\nend|:2: expected: launcher"
  "bad delay|scenario a\n  launcher HF-ONE installed delay soon\nend|:2: expected: launcher"
  "unknown mode|scenario a\n  agent-restart 1 before Reboot\nend|:2: expected: agent-restart"
  "during a step without a program|scenario a\n  agent-restart 1 during IfProlog\nend|:2: only Install starts a program"
  "restart after the last run|scenario a\n  agent-restart 3 before Install\n  runs 2\nend|:1: scenario a: an agent restart in run 3"
  "runs zero|scenario a\n  runs 0\nend|:2: cannot read 'runs 0'"
  "unknown outcome|scenario a\n  expect HF-ONE done\nend|:2: expected: expect HF-ONE"
  "code on a success|scenario a\n  expect HF-ONE installed 0\nend|:2: expected: expect HF-ONE"
  "unknown result|scenario a\n  expect result kExitMaybe\nend|:2: expected: expect result"
  "bad oid|scenario a\n  product 1.3.x 1.0\nend|:2: cannot read 'product 1.3.x 1.0'"
  "version with a letter|scenario a\n  product 1.3.6.1.4.1.7193.40.1 2.x\nend|:2: product version 2.x: the detection reads up to four dotted decimal numbers"
  "version with a comma|scenario a\n  product 1.3.6.1.4.1.7193.40.1 2,3\nend|:2: product version 2,3: the detection"
  "version that is a word|scenario a\n  product 1.3.6.1.4.1.7193.40.1 banana\nend|:2: product version banana: the detection"
  "version of six parts|scenario a\n  product 1.3.6.1.4.1.7193.40.1 2.3.0.0.7.7\nend|:2: product version 2.3.0.0.7.7: the detection"
  "version above 32 bits|scenario a\n  product 1.3.6.1.4.1.7193.40.1 2.4294967296\nend|:2: product version 2.4294967296: the detection"
  "four-part version|scenario a\n  product 1.3.6.1.4.1.7193.40.1 2.3.0.17\n  product 1.3.6.1.4.1.7193.40.2 8\nend|"
  "empty file|# nothing\n|:1: no scenario in the file"
  "corrupted archives|scenario a\n  corrupt HF-ONE\n  corrupt HF-TWO 0x10\n  expect HF-ONE failed mismatch\n  expect HF-TWO failed unreadable\nend|"
  "corrupt an unknown hotfix|scenario a\n  corrupt HF-NONE\nend|:2: hotfix HF-NONE is not in the multi-fix description"
  "corrupt past the archive's end|scenario a\n  corrupt HF-ONE 66\nend|:2: expected: corrupt <hotfix id> [<byte offset below 66, the archive's size>]"
  "unknown windows|scenario a\n  windows win95\nend|:2: expected: windows winxp | win2003 | vista | win7 | win8 | win81 | win10"
  "windows of a matrix axis|matrix m\n  axis win winxp win2003 win10\n  windows {win}\nend|"
  "unknown axis|matrix m\n  axis v 1.0 2.0\n  product 1.3.6.1.4.1.7193.40.1 {ver}\nend|:3: {ver} names no axis of matrix m (axes: v)"
  "an unreadable version from an axis|matrix m\n  axis v 1.0 2.x\n\n  product 1.3.6.1.4.1.7193.40.1 {v}\nend|:4: product version 2.x: the detection reads"
  "a rule without a statement|matrix m\n  axis v 1.0 2.0\n  when v = 1.0\nend|:3: expected: when <axis>"
  "a rule on an unknown axis|matrix m\n  axis v 1.0 2.0\n  when w = 1.0: expect HF-ONE installed\nend|:3: expected: when <axis>"
  "an order on words|matrix m\n  axis w winxp win10\n  when w < win7: expect HF-ONE installed\nend|:3: 'w < win7': < and > compare dotted numbers"
  "a rule's bad statement|matrix m\n  axis v 1.0 2.0\n  when v = 2.0: expect HF-ONE done\nend|:3: expected: expect HF-ONE"
  "a matrix without axes|matrix m\n  runs 1\nend|:1: matrix m has no axis"
  "axes after statements|matrix m\n  axis v 1.0\n  runs 1\n  axis w 2.0\nend|:4: the axes come before"
  "a matrix without end|matrix m\n  axis v 1.0\nscenario a\nend|:3: matrix m (line 1) has no 'end'"
  "a matrix's name taken|scenario m-1.0\nend\nmatrix m\n  axis v 1.0 2.0\nend|:3: scenario m-1.0 is defined twice (first on line 1)"
  "failed for a reason it cannot have|scenario a\n  expect HF-ONE failed badly\nend|:2: expected: expect HF-ONE"
)

failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name text want <<<"$c"
  printf '%b\n' "$text" > "$work/scenarios.txt"
  out=$(python3 "$src/scripts/rehearse.py" --check --build "$work/no-build" --multifix "$work/mf" \
        --scenarios "$work/scenarios.txt" 2>&1)
  code=$?
  if [ -z "$want" ]; then
    [ "$code" -eq 0 ] || { echo "FAIL $name: exit code $code: $out"; failures=$((failures + 1)); }
  elif [ "$code" -ne 2 ] || [[ "$out" != *"scenarios.txt$want"* ]]; then
    echo "FAIL $name: exit code $code (want 2), output: $out (want: scenarios.txt$want)"
    failures=$((failures + 1))
  fi
done

# A matrix stands for the cross product of its axes, named from the values,
# each rule applied where its condition holds (later rules win; '-' leaves a
# statement out; versions compare as the detection compares them).
cat > "$work/matrix.txt" <<'TEXT'
matrix m
  axis core 7.5 8.2.0.0 10.1
  axis fix - HF-ONE
  product 1.3.6.1.4.1.7193.40.1 {core}
  installed 1.3.6.1.4.1.7193.40.1 {fix}
  expect HF-ONE installed
  when core < 8.0: expect HF-ONE not-applicable   # below the range
  when core >= 9 and fix = -: windows winxp
  when fix != - and core > 7.5: expect HF-ONE already-installed
end
TEXT
cat > "$work/matrix.want" <<'TEXT'
rehearse: 6 scenario(s) for 2 hotfixes, all readable
m-7.5-none: product 1.3.6.1.4.1.7193.40.1 7.5 expect HF-ONE not-applicable
m-7.5-HF-ONE: product 1.3.6.1.4.1.7193.40.1 7.5 installed 1.3.6.1.4.1.7193.40.1 HF-ONE expect HF-ONE not-applicable
m-8.2.0.0-none: product 1.3.6.1.4.1.7193.40.1 8.2.0.0 expect HF-ONE installed
m-8.2.0.0-HF-ONE: product 1.3.6.1.4.1.7193.40.1 8.2.0.0 installed 1.3.6.1.4.1.7193.40.1 HF-ONE expect HF-ONE already-installed
m-10.1-none: windows winxp product 1.3.6.1.4.1.7193.40.1 10.1 expect HF-ONE installed
m-10.1-HF-ONE: product 1.3.6.1.4.1.7193.40.1 10.1 installed 1.3.6.1.4.1.7193.40.1 HF-ONE expect HF-ONE already-installed
TEXT
python3 "$src/scripts/rehearse.py" --check --list --multifix "$work/mf" --scenarios "$work/matrix.txt" > "$work/matrix.out" 2>&1
diff "$work/matrix.want" "$work/matrix.out" || { echo "FAIL the matrix's scenarios"; failures=$((failures + 1)); }

# A scenarios file that is not UTF-8 is refused at the line of the first byte
# that is not.
printf 'scenario a\n  product 1.3.6.1.4.1.7193.40.1 1.2\n  # caf\xe9\nend\n' > "$work/scenarios.txt"
out=$(python3 "$src/scripts/rehearse.py" --check --multifix "$work/mf" --scenarios "$work/scenarios.txt" 2>&1)
code=$?
if [ "$code" -ne 2 ] || [[ "$out" != *"scenarios.txt:3: the scenarios file is not UTF-8 text (byte 0xE9)"* ]]; then
  echo "FAIL not UTF-8: exit code $code, output: $out"
  failures=$((failures + 1))
fi

# The content list names entry elements by tag name: a name that is not an
# element name is refused with the description's line, not read as a path.
# content list | text the error must hold (empty: the description is good)
content_cases=(
  "HF0, HF1|"
  "HF1 , HF0, HF1|"
  "HF0, [|hotfix.xml:24: the content list names '[', which is not an element name"
  "*|hotfix.xml:24: the content list names '*', which is not an element name"
  "HF0, .|hotfix.xml:24: the content list names '.', which is not an element name"
  "HF0, setup/HF1|hotfix.xml:24: the content list names 'setup/HF1', which is not an element name"
  "HF0, HF7|hotfix.xml:24: the listed entry HF7 has no Id"
)
printf 'scenario a\nend\n' > "$work/scenarios.txt"
cp "$work/mf/hotfix.xml" "$work/hotfix.xml.good"
for c in "${content_cases[@]}"; do
  IFS='|' read -r content want <<<"$c"
  sed "s|<content>.*</content>|<content>$content</content>|" "$work/hotfix.xml.good" > "$work/mf/hotfix.xml"
  out=$(python3 "$src/scripts/rehearse.py" --check --multifix "$work/mf" --scenarios "$work/scenarios.txt" 2>&1)
  code=$?
  if [ -z "$want" ]; then
    [ "$code" -eq 0 ] && [[ "$out" == *"for 2 hotfixes"* ]] || { echo "FAIL content '$content': exit code $code: $out"; failures=$((failures + 1)); }
  elif [ "$code" -ne 2 ] || [[ "$out" != *"$want"* ]]; then
    echo "FAIL content '$content': exit code $code (want 2), output: $out (want: $want)"
    failures=$((failures + 1))
  fi
done
cp "$work/hotfix.xml.good" "$work/mf/hotfix.xml"

# The rehearsal plays a copy of the multi-fix folder: an archive must be named
# from the controller's folder and lie inside it; and a description that
# Config has not stamped is refused before anything runs.
# sed script on hotfix.xml | text the error must hold (empty: the description is good)
description_cases=(
  "s#%MODULE_PATH%\\\\one#%module_path%\\\\one#|"
  "s#<setup>#<setup><config><variables><BASE>%MODULE_PATH%\\\\sub</BASE></variables></config>#; s#%MODULE_PATH%\\\\one#%BASE%\\\\one#|"
  "s#%MODULE_PATH%\\\\one.jar#Z:$work/mf/one.jar#|the archive of HF-ONE lies outside the multi-fix folder: Z:$work/mf/one.jar (write it as %MODULE_PATH%"
  "s#%MODULE_PATH%\\\\one.jar#one.jar#|the archive of HF-ONE lies outside the multi-fix folder: one.jar"
  "s#%MODULE_PATH%\\\\one#%TEMP%\\\\one#|the archive of HF-ONE lies outside the multi-fix folder: %TEMP%\\one.jar"
  "s#%MODULE_PATH%\\\\two#%MODULE_PATH%\\\\..\\\\mf-outside\\\\two#|the archive of HF-TWO lies outside the multi-fix folder: %MODULE_PATH%\\..\\mf-outside\\two.jar"
  "s#<Version>.*</Version>##|the description has no Version (/setup/hotfix/Version): run patchwarden Config"
  "s#<Version>.*</Version>##; s#<Id>rehearse-test-1</Id>##|the description has no Version and no Id"
  "s#<Id>rehearse-test-1</Id>##|the description has no Id (/setup/hotfix/Id)"
)
mkdir -p "$work/mf/sub" "$work/mf-outside"
cp "$work/mf/one.jar" "$work/mf/sub/" && cp "$work/mf/two.jar" "$work/mf-outside/"
for c in "${description_cases[@]}"; do
  IFS='|' read -r script want <<<"$c"
  sed "$script" "$work/hotfix.xml.good" > "$work/mf/hotfix.xml"
  out=$(python3 "$src/scripts/rehearse.py" --check --multifix "$work/mf" --scenarios "$work/scenarios.txt" 2>&1)
  code=$?
  if [ -z "$want" ]; then
    [ "$code" -eq 0 ] || { echo "FAIL description '$script': exit code $code: $out"; failures=$((failures + 1)); }
  elif [ "$code" -ne 2 ] || [[ "$out" != *"$want"* ]]; then
    echo "FAIL description '$script': exit code $code (want 2), output: $out (want: $want)"
    failures=$((failures + 1))
  fi
done
cp "$work/hotfix.xml.good" "$work/mf/hotfix.xml"

# A machine's exported session values, read beside its trace: the processed
# list and the selected hotfix by id, whatever view the key was exported from.
# export text | text the output must hold | exit code
: > "$work/patchwarden.log"
head='Windows Registry Editor Version 5.00\r\n\r\n'
session_cases=(
  "$head[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Varnok\\Zelmar\\HotFix]\r\n\"snl0\"=\"1, 0\"\r\n\"sn2\"=dword:00000001\r\n|processed hotfixes: HF-TWO, HF-ONE\n  selected hotfix: HF-TWO|0"
  "$head[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnok\\Zelmar\\HotFix]\r\n\"sn5\"=dword:00000000\r\n\"sn7\"=dword:01354c15\r\n|RebootRequest: present\n  RebootRequestDate: 20270101|0"
  "$head[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnok\\Zelmar\\Other]\r\n\"sn5\"=dword:00000000\r\n|holds no key ...\\Varnok\\Zelmar\\HotFix|2"
  "$head[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnok\\Zelmar\\HotFix]\r\n\"sn5\"=hex:00\r\n|session.reg:4: cannot read '\"sn5\"=hex:00'|2"
)
for c in "${session_cases[@]}"; do
  IFS='|' read -r text want wantcode <<<"$c"
  printf '%b' "$text" > "$work/session.reg"
  out=$(python3 "$src/scripts/rehearse.py" --multifix "$work/mf" --from-log "$work/patchwarden.log" \
        --session "$work/session.reg" 2>&1)
  code=$?
  if [ "$code" -ne "$wantcode" ] || [[ "$out" != *"$(printf '%b' "$want")"* ]]; then
    echo "FAIL session export: exit code $code (want $wantcode), output: $out (want: $want)"
    failures=$((failures + 1))
  fi
done
# Why an installation failed before the launcher ran, from the trace.
{
  printf '2027/01/01 14:55:17.150 p:0336 t:0340 \tinstalling: HF-ONE\r\n'
  printf '2027/01/01 14:55:17.151 p:0336 t:0340 \thotfix archive C:\\m\\one.jar does not match its hash: expected sha256:%s, found sha256:%s\r\n' aa bb
  printf '2027/01/01 14:55:18.150 p:0344 t:0348 \tinstalling: HF-TWO\r\n'
  printf '2027/01/01 14:55:18.151 p:0344 t:0348 \tcannot open hotfix archive C:\\m\\two.jar to verify it: 2; expected hash sha256:aa, found none\r\n'
} > "$work/mismatch.log"
out=$(python3 "$src/scripts/rehearse.py" --multifix "$work/mf" --from-log "$work/mismatch.log" 2>&1)
[ "$(grep '^this-machine' <<<"$out" | tr -s ' ')" = 'this-machine failed (hash mismatch) failed (archive unreadable)' ] ||
  { echo "FAIL a mismatch in the trace: $out"; failures=$((failures + 1)); }

# reg itself writes UTF-16.
printf '%b' "$head[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnok\\Zelmar\\HotFix]\r\n\"sn1\"=dword:00000000\r\n" |
  iconv -f utf-8 -t utf-16 > "$work/session.reg"
out=$(python3 "$src/scripts/rehearse.py" --multifix "$work/mf" --from-log "$work/patchwarden.log" \
      --session "$work/session.reg" 2>&1)
[[ "$out" == *"HotfixesFailed: present"* ]] || { echo "FAIL UTF-16 session export: $out"; failures=$((failures + 1)); }

# A description whose archive is not there is refused as well.
rm "$work/mf/two.jar"
printf 'scenario a\nend\n' > "$work/scenarios.txt"
out=$(python3 "$src/scripts/rehearse.py" --check --multifix "$work/mf" --scenarios "$work/scenarios.txt" 2>&1)
code=$?
if [ "$code" -ne 2 ] || [[ "$out" != *"the archive of HF-TWO does not exist"* ]]; then
  echo "FAIL missing archive: exit code $code, output: $out"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "all cases passed"
exit $(( failures > 0 ))
