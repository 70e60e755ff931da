#!/usr/bin/env bash
# Times the same fit under two installed builds of the package, alternating
# them REPS times so that machine load falls on both alike, and prints the
# median seconds of each and their ratio (new / base).
#
#   bench/kernels/run.sh BASE_LIB NEW_LIB [REPS]
#   TAVREL_BENCH_T=2e5 bench/kernels/run.sh ...   (a longer series)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
base=$1; new=$2; reps=${3:-5}
out=$(mktemp)
for r in $(seq "$reps"); do
  for which in base new; do
    lib=$base; [ "$which" = new ] && lib=$new
    echo "$which $(R_LIBS=$lib OMP_NUM_THREADS=1 Rscript "$here/fit_case.R")" >> "$out"
  done
done
Rscript -e '
d <- read.table(commandArgs(TRUE)[1], colClasses = c("character", "numeric", "character"))
m <- tapply(d$V2, d$V1, median)
cat(sprintf("median seconds: base %.3f, new %.3f, ratio new/base %.3f\n", m[["base"]], m[["new"]], m[["new"]] / m[["base"]]))
cat("log-likelihoods identical:", length(unique(d$V3)) == 1L, unique(d$V3), "\n")
print(d)' "$out"
rm -f "$out"
