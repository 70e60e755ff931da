#!/usr/bin/env bash
# Fit benchmark: poisson_hmm() against a TMB template (one good start, ten
# random starts) and nlm() on a plain-R forward recursion, on simulated
# Poisson HMM regressions. See README.md beside this file.
#
# The tavrel package is loaded from the checkout's .Rlib/ (R_LIBS is set to
# $ROOT/.Rlib, or to $TAVREL_RLIB when that is set). Install it there first,
# either with
#   bash tools/r-check.sh                 (installs, then runs the R tests)
# or without the tests
#   bash tools/r-build.sh --stage /tmp/tavrel-stage &&
#     R CMD INSTALL --no-multiarch -l .Rlib /tmp/tavrel-stage
# or pass --install here, which does the second for you. r/ itself is never
# written to.
#
#   bash bench/fit/run.sh --quick     T = 200 and 2000 (18 cases): a smoke run
#   bash bench/fit/run.sh [--full]    T = 200, 2000, 2e4 (27 cases) and
#                                     N = 2, K = 1 at T = 1e6
# Other options:
#   --install         install r/ into the library first (stage + INSTALL)
#   --work DIR        data, build and results (default /tmp/tavrel-fit-bench)
#   --timeout S       limit on each method-case process (default 1800 s;
#                     the longest, TMB from ten starts at T = 1e6, took
#                     about 760 s on a 15-core machine)
#   --cases REGEX     only the cases whose name matches (e.g. 'N2_K1_')
#   --methods LIST    comma-separated subset of tavrel,tmb1,tmb10,nlm
#   --no-check        skip the harness self-check (check_harness.R)
#
# Each method-case runs in its own Rscript process under
#   /usr/bin/time -f '%M %e' timeout S Rscript run_case.R ...
# so the peak memory (max RSS, kB) is that process's alone. The template is
# compiled once into WORK/tmb; its compile time is reported on its own and is
# in no fit time. The table goes to stdout and to WORK/table.md, the raw rows
# to WORK/results.csv.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

mode=full
work=${FIT_BENCH_WORK:-/tmp/tavrel-fit-bench}
limit=1800
filter=.
methods=tavrel,tmb1,tmb10,nlm
install=0
check=1
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) mode=quick ;;
    --full) mode=full ;;
    --install) install=1 ;;
    --work) work=$2; shift ;;
    --timeout) limit=$2; shift ;;
    --cases) filter=$2; shift ;;
    --methods) methods=$2; shift ;;
    --no-check) check=0 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

export R_LIBS="${TAVREL_RLIB:-$root/.Rlib}"
mkdir -p "$work/results" "$work/data" "$work/logs"
work=$(cd "$work" && pwd)

if [ "$install" = 1 ]; then
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  mkdir -p "$R_LIBS"
  bash "$root/tools/r-build.sh" --stage "$stage/tavrel"
  R CMD INSTALL --no-multiarch -l "$R_LIBS" "$stage/tavrel" >"$work/logs/install.log" 2>&1 ||
    { tail -30 "$work/logs/install.log"; echo "run.sh: R CMD INSTALL failed" >&2; exit 1; }
fi
if ! Rscript -e "suppressPackageStartupMessages(library(tavrel, lib.loc = '$R_LIBS'))" 2>/dev/null; then
  echo "run.sh: tavrel is not installed in $R_LIBS; run 'bash tools/r-check.sh' or pass --install" >&2
  exit 1
fi
rev=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)
built=$(Rscript -e "cat(packageDescription('tavrel', lib.loc = '$R_LIBS')\$Built)")
# The library may have been filled from another revision than the checkout's,
# so both are printed.
echo "tavrel from $R_LIBS (built $built); checkout at $rev; work in $work"

(cd "$here" && Rscript -e '
  source("peers.R")
  dir <- commandArgs(TRUE)[1]
  r <- compile_template(dir, "poisson_hmm_tmb.cpp")
  if (r$seconds > 0) writeLines(format(r$seconds), file.path(dir, "compile_seconds"))
  writeLines(r$so, file.path(dir, "so_path"))' "$work/tmb" >"$work/logs/compile.log" 2>&1) ||
  { tail -40 "$work/logs/compile.log"; echo "run.sh: the TMB template did not compile" >&2; exit 1; }
so=$(cat "$work/tmb/so_path")
compile_s=$(cat "$work/tmb/compile_seconds" 2>/dev/null || echo NA)
echo "TMB template: $so (compile time ${compile_s}s, excluded from the fit times)"

if [ "$check" = 1 ]; then
  echo "harness self-check:"
  Rscript "$here/check_harness.R" "$so" || { echo "run.sh: the harness self-check failed" >&2; exit 1; }
fi

if [ "$mode" = quick ]; then lengths="c(200, 2000)"; else lengths="bench_T"; fi
cases=$(cd "$here" && Rscript -e "source('simulate.R'); cat(bench_cases($lengths), sep = '\n')" | grep -E -- "$filter" || true)
if [ -z "$cases" ]; then echo "run.sh: no case matches '$filter'" >&2; exit 2; fi
# shellcheck disable=SC2086
Rscript "$here/simulate.R" "$work/data" $cases

# One method on one case in a fresh process. The exit status, the peak RSS
# and the process's own wall time are kept beside the result, so a crash or a
# time-out still leaves a row.
run_one() {
  local method=$1 case=$2 extra=${3:-}
  local base="$work/results/$case.$method"
  rm -f "$base.rds" "$base.time" "$base.status"
  local rc=0
  /usr/bin/time -f '%M %e' -o "$base.time" \
    timeout -k 30 "$limit" Rscript "$here/run_case.R" "$method" "$case" "$work/data" "$so" \
      "$base.rds" $extra >"$work/logs/$case.$method.log" 2>&1 || rc=$?
  echo "$rc" >"$base.status"
  if [ "$rc" = 0 ]; then
    tail -1 "$work/logs/$case.$method.log"
  elif [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "$case $method timed out after ${limit}s"
  else
    echo "$case $method exited with status $rc (log: $work/logs/$case.$method.log)"
  fi
}

for case in $cases; do
  run_one baseline "$case"
  run_one baseline_tmb "$case"
  for method in ${methods//,/ }; do
    if [ "$method" = nlm ] && [[ "$case" == *_T1e6 ]]; then
      # An R-level loop over a million time points per likelihood evaluation,
      # times (P + 1) evaluations per nlm iteration: hours, not minutes.
      echo skipped >"$work/results/$case.nlm.status"
      echo "$case nlm skipped (T = 1e6)"
      continue
    fi
    run_one "$method" "$case"
    if [ "$method" = tavrel ] && [ -f "$work/results/$case.tavrel.rds" ]; then
      run_one secheck "$case" "$work/results/$case.tavrel.rds"
    fi
  done
done

# shellcheck disable=SC2086
FIT_METHODS=$methods FIT_LIMIT=$limit Rscript "$here/collect.R" "$work" "$compile_s" $cases |
  tee "$work/table.md"
