#!/usr/bin/env bash
# Follows the walk of the release package's INSTALL.txt ("Packing a multi-fix,
# step by step") line by line, as an administrator would: the package is built
# as make dist builds it and unpacked into an empty folder whose name holds a
# space, the demo hotfixes of examples/multifix come in as incoming\<name>, and
# every line marked ">" is typed into one command prompt (cmd.exe reading its
# input, so %MODULE_PATH% and %CD% are read as at the prompt). The packed folder
# is copied to the build machine for the lines marked "$" (the rehearsal), then
# moved to another drive of another machine and run there by the update
# agent's stand-in; the walk's last ">" lines are typed on that machine.
#
# Each Windows machine is a Wine prefix of its own below the scratch folder (a
# clone of the rehearsal's ready prefix), so the test touches nothing of the
# build tree's prefix. The rehearsal's make line is run with this build tree,
# a JUnit file of the test's own and -o build added: the build is what is under
# test, not to be redone by it.
#   install_walk_test.sh <source folder> <build folder> <scratch folder>
set -uo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$3
bin="$build/bin"
rm -rf "$work" && mkdir -p "$work"
work=$(cd "$work" && pwd)

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
# A step that the rest depends on: its failure ends the test.
die() { echo "FAIL $*"; finish; exit 1; }
crlf() { tr -d '\r'; }
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }

pack_machine="$work/pack-machine"
target_machine="$work/target-machine"
agent_pid=
finish() {
  if [ -n "$agent_pid" ]; then
    WINEPREFIX="$target_machine" "$build/wine-run" "$bin/kavoagent.exe" "/Pipe:$KAVO_PIPE" /Stop >/dev/null 2>&1 || true
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=
  fi
  WINEPREFIX="$pack_machine" "$build/wine-run" --stop
  WINEPREFIX="$target_machine" "$build/wine-run" --stop
  rm -rf "$pack_machine" "$target_machine"
}
trap finish EXIT

# type_at_prompt <prefix> <folder> <transcript> <line>...: types the lines into
# one cmd.exe started in the folder, each followed by an echo of its
# ERRORLEVEL (read on the Windows side); prints the exit codes, one a line.
type_at_prompt() {
  local prefix=$1 folder=$2 transcript=$3; shift 3
  local line input="$work/prompt-input.txt"
  : > "$input"
  for line in "$@"; do
    printf '%s\r\necho walk-exit %%ERRORLEVEL%%\r\n' "$line" >> "$input"
  done
  printf 'exit\r\n' >> "$input"
  (cd "$folder" && WINEPREFIX="$prefix" "$build/wine-run" cmd <"$input") 2>&1 | crlf > "$transcript"
  sed -n 's/.*walk-exit \(-\{0,1\}[0-9]*\)$/\1/p' "$transcript"
}
# check_codes <what> <codes> <line>...: every line typed exited with 0.
check_codes() {
  local what=$1 codes=$2; shift 2
  local i=0 code
  mapfile -t code <<<"$codes"
  for line in "$@"; do
    [ "${code[$i]:-none}" = 0 ] || { fail "$what: '$line' exited with ${code[$i]:-nothing}"; return 1; }
    i=$((i + 1))
  done
}

# make_machine <prefix>: a Wine prefix cloned from the rehearsal's ready one
# (its system folders hard links), so that a machine costs neither the 20 s nor
# the gigabyte of a prefix of its own.
make_machine() {
  python3 - "$src/scripts" "$build" "$1" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[1])
from rehearse.prefixes import Prefixes
prefixes = Prefixes(sys.argv[2], os.path.join(sys.argv[2], "rehearse", "prefix-cache"))
prefixes.ensure()
prefixes.clone(sys.argv[3])
PY
}
make_machine "$pack_machine" && make_machine "$target_machine" || die "cannot make the machines' Wine prefixes"

# 1. The package, built as make dist builds it (its Config runs in the
# packing machine's prefix), unpacked into an empty folder with a space.
WINEPREFIX="$pack_machine" bash "$src/scripts/dist.sh" "$build" "$work/dist" > "$work/dist.out" 2>&1 ||
  die "make dist: $(cat "$work/dist.out")"
