#!/usr/bin/env bash
# Rehearsal of a machine matrix: the 64 scenarios of
# examples/rehearse/demo-matrix.txt (4 Windows versions x 4 core versions x
# the core hotfix installed or not x the firewall installed or not), played
# one after another and 8 and 16 at once, in interleaved rounds of the same
# run. The figures are each width's wall time against the ideal share of the
# serial one (serial / width; target at most 1.3), and the HTML report's size
# and the time to write it.
#
#   bench/rehearse/matrix_bench.sh <build folder> [rounds]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-2}
root=$(cd "$(dirname "$0")/../.." && pwd)
work="$build/rehearse/matrix-bench"
rm -rf "$work" && mkdir -p "$work"

bash "$root/scripts/rehearse-pack-demo.sh" "$build" "$work/multifix" >/dev/null
# A packer that still stores full archive paths: named from the folder, so
# that the scenarios' copies hold them.
python3 - "$work/multifix" <<'PY'
import sys
folder = sys.argv[1]
path = folder + "/hotfix.xml"
text = open(path, encoding="utf-8").read()
open(path, "w", encoding="utf-8").write(text.replace("Z:" + folder.replace("/", "\\"), "%MODULE_PATH%"))
PY
scenarios="$root/examples/rehearse/demo-matrix.txt"
count=$(python3 "$root/scripts/rehearse.py" --check --multifix "$work/multifix" --scenarios "$scenarios" |
        grep -o '[0-9]* scenario' | cut -d' ' -f1)

# Seconds of one rehearsal; one that does not pass measures nothing.
rehearse() {
  local start end
  start=$(date +%s.%N)
  if ! python3 "$root/scripts/rehearse.py" --build "$build" --multifix "$work/multifix" --scenarios "$scenarios" \
       --work "$work/run" --junit "$work/out/matrix.junit.xml" --jobs "$1" >"$work/last.out" 2>&1; then
    echo "bench: the matrix with $1 at once did not pass; nothing measured" >&2
    tail -30 "$work/last.out" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  grep -o '([0-9]* bytes, written in [0-9]* ms)' "$work/last.out" | tr -d '()' >> "$work/report.txt"
  awk -v a="$end" -v b="$start" 'BEGIN { print a - b }'
}
stats() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; printf "min %.2f median %.2f", v[1], m}'; }

# Warm-up (the shared Wine prefix), not measured.
sed -n '1,/^end/p' "$root/examples/rehearse/demo-scenarios.txt" > "$work/one.txt"
python3 "$root/scripts/rehearse.py" --build "$build" --multifix "$work/multifix" --scenarios "$work/one.txt" \
  --work "$work/run" --jobs 1 >/dev/null 2>&1

serial=() w8=() w16=() r8=() r16=()
for r in $(seq "$rounds"); do
  # the order turns every round, so that no width always runs on a warmer machine
  order=(1 8 16)
  [ $((r % 2)) -eq 0 ] && order=(16 8 1)
  for width in "${order[@]}"; do
    t=$(rehearse "$width")
    case $width in 1) serial+=("$t") ;; 8) w8+=("$t") ;; 16) w16+=("$t") ;; esac
  done
  r8+=("$(awk -v p="${w8[-1]}" -v s="${serial[-1]}" 'BEGIN { print p / (s / 8) }')")
  r16+=("$(awk -v p="${w16[-1]}" -v s="${serial[-1]}" 'BEGIN { print p / (s / 16) }')")
  printf 'round %d: serial %.1f s, 8 at once %.1f s (ratio %.2f), 16 at once %.1f s (ratio %.2f)\n' \
    "$r" "${serial[-1]}" "${w8[-1]}" "${r8[-1]}" "${w16[-1]}" "${r16[-1]}"
done
echo "rehearse matrix: $count scenarios, $rounds rounds, $(nproc) cores"
echo "  serial wall time (s):       $(stats "${serial[@]}")"
echo "  8 at once wall time (s):    $(stats "${w8[@]}")"
echo "  16 at once wall time (s):   $(stats "${w16[@]}")"
echo "  8 at once / (serial / 8):   $(stats "${r8[@]}")  (target: at most 1.30)"
echo "  16 at once / (serial / 16): $(stats "${r16[@]}")  (target: at most 1.30)"
sizes=($(awk '{print $1}' "$work/report.txt")) times=($(awk '{print $5}' "$work/report.txt"))
echo "  HTML report: $(stats "${sizes[@]}" | sed 's/\.00//g') bytes; written in $(stats "${times[@]}") ms"
