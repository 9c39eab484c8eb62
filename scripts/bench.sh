#!/usr/bin/env bash
# Runs every benchmark of a build (build/bin/bench_*.exe) under Wine. Each one
# prints its own figures and its ratios against a floor measured in the same run.
# The whole-run benchmark's peer, a one-file MSI, is built here with msitools'
# wixl (Debian packages msitools and wixl, installed when missing).
# Everything a benchmark writes stays inside the build folder.
set -uo pipefail
# The build folder as an absolute path: the peer is built from another folder.
build=$(cd "${1:-build}" 2>/dev/null && pwd) || { echo "no build folder ${1:-build}"; exit 1; }
here=$(cd "$(dirname "$0")/.." && pwd)
status=0
shopt -s nullglob
benches=("$build"/bin/bench_*.exe)
if [ ${#benches[@]} -eq 0 ]; then
  echo "no benchmarks built in $build/bin"
  exit 1
fi
if ! command -v wixl >/dev/null 2>&1; then
  echo "== installing msitools and wixl for the peer package"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq msitools wixl; } >/dev/null 2>&1 ||
    echo "   cannot install msitools: the peer is not measured"
fi
if command -v wixl >/dev/null 2>&1; then
  (cd "$here/bench/run/peer" && wixl -o "$build/bin/peer.msi" peer.wxs) ||
    echo "   cannot build the peer package"
fi
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  "$build/wine-run" "$b" || { echo "   failed: exit code $?"; status=1; }
done
"$build/wine-run" --stop
exit $status
