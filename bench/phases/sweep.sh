#!/usr/bin/env bash
# Default fits over a grid of N and T, two at a time: wall time, peak
# memory and how each fit ended, against control$max_seconds = 60 and
# control$max_memory = 2 GiB.
#   R_LIBS=<library with tavrel> bash bench/phases/sweep.sh [outdir]
set -u
cd "$(dirname "$0")/../.."
out=${1:-/tmp/phases-sweep}
mkdir -p "$out"
run() {
  /usr/bin/time -v timeout 600 Rscript bench/phases/case.R "$1" "$2" >"$out/case-$1-$2.txt" 2>&1
}
pairs=("2 10000" "5 10000" "10 300" "10 10000" "15 300" "15 10000" "20 300" "20 10000" "30 300" "30 10000" "50 300" "50 10000")
i=0
for p in "${pairs[@]}"; do
  run $p &
  i=$((i + 1))
  if [ $((i % 2)) -eq 0 ]; then wait; fi
done
wait
printf "%4s %6s %9s %9s %-12s %-9s %s\n" N T seconds peak_MB method converged end
for p in "${pairs[@]}"; do
  set -- $p
  f="$out/case-$1-$2.txt"
  line=$(grep -E "elapsed;" "$f" | head -1)
  secs=$(grep -E "Elapsed \(wall" "$f" | awk '{print $NF}')
  rss=$(grep -E "Maximum resident" "$f" | awk '{printf "%.0f", $NF / 1024}')
  method=$(echo "$line" | sed -n 's/.*method \([a-z-]*\),.*/\1/p')
  conv=$(echo "$line" | sed -n 's/.*converged \([A-Z]*\),.*/\1/p')
  err=$(grep -m1 "^Error" "$f" | cut -c1-60)
  printf "%4s %6s %9s %9s %-12s %-9s %s\n" "$1" "$2" "$secs" "$rss" "${method:-}" "${conv:-}" "${err:-}"
done
