#!/usr/bin/env bash
# Packs the demo multi-fix of examples/multifix into a folder, as a packer
# would ship it: hotfix.xml written by the creator modes Add and Config (run
# from the folder, so that %MODULE_PATH% in the archive paths is the folder),
# beside patchwarden.exe and the four hotfix folders with their archives. make
# rehearse uses it when no MULTIFIX folder is given.
#
#   scripts/rehearse-pack-demo.sh <build folder> <output folder>
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
out=${2:?output folder}
root=$(cd "$(dirname "$0")/.." && pwd)
run="$build/wine-run"
[ -f "$build/bin/patchwarden.exe" ] || { echo "rehearse: $build/bin/patchwarden.exe is missing; build first" >&2; exit 1; }

winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
for d in hf-office hf-legacy hf-core hf-firewall; do
  mkdir -p "$out/$d"
  cp "$root/examples/multifix/$d/hotfix.ini" "$root/examples/multifix/$d/hotfix.jar" "$out/$d/"
done
cp "$build/bin/patchwarden.exe" "$out/"
description="$out/hotfix.xml"
pack() {
  local status=0
  "$run" "$out/patchwarden.exe" "$@" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || { echo "rehearse: patchwarden $1 failed while packing the demo (exit code $status)" >&2; exit 1; }
}
add() {
  local dir=$1; shift
  pack Add "/ConfigXml:$(winpath "$description")" "/Jar:%MODULE_PATH%\\$dir\\hotfix.jar" \
    "/HotFixIni:$(winpath "$out/$dir/hotfix.ini")" "/Hash:sha256:$(sha256sum "$out/$dir/hotfix.jar" | cut -c1-64)" "$@"
}
add hf-office
add hf-legacy
add hf-core
add hf-firewall /RebootToBeDefinedByInstall
pack Config "/ConfigXml:$(winpath "$description")" /Hash:demo-multifix-1 /DebugLevel:1
echo "packed the demo multi-fix into $out"
