#!/usr/bin/env bash
# Scale benchmark: one poisson_hmm() fit of 10,000 sequences x 1,000 counts
# (N = 3 states, K = 2 covariates, id = sequence) read from 16 shards on
# disk, in this process and on clusters of 1, 2, 4 and 8 local workers
# (hmm_cluster()); then the same fit on 8 workers with one worker killed in
# the EM phase, and with its master killed in the refinement and the fit
# resumed from its checkpoint. See ../README.md.
#
# The tavrel package is loaded from $TAVREL_RLIB (default: the checkout's
# .Rlib/); the workers are pointed at the same library paths.
#
#   bash bench/scale/run.sh                    the full run (about 10 minutes)
#   bash bench/scale/run.sh --size 200 500     a small panel (S sequences x L counts)
# Other options:
#   --work DIR       shards, logs and results (default /tmp/tavrel-scale-bench)
#   --workers LIST   comma-separated worker counts, 0 = serial (default 0,1,2,4,8)
#   --format F       rds or csv shards (default rds)
#   --data M         files: poisson_hmm() is given the shard file names (the
#                    workers read their own shards); frame: the master reads
#                    the shards into one data frame inside the clock, for
#                    builds that do not take files (default files)
#   --faults W       the kill and resume runs on W workers (default: the
#                    largest of --workers); 0 leaves them out
#   --timeout S      limit per fit process (default 1800 s)
#
# The panel is simulated once per size and kept in WORK. Each fit runs in
# its own Rscript process under /usr/bin/time, one after the other, so that
# no two compete for the cores. Results and logs go to WORK/results/ and
# WORK/logs/, by size, format and --data; the tables to stdout and to
# WORK/table-SIZE-FORMAT-DATA.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

work=${SCALE_BENCH_WORK:-/tmp/tavrel-scale-bench}
S=10000
L=1000
workers=0,1,2,4,8
format=rds
mode=files
faults=
limit=1800
while [ $# -gt 0 ]; do
  case "$1" in
    --size) S=$2; L=$3; shift 2 ;;
    --work) work=$2; shift ;;
    --workers) workers=$2; shift ;;
    --format) format=$2; shift ;;
    --data) mode=$2; shift ;;
    --faults) faults=$2; shift ;;
    --timeout) limit=$2; shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$format" in rds|csv) ;; *) echo "run.sh: --format is rds or csv" >&2; exit 2 ;; esac
case "$mode" in files|frame) ;; *) echo "run.sh: --data is files or frame" >&2; exit 2 ;; esac
if [ -z "$faults" ]; then
  faults=$(echo "${workers//,/ }" | tr ' ' '\n' | sort -n | tail -1)
fi

export R_LIBS="${TAVREL_RLIB:-$root/.Rlib}"
if ! Rscript -e "suppressPackageStartupMessages(library(tavrel, lib.loc = '$R_LIBS'))" 2>/dev/null; then
  echo "run.sh: tavrel is not installed in $R_LIBS; run 'bash tools/r-check.sh' or set TAVREL_RLIB" >&2
  exit 1
fi
shards="$work/panel_${S}x${L}"
res="$work/results/${S}x${L}-$format-$mode"
logs="$work/logs/${S}x${L}-$format-$mode"
mkdir -p "$res" "$logs"
Rscript "$here/simulate.R" "$shards" "$S" "$L" "$format"
rev=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)
echo "tavrel from $R_LIBS; checkout at $rev; $(nproc) cores; $format shards in $shards; data = $mode"

# case NAME ARGS...: one fit process, its result in $res/NAME.rds and the
# wall time and peak memory of the whole process in $res/NAME.time
case_run() {
  local name=$1; shift
  rm -f "$res/$name.rds" "$res/$name.time"
  local rc=0
  /usr/bin/time -f '%M %e' -o "$res/$name.time" \
    timeout -k 30 "$limit" Rscript "$here/run_case.R" --shards "$shards" --format "$format" \
      --data "$mode" --out "$res/$name.rds" "$@" >"$logs/$name.log" 2>&1 || rc=$?
  if [ "$rc" = 0 ]; then tail -1 "$logs/$name.log"; else
    echo "$name: exit status $rc (log: $logs/$name.log)"; fi
  return 0
}

files=()
for w in ${workers//,/ }; do
  case_run "w$w" --workers "$w"
  files+=("$res/w$w.rds")
done

if [ "$faults" != 0 ]; then
  # Where to break the fit, counted in the uninterrupted fit: the worker
  # holding the middle block is killed at the middle expectation pass on
  # the whole series (the EM phase), the master at the middle derivative
  # recursion (the refinement).
  at=$(Rscript -e "r <- tryCatch(readRDS('$res/w$faults.rds'), error = function(e) NULL)
    calls <- function(op, n) { x <- r\$traffic[[paste('sent', op)]]
      if (is.null(x)) n else length(x) %/% r\$workers }
    b <- if (is.null(r\$nblocks)) 1L else ceiling(r\$nblocks / 2)
    cat(sprintf('estep:%d:%d derivs:%d:%d', ceiling((calls('the expectation pass', 2) + 1) / 2), b,
                ceiling((calls('the derivative recursions', 4) + 1) / 2), b))" 2>/dev/null || echo "estep:2:1 derivs:2:1")
  kill_at=${at% *}
  crash_at=${at#* }
  echo "faults on $faults workers: a worker killed at $kill_at, the master at $crash_at"
  case_run kill --workers "$faults" --kill-at "$kill_at"
  files+=("$res/kill.rds")

  # The master is killed by a worker's hook; the checkpoint is what it left.
  ck="$work/checkpoint.rds"
  rm -f "$ck" "$res/crash.pids"
  echo "$crash_at" >"$res/crash.at"
  case_run crash --workers "$faults" --checkpoint "$ck" --crash-at "$crash_at" --pids "$res/crash.pids"
  # its workers lose their master; end any that are still there
  if [ -f "$res/crash.pids" ]; then
    sleep 2
    while read -r pid; do
      if kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
    done <"$res/crash.pids"
  fi
  if [ -f "$ck" ]; then
    case_run resume --workers "$faults" --resume "$ck"
  else
    echo "crash: no checkpoint left in $ck (log: $logs/crash.log)"
    rm -f "$res/resume.rds"
  fi
  files+=("$res/crash.rds" "$res/resume.rds")
fi
Rscript "$here/collect.R" "${files[@]}" | tee "$work/table-${S}x${L}-$format-$mode.md"
