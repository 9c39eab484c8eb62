#!/usr/bin/env bash
# make demo: packs the demo multi-fix of examples/multifix with the creator
# modes Add and Config, serves the demo machine's policy with the stand-in
# management agent (kavoagent.exe), and runs the multi-fix with the update
# agent's stand-in (kroagent.exe starts patchwarden.exe once per step;
# patchwarden has kitrun.exe unpack and install each selected hotfix). Then it
# simulates the reboot the firewall hotfix asked for and lets a new agent
# instance finish the run. After each run it shows the session values in the
# registry, the policy's installed-hotfix tables and this run's lines of
# patchwarden.log.
#
#   scripts/demo.sh <build folder>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
run="$build/wine-run"
bin="$build/bin"
demo="$build/demo"
logfile="$build/wineprefix/drive_c/windows/patchwarden.log"
key='HKLM\SOFTWARE\Varnok\Zelmar\HotFix'
agentkey='HKLM\SOFTWARE\Varnok\Zelmar\Management Agent'
products=(1.3.6.1.4.1.7193.1.3 1.3.6.1.4.1.7193.1.1 1.3.6.1.4.1.7193.1.2)

for f in patchwarden.exe kroagent.exe kavoagent.exe kitrun.exe KAVO32.dll ZORTAPI.dll; do
  [ -f "$bin/$f" ] || { echo "demo: $bin/$f is missing; build first (make build)" >&2; exit 1; }
done

# A Windows path for a file below / (Wine maps drive Z: to the root).
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }
section() { printf '\n== %s\n' "$1"; }
# Wine's own remark when a program asks for the volume information of drive Z:
# (the Linux root, where the demo's files are); it is not the program's output.
wine_noise() { grep -v '^wine: Read access denied for device' || true; }
# What a Windows program prints, without the CR of its line ends.
crlf() { tr -d '\r'; }

rm -rf "$demo"
mkdir -p "$demo/agent"
cp "$bin/patchwarden.exe" "$bin/kroagent.exe" "$bin/KAVO32.dll" "$bin/ZORTAPI.dll" "$demo/"
cp "$bin/kitrun.exe" "$demo/agent/"
cp -r "$root/examples/multifix/." "$demo/"
# Add starts the description; the archive paths are written under
# %MODULE_PATH%, the folder of patchwarden.exe and hotfix.xml, so that the
# packed folder can be copied to the machines it is for.
description="$demo/hotfix.xml"

section "packing the multi-fix into $(winpath "$description")"
pack() {
  echo "> patchwarden $*"
  local status=0
  "$run" "$demo/patchwarden.exe" "$@" 2> >(wine_noise >&2) | crlf || status=$?
  echo "  exit code $status"
  [ "$status" -eq 0 ] || { echo "demo: patchwarden $1 failed" >&2; exit 1; }
}
add() {
  local dir=$1; shift
  pack Add "/ConfigXml:$(winpath "$description")" \
    "/Jar:%MODULE_PATH%\\$dir\\hotfix.jar" \
    "/HotFixIni:$(winpath "$demo/$dir/hotfix.ini")" \
    "/Hash:sha256:$(sha256sum "$demo/$dir/hotfix.jar" | cut -c1-64)" "$@"
}
add hf-office
add hf-legacy
add hf-core
add hf-firewall /RebootToBeDefinedByInstall
pack Config "/ConfigXml:$(winpath "$description")" /Hash:demo-multifix-1 /DebugLevel:1
section "the description (hotfix.xml beside the controller)"
crlf < "$description"

# The demo machine: the agent's installation folder (where the controller
# finds kitrun.exe), a clean session store, and the agent serving the policy.
"$run" reg add "$agentkey" /v InstallationDirectory /t REG_SZ /d "$(winpath "$demo/agent")" /f /reg:32 >/dev/null
"$run" reg delete "$key" /f /reg:32 >/dev/null 2>&1 || true
export KAVO_PIPE=pwdemo
# The agent obeys a stop only with the token it was started with.
KAVO_STOP_TOKEN="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
export KAVO_STOP_TOKEN
export KITRUN_AGENT="$(winpath "$bin/kavoagent.exe")"
section "starting the management agent (kavoagent.exe) with $(winpath "$demo/policy-store.xml")"
"$run" "$bin/kavoagent.exe" "/Store:$(winpath "$demo/policy-store.xml")" /Pipe:$KAVO_PIPE \
  </dev/null >"$demo/kavoagent.out" 2>&1 &
agent_pid=$!
stop_agent() {
  "$run" "$bin/kavoagent.exe" /Pipe:$KAVO_PIPE /Stop >/dev/null 2>&1 || true
  wait "$agent_pid" 2>/dev/null || true
}
trap stop_agent EXIT
ready=0
for _ in $(seq 100); do
  if "$run" "$bin/kavoagent.exe" /Pipe:$KAVO_PIPE /Get:1.3.6.1.4.1.7193.11.2.1 >/dev/null 2>&1; then
    ready=1; break
  fi
  sleep 0.2
done
[ "$ready" = 1 ] || { echo "demo: the agent does not answer" >&2; cat "$demo/kavoagent.out" >&2; exit 1; }
echo "agent ready on pipe $KAVO_PIPE"

show_state() {
  section "session values in the registry ($key, 32-bit view)"
  "$run" reg query "$key" /reg:32 2>/dev/null | crlf | sed '/^$/d' || echo "(no session key)"
  section "installed hotfixes in the agent's policy"
  for oid in "${products[@]}"; do
    echo "> $oid.2.9.10"
    "$run" "$bin/kavoagent.exe" /Pipe:$KAVO_PIPE "/Get:$oid.2.9.10" 2>&1 | crlf | sed 's/^/  /' || true
  done
}

agent_run() {
  local title=$1; shift
  section "$title"
  local mark=0
  [ -f "$logfile" ] && mark=$(stat -c %s "$logfile")
  : > "$demo/agent/kitrun.log"
  local status=0
  "$run" "$demo/kroagent.exe" "$@" 2> >(wine_noise >&2) | crlf || status=$?
  echo "(kroagent exit code, low 8 bits as the shell sees them: $status)"
  section "what the launcher received (kitrun.log)"
  crlf < "$demo/agent/kitrun.log"
  show_state
  section "this run's lines of patchwarden.log"
  if [ -f "$logfile" ]; then
    tail -c +$((mark + 1)) "$logfile" | crlf
  else
    echo "(no log file)"
  fi
}

agent_run "first run, step by step (kroagent.exe; the user answers the restart dialog with 4de)" \
  /DlgAnswer:4de

# The reboot: every process ends, so the agent that owned the session is gone,
# and the last boot now lies after the reboot request. The request date is
# moved back to stand for that.
section "the machine reboots (simulated: the reboot request is dated before the last boot)"
"$run" reg add "$key" /v sn7 /t REG_DWORD /d 20000101 /f /reg:32 >/dev/null
"$run" reg add "$key" /v sn8 /t REG_DWORD /d 0 /f /reg:32 >/dev/null
echo "sn7 (RebootRequestDate) = 20000101, sn8 (RebootRequestTime) = 0"

agent_run "second run after the reboot (a new kroagent.exe)"

stop_agent
trap - EXIT
"$run" --stop
