#!/usr/bin/env bash
# make crashtest: every kill point of the demo multi-fix (crash_sweep.exe),
# split into shards that run side by side, each in a Wine prefix of its own
# (the session key, the named locks and the agent's pipe are per prefix).
# Writes one file per shard and the counts per verdict to <build>/crash/.
#
#   tests/crash/sweep.sh <build folder> [crash_sweep options...]
#   CRASH_SHARDS=<n> (default 4)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
root=$(cd "$(dirname "$0")/../.." && pwd)
shards=${CRASH_SHARDS:-4}
out="$build/crash"
mkdir -p "$out"
rm -f "$out"/shard-*.txt  # a sweep with more shards left its own
export PW_BIN_DIR="$build/bin" PW_SOURCE_DIR="$root" PW_BUILD_DIR="$build"

pids=()
for i in $(seq 0 $((shards - 1))); do
  WINEPREFIX="$out/prefix-$i" "$build/wine-run" "$build/bin/crash_sweep.exe" "/Shard:$i/$shards" "$@" \
    </dev/null >"$out/shard-$i.txt" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for i in $(seq 0 $((shards - 1))); do
  WINEPREFIX="$out/prefix-$i" "$build/wine-run" --stop
done

grep -h '^step ' "$out"/shard-*.txt | sort -n -k2 -k4 >"$out/points.txt" || true
head -2 "$out/shard-0.txt"
echo "kill points tried: $(wc -l <"$out/points.txt")"
sed -n 's/.* code [0-9a-f]*: \([^|]*\) |.*/\1/p' "$out/points.txt" | sort | uniq -c
# The two costs that a kill may still leave with the right answer; a stopped
# step's own 1 that the agent acted on is counted apart.
for verdict in "needed a retry" "extra reboot"; do
  echo "$verdict: $(grep -c ": $verdict |" "$out/points.txt" || true)" \
    "(after the stopped step's own 1: $(grep -c ": $verdict (stopped step's 1) |" "$out/points.txt" || true))"
done
[ "$status" = 0 ] || echo "some kill points did not give the answer of the run without a stop (see $out/points.txt)"
exit "$status"