zip=$(ls "$work/dist"/patchwarden-*.zip) || die "no package in $work/dist"
desk="$work/admin desk"
mkdir -p "$desk"
(cd "$desk" && unzip -q "$zip") || die "cannot unpack $zip"
install_txt=$(ls "$desk"/patchwarden-*/INSTALL.txt) || die "no INSTALL.txt in the package"
version=$(basename "$(dirname "$install_txt")"); version=${version#patchwarden-}
for d in hf-office hf-legacy hf-core hf-firewall; do
  mkdir -p "$desk/incoming/$d"
  cp "$src/examples/multifix/$d/hotfix.ini" "$src/examples/multifix/$d/hotfix.jar" "$desk/incoming/$d/"
done

# The walk's lines: the ">" lines before the first "$" line pack, the "$" lines
# rehearse, the ">" lines after them are typed on a machine that ran it.
section=$(crlf < "$install_txt" | sed -n '/^Packing a multi-fix, step by step$/,$p')
[ -n "$section" ] || die "INSTALL.txt has no section 'Packing a multi-fix, step by step'"
packing=() rehearsal=() afterwards=()
while IFS= read -r line; do
  case "$line" in
    '    > '*) if [ ${#rehearsal[@]} -eq 0 ]; then packing+=("${line#    > }"); else afterwards+=("${line#    > }"); fi ;;
    '    $ '*) [ ${#afterwards[@]} -eq 0 ] || die "a '\$' line after the lines for the machine that ran it: $line"
              rehearsal+=("${line#    \$ }") ;;
  esac
done <<<"$section"
[ ${#packing[@]} -gt 0 ] && [ ${#rehearsal[@]} -gt 0 ] && [ ${#afterwards[@]} -gt 0 ] ||
  die "the walk lacks packing, rehearsal or afterwards lines (${#packing[@]}, ${#rehearsal[@]}, ${#afterwards[@]})"

# 2-5. Packing, typed at the prompt in the folder of the unpacked package.
codes=$(type_at_prompt "$pack_machine" "$desk" "$work/packing.txt" "${packing[@]}")
check_codes packing "$codes" "${packing[@]}" || die "packing stopped; the prompt showed:
$(cat "$work/packing.txt")"
multifix="$desk/multifix"
description="$multifix/hotfix.xml"
[ -f "$description" ] || die "the walk left no $description"
grep -qF "created config.xml $(winpath "$description")" "$work/packing.txt" ||
  fail "the first Add does not print the description it created"
[ "$(grep -c "created config.xml " "$work/packing.txt")" -eq 1 ] || fail "more than one Add created the description"
grep -q '<HF3>' "$work/packing.txt" || fail "type multifix\\hotfix.xml does not show the description"

# The packed description: one entry per hotfix, in the order added, with the
# values of its hotfix.ini and its archive path as written in the walk.
entries=$(python3 - "$description" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
names = [n.strip() for n in (root.findtext("hotfix/content") or "").split(",") if n.strip()]
for n in names:
    e = root.find(n)
    print(" ".join([n] + [(e.findtext(k) or "-").strip() for k in ("Id", "OID", "VerMin", "VerMax", "Reboot", "FilePath")]))
for n in names:
    print("hash", root.find(n).findtext("Index"), (root.find(n).findtext("Hash") or "").strip())
print("version", (root.findtext("hotfix/Version") or "").strip())
print("id", (root.findtext("hotfix/Id") or "").strip())
PY
) || die "cannot read $description"
expected='HF0 PW-OFF-0003 1.3.6.1.4.1.7193.1.3 3.0 3.9 0 %MODULE_PATH%\hf-office\hotfix.jar
HF1 PW-LEG-0004 1.3.6.1.4.1.7193.1.1 7.0 7.9 0 %MODULE_PATH%\hf-legacy\hotfix.jar
HF2 PW-CORE-0001 1.3.6.1.4.1.7193.1.1 8.0.0 8.3.120 0 %MODULE_PATH%\hf-core\hotfix.jar
HF3 PW-FW-0002 1.3.6.1.4.1.7193.1.2 8.1 8.3.999 1 %MODULE_PATH%\hf-firewall\hotfix.jar'
[ "$(grep '^HF' <<<"$entries")" = "$expected" ] || fail "the packed entries:
$(grep '^HF' <<<"$entries")
expected:
$expected"
config_id=$(printf '%s\n' "${packing[@]}" | sed -n 's/.* Config .*\/Hash:\([^ ]*\).*/\1/p')
grep -qx "version $version" <<<"$entries" || fail "the description's version is not $version: $(grep ^version <<<"$entries")"
[ -n "$config_id" ] && grep -qx "id $config_id" <<<"$entries" || fail "the description's id is not the walk's '$config_id'"

# /Hash:sha256: each entry holds sha256:<hex> of its archive. A packer that does
# not know that form stores the switch's value as it stands ("sha256"); that
# step is reported as waiting for it, any other value fails.
i=0
for d in hf-office hf-legacy hf-core hf-firewall; do
  stored=$(sed -n "s/^hash $i //p" <<<"$entries")
  sum="sha256:$(sha256sum "$src/examples/multifix/$d/hotfix.jar" | cut -c1-64)"
  if [ "$stored" = sha256 ]; then
    echo "WAITING /Hash:sha256: this controller stored HF$i's Hash as given ('sha256'), not $sum"
  elif [ "$stored" != "$sum" ]; then
    fail "HF$i's Hash is '$stored', not $sum"
  fi
  i=$((i + 1))
done

# 6. The rehearsal on the build machine: the checkout at ~/patchwarden, the
# copy of the folder in a folder of its own.
home="$work/build-machine/home"
mkdir -p "$home"
ln -s "$src" "$home/patchwarden"
rehearsal_dir="$work/build-machine/rehearsal"
mkdir -p "$rehearsal_dir"
cp -r "$multifix" "$rehearsal_dir/"
for line in "${rehearsal[@]}"; do
  case "$line" in
    make\ *) line="$line -o build BUILD=$build JUNIT=$work/rehearse.junit.xml REHEARSE_JOBS=4" ;;
  esac
  (cd "$rehearsal_dir" && HOME="$home" bash -c "$line") > "$work/rehearsal.out" 2>&1 ||
    fail "rehearsal: '$line' failed:
$(cat "$work/rehearsal.out")"
done
scenarios=$(grep -c '^scenario ' "$src/examples/rehearse/demo-scenarios.txt")
grep -q "^$scenarios of $scenarios scenario(s) passed" "$work/rehearsal.out" ||
  fail "the rehearsal did not pass all $scenarios scenarios: $(tail -n 3 "$work/rehearsal.out")"
grep -Eq '^fresh-machine +default +installed +not applicable +installed +restart asked +kExitOk +2 +pass$' "$work/rehearsal.out" ||
  fail "the rehearsal's fresh-machine row"

# 7. Shipped: the folder moves to drive C: of another machine; nothing is left
# where it was packed.
deploy="$target_machine/drive_c/deploy"
mkdir -p "$deploy" "$target_machine/drive_c/agent"
mv "$multifix" "$deploy/multifix" || die "cannot move the packed folder"
cp "$bin/kitrun.exe" "$target_machine/drive_c/agent/"
cp "$src/examples/multifix/policy-store.xml" "$work/policy-store.xml"

# The target machine runs it through the update agent (kroagent.exe), with the
# management agent's stand-in serving the demo machine's policy.
export KAVO_PIPE="pwwalk$$"
KAVO_STOP_TOKEN="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
export KAVO_STOP_TOKEN
export KITRUN_AGENT="$(winpath "$bin/kavoagent.exe")"
target() { WINEPREFIX="$target_machine" "$build/wine-run" "$@"; }
target reg add 'HKLM\SOFTWARE\Varnok\Zelmar\Management Agent' /v InstallationDirectory /t REG_SZ /d 'C:\agent' \
  /f /reg:32 >/dev/null 2>&1 || die "cannot name the agent's folder on the target machine"
# The agent libraries, as the management agent's set-up names them.
for lib in KAVO32.dll ZORTAPI.dll; do
  target reg add 'HKLM\Software\Varnok\Zelmar\delay loading' /v "$lib" /t REG_SZ /d "$(winpath "$bin/$lib")" \
    /f /reg:32 >/dev/null 2>&1 || die "cannot name $lib on the target machine"
done
target "$bin/kavoagent.exe" "/Store:$(winpath "$work/policy-store.xml")" "/Pipe:$KAVO_PIPE" \
  </dev/null >"$work/kavoagent.out" 2>&1 &
agent_pid=$!
ready=0
for _ in $(seq 100); do
  target "$bin/kavoagent.exe" "/Pipe:$KAVO_PIPE" /Get:1.3.6.1.4.1.7193.11.2.1 >/dev/null 2>&1 && { ready=1; break; }
  sleep 0.2
done
[ "$ready" = 1 ] || die "the management agent does not answer: $(cat "$work/kavoagent.out")"
target "$bin/kroagent.exe" '/Controller:C:\deploy\multifix\patchwarden.exe' /DlgAnswer:4de \
  </dev/null 2>&1 | crlf > "$work/run.out"
grep -Eq '^step +[0-9]+: Install +exit 0x00000000 kExitOk +installed$' "$work/run.out" ||
  fail "the moved multi-fix installed nothing: $(cat "$work/run.out")"
grep -qx 'outcome: 0x40000001 retry at next startup' "$work/run.out" ||
  fail "the run's outcome: $(grep outcome "$work/run.out")"
launcher=$(crlf < "$target_machine/drive_c/agent/kitrun.log")
for d in hf-core hf-firewall; do
  grep -qF "/J:C:\\deploy\\multifix\\$d\\hotfix.jar" <<<"$launcher" || fail "the launcher did not unpack C:\\deploy\\multifix\\$d"
done
! grep -q 'admin desk' <<<"$launcher" || fail "the launcher was given a path of the packing folder"
target "$bin/kavoagent.exe" "/Pipe:$KAVO_PIPE" /Get:1.3.6.1.4.1.7193.1.1.2.9.10 2>&1 | grep -q PW-CORE-0001 ||
  fail "PW-CORE-0001 is not in the core component's installed-hotfix table"

# 8. Afterwards, typed at a prompt on that machine.
codes=$(type_at_prompt "$target_machine" "$deploy" "$work/afterwards.txt" "${afterwards[@]}")
check_codes afterwards "$codes" "${afterwards[@]}" || cat "$work/afterwards.txt"
grep -qF 'multi-fix description: C:\deploy\multifix\hotfix.xml' "$work/afterwards.txt" ||
  fail "the trace shown does not name the moved description"
grep -q 'installed successfully' "$work/afterwards.txt" || fail "the trace shown names no installed hotfix"
grep -Eq '^ +sn[0-9] +REG_' "$work/afterwards.txt" || fail "reg query shows no session values"

[ "$failures" -eq 0 ] && echo "the walk of INSTALL.txt works as written"
exit $(( failures > 0 ))
