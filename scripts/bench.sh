#!/usr/bin/env bash
# Runs every benchmark of a build (build/bin/bench_*.exe) under Wine. Each one
# prints its own figures and its ratios against a floor measured in the same run.
set -uo pipefail
build=${1:-build}
status=0
shopt -s nullglob
benches=("$build"/bin/bench_*.exe)
if [ ${#benches[@]} -eq 0 ]; then
  echo "no benchmarks built in $build/bin"
  exit 1
fi
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  "$build/wine-run" "$b" || { echo "   failed: exit code $?"; status=1; }
done
"$build/wine-run" --stop
exit $status
