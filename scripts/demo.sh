#!/usr/bin/env bash
# make demo: packs the demo multi-fix of examples/multifix with the creator
# modes Add and Config, runs it with the update agent's stand-in (kroagent.exe
# starts patchwarden.exe once per step), then shows the session values in the
# registry and this run's lines of patchwarden.log.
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

for f in patchwarden.exe kroagent.exe; do
  [ -f "$bin/$f" ] || { echo "demo: $bin/$f is missing; build first (make build)" >&2; exit 1; }
done

# A Windows path for a file below / (Wine maps drive Z: to the root).
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }
section() { printf '\n== %s\n' "$1"; }
# What a Windows program prints, without the CR of its line ends.
crlf() { tr -d '\r'; }

rm -rf "$demo"
mkdir -p "$demo"
cp "$bin/patchwarden.exe" "$bin/kroagent.exe" "$demo/"
cp -r "$root/examples/multifix/." "$demo/"
description="$demo/hotfix.xml"
printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<setup>\r\n</setup>\r\n' > "$description"

section "packing the multi-fix into $(winpath "$description")"
pack() {
  echo "> patchwarden $*"
  if "$run" "$demo/patchwarden.exe" "$@" | crlf; then :; else
    echo "demo: patchwarden $1 failed" >&2
    exit 1
  fi
}
pack Add "/ConfigXml:$(winpath "$description")" \
  "/Jar:$(winpath "$demo/hf-core/hotfix.jar")" \
  "/HotFixIni:$(winpath "$demo/hf-core/hotfix.ini")" \
  "/Hash:$(sha1sum "$demo/hf-core/hotfix.jar" | cut -c1-40)"
pack Add "/ConfigXml:$(winpath "$description")" \
  "/Jar:$(winpath "$demo/hf-firewall/hotfix.jar")" \
  "/HotFixIni:$(winpath "$demo/hf-firewall/hotfix.ini")" \
  "/Hash:$(sha1sum "$demo/hf-firewall/hotfix.jar" | cut -c1-40)" \
  /RebootToBeDefinedByInstall
pack Config "/ConfigXml:$(winpath "$description")" /Hash:demo-multifix-1 /DebugLevel:1
section "the description (hotfix.xml beside the controller)"
crlf < "$description"

# A clean session store, so that the run starts as on a new machine.
"$run" reg delete "$key" /f /reg:32 >/dev/null 2>&1 || true

section "the run, step by step (kroagent.exe; the user answers the restart dialog with 4de)"
mark=0
[ -f "$logfile" ] && mark=$(stat -c %s "$logfile")
status=0
"$run" "$demo/kroagent.exe" /DlgAnswer:4de | crlf || status=$?
echo "(kroagent exit code, low 8 bits as the shell sees them: $status)"

section "session values in the registry ($key, 32-bit view)"
"$run" reg query "$key" /reg:32 2>/dev/null | crlf | sed '/^$/d' || echo "(no session key)"

section "this run's lines of patchwarden.log"
if [ -f "$logfile" ]; then
  tail -c +$((mark + 1)) "$logfile" | crlf
else
  echo "(no log file)"
fi
"$run" --stop
