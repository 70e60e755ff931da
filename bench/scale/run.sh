#!/usr/bin/env bash
# Scale benchmark: one poisson_hmm() fit of 10,000 sequences x 1,000 counts
# (N = 3 states, K = 2 covariates, id = sequence) in this process and on
# PSOCK clusters of 1, 2, 4 and 8 local workers. See ../README.md.
#
# The tavrel package is loaded from $TAVREL_RLIB (default: the checkout's
# .Rlib/); the workers are pointed at the same library paths.
#
#   bash bench/scale/run.sh                    the full run (about 15 minutes)
#   bash bench/scale/run.sh --size 1000 1000   a smaller panel (S sequences x L counts)
# Other options:
#   --work DIR      data, logs and results (default /tmp/tavrel-scale-bench)
#   --workers LIST  comma-separated worker counts, 0 = serial (default 0,1,2,4,8)
#   --timeout S     limit per fit process (default 1800 s)
#
# Each fit runs in its own Rscript process under /usr/bin/time, one after
# the other, so that no two compete for the cores. The table goes to stdout
# and to WORK/table.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

work=${SCALE_BENCH_WORK:-/tmp/tavrel-scale-bench}
S=10000
L=1000
workers=0,1,2,4,8
limit=1800
while [ $# -gt 0 ]; do
  case "$1" in
    --size) S=$2; L=$3; shift 2 ;;
    --work) work=$2; shift ;;
    --workers) workers=$2; shift ;;
    --timeout) limit=$2; shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

export R_LIBS="${TAVREL_RLIB:-$root/.Rlib}"
if ! Rscript -e "suppressPackageStartupMessages(library(tavrel, lib.loc = '$R_LIBS'))" 2>/dev/null; then
  echo "run.sh: tavrel is not installed in $R_LIBS; run 'bash tools/r-check.sh' or set TAVREL_RLIB" >&2
  exit 1
fi
mkdir -p "$work/results" "$work/logs"
data="$work/panel_${S}x${L}.rds"
[ -f "$data" ] || Rscript "$here/simulate.R" "$data" "$S" "$L"
rev=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)
echo "tavrel from $R_LIBS; checkout at $rev; $(nproc) cores; data $data"

files=()
for w in ${workers//,/ }; do
  out="$work/results/w$w.rds"
  rm -f "$out"
  rc=0
  /usr/bin/time -f '%M %e' -o "$work/results/w$w.time" \
    timeout -k 30 "$limit" Rscript "$here/run_case.R" "$data" "$w" "$out" \
      >"$work/logs/w$w.log" 2>&1 || rc=$?
  if [ "$rc" = 0 ]; then tail -1 "$work/logs/w$w.log"; else
    echo "workers $w: exit status $rc (log: $work/logs/w$w.log)"; fi
  files+=("$out")
done
Rscript "$here/collect.R" "${files[@]}" | tee "$work/table.md"
