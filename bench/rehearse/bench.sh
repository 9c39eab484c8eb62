#!/usr/bin/env bash
# Rehearsal benchmark: 16 scenarios of the demo multi-fix (the example
# scenarios twice over), rehearsed in parallel and one after another, in
# interleaved rounds of the same run. The figure is the parallel wall time
# against the ideal share of the serial one (serial ÷ scenarios at once);
# the target is at most 1.3. Then the scenarios file read at 12,500 ... 100,000
# scenarios (bench/rehearse/parse_bench.py): at most 1.3x per doubling.
#
#   bench/rehearse/bench.sh <build folder> [rounds] [scenarios at once]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-3}
root=$(cd "$(dirname "$0")/../.." && pwd)
# By default as many at once as the machine has cores, rounded down to a
# power of two: 16 scenarios then fill every wave, and the ideal wall time is
# the serial one divided by the scenarios at once.
if [ -n "${3:-}" ]; then
  jobs=$3
else
  jobs=1
  while [ $((jobs * 2)) -le "$(nproc)" ] && [ $((jobs * 2)) -le 16 ]; do jobs=$((jobs * 2)); done
fi
[ "$jobs" -gt 16 ] && jobs=16
work="$build/rehearse/bench"
rm -rf "$work" && mkdir -p "$work"

bash "$root/scripts/rehearse-pack-demo.sh" "$build" "$work/multifix" >/dev/null
scenarios="$work/scenarios-16.txt"
for copy in a b; do
  sed -E "s/^scenario (.*)$/scenario \1-$copy/" "$root/examples/rehearse/demo-scenarios.txt"
done > "$scenarios"
count=$(grep -c '^scenario ' "$scenarios")

# Seconds of one rehearsal; a rehearsal that does not pass measures nothing.
rehearse() {
  local start end
  start=$(date +%s.%N)
  if ! python3 "$root/scripts/rehearse.py" --build "$build" --multifix "$work/multifix" --scenarios "$1" \
       --work "$work/run" --jobs "$2" >"$work/last.out" 2>&1; then
    echo "bench: the rehearsal with $2 at once did not pass; nothing measured" >&2
    cat "$work/last.out" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  awk -v a="$end" -v b="$start" 'BEGIN { print a - b }' 
}

# Warm-up (makes the shared Wine prefix once), not measured.
sed -n '1,/^end/p' "$scenarios" > "$work/one.txt"
rehearse "$work/one.txt" 1 >/dev/null

# The longest scenario of the last rehearsal, in seconds, from its progress lines.
longest() { grep -o 'pass ([0-9.]* s)' "$work/last.out" | tr -d '()s' | awk '$2 > m { m = $2 } END { print m }'; }

serial=() parallel=() ratio=() longest=()
for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then
    s=$(rehearse "$scenarios" 1); longest+=("$(longest)"); p=$(rehearse "$scenarios" "$jobs")
  else
    p=$(rehearse "$scenarios" "$jobs"); s=$(rehearse "$scenarios" 1); longest+=("$(longest)")
  fi
  serial+=("$s"); parallel+=("$p")
  ratio+=("$(awk -v p="$p" -v s="$s" -v j="$jobs" 'BEGIN { print p / (s / j) }')")
  printf 'round %d: serial %.1f s, parallel (%d at once) %.1f s, ratio %.2f\n' "$r" "$s" "$jobs" "$p" "${ratio[-1]}"
done
stats() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; printf "min %.2f median %.2f", v[1], m}'; }
echo "rehearse: $count scenarios, $jobs at once, $rounds rounds"
echo "  serial wall time (s):   $(stats "${serial[@]}")"
echo "  parallel wall time (s): $(stats "${parallel[@]}")"
echo "  parallel / (serial / $jobs): $(stats "${ratio[@]}")  (target: at most 1.30)"
# No width can end before its longest scenario: when that one alone takes
# longer than serial / width, the ratio cannot reach 1 whatever the overlap.
bounds=()
for i in "${!serial[@]}"; do
  bounds+=("$(awk -v l="${longest[$i]}" -v s="${serial[$i]}" -v j="$jobs" 'BEGIN { b = l / (s / j); print (b > 1 ? b : 1) }')")
done
echo "  longest scenario alone (s): $(stats "${longest[@]}"); the lowest ratio $jobs at once can reach: $(stats "${bounds[@]}")"
# Reading the scenarios file grows linearly with the scenarios.
python3 "$root/bench/rehearse/parse_bench.py"
