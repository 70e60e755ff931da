#!/usr/bin/env bash
# Installs the R package into a library inside the checkout (.Rlib/, or
# $TAVREL_RLIB) and runs its testthat tests in a real R process against the
# installed package.
#
# Beside the install, the fixture program r/tools/golden.cpp is built from the
# current C++ sources (with the library's exact-arithmetic flags) and its
# output is handed to the R tests (TAVREL_GOLDEN_CPP), so the R path is
# compared bit for bit with a direct C++ call of today's sources, not only
# with the committed fixture.
#
# The last line of output is always "testthat: N passed, M failed"; the exit
# status is non-zero if anything failed, including the install.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ ! -f r/DESCRIPTION ]; then
  echo "r-check: no R package in r/"
  echo "testthat: 0 passed, 1 failed"
  exit 1
fi

lib="${TAVREL_RLIB:-$root/.Rlib}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$lib"

# JOBS compilations at a time (default 3) for the package, and as many for
# the fixture program, which is built at the same time.
jobs=${JOBS:-3}

# The fixture program is compiled with the exact-arithmetic flags of the one
# list that CMake and the package's configure read (src/frame/flags.h).
# Without it the bit-identity test would only compare with the committed
# fixture and miss a change of today's sources, so a failure to build or run
# it fails the check. Its output depends on nothing but the sources, the
# flags and the compiler, so it is kept in build-golden/ under a hash of
# them and rebuilt only when one of them changes; the longest compilations
# start first.
CXX=${CXX:-g++}
exact=$(sed -n 's|^// TAVREL_FLAGS:[ 	]*||p' src/frame/flags.h | head -1)
build_golden() {
  local out=$1 objs="$tmp/golden.o"
  mkdir -p "$objs" &&
    ls -S r/tools/golden.cpp src/*/*.cpp | awk '{ print NR, $0 }' |
      CXX=$CXX EXACT=$exact OUT="$objs" xargs -P "$jobs" -n 2 \
        sh -c '$CXX -std=c++20 -O3 $EXACT -Iinclude -Isrc -c "$1" -o "$OUT/$0.o"' &&
    $CXX "$objs"/*.o -o "$tmp/golden" &&
    "$tmp/golden" >"$out.$$.tmp" &&
    mv "$out.$$.tmp" "$out"
}
golden=""
if [ -z "$exact" ]; then
  echo "r-check: no TAVREL_FLAGS line in src/frame/flags.h"
  golden_failed=1
else
  key=$({ cat r/tools/golden.cpp include/tavrel.h src/*/*.cpp src/*/*.h; echo "$exact"; $CXX --version; } |
        sha256sum | cut -c1-16)
  golden="$root/build-golden/fixture-$key.txt"
  if [ -s "$golden" ]; then
    echo "r-check: C++ fixture output of these sources found in build-golden/"
  else
    mkdir -p "$root/build-golden"
    build_golden "$golden" >"$tmp/golden.log" 2>&1 &
    golden_pid=$!
    golden_start=$SECONDS
  fi
fi

# The package is installed from a staged copy with the sources vendored (as
# in the tarball), so r/ is never written to and several checks can run in
# one checkout at once (give each its own TAVREL_RLIB).
echo "r-check: installing r/ into $lib"
start=$SECONDS
if ! bash tools/r-build.sh --stage "$tmp/tavrel" >"$tmp/install.log" 2>&1 ||
   ! MAKEFLAGS="-j$jobs" R CMD INSTALL --no-multiarch -l "$lib" "$tmp/tavrel" >>"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  echo "r-check: R CMD INSTALL failed"
  [ -z "${golden_pid:-}" ] || wait "$golden_pid"
  echo "testthat: 0 passed, 1 failed"
  exit 1
fi
grep -E '^(configure:|\* DONE)' "$tmp/install.log" || true
echo "r-check: installed in $((SECONDS - start)) s"

if [ -n "${golden_pid:-}" ]; then
  if wait "$golden_pid"; then
    echo "r-check: C++ fixture program built and run in $((SECONDS - golden_start)) s"
  else
    cat "$tmp/golden.log"
    echo "r-check: could not build or run the C++ fixture program r/tools/golden.cpp"
    golden_failed=1
  fi
fi
if [ -n "$golden" ] && [ -s "$golden" ]; then
  export TAVREL_GOLDEN_CPP="$golden"
fi

counts="$tmp/counts"
R_LIBS="$lib" TAVREL_COUNTS="$counts" Rscript --vanilla - <<'RSCRIPT'
.libPaths(c(Sys.getenv("R_LIBS"), .libPaths()))
suppressPackageStartupMessages(library(testthat))
res <- testthat::test_dir("r/tests/testthat", package = "tavrel",
                          load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, stop_on_warning = FALSE)
# Count expectations by their class: an error inside a test counts as a
# failure, a warning is reported but does not fail the run.
kinds <- unlist(lapply(res, function(test) {
  vapply(test$results, function(e) class(e)[1L], "")
}))
n_of <- function(k) sum(kinds == k)
# Seconds per test file, slowest first, to see where the suite's time goes.
secs <- vapply(res, function(test) test$real, 0)
files <- vapply(res, function(test) test$file, "")
per_file <- sort(tapply(secs, files, sum), decreasing = TRUE)
entries <- sprintf("%s %.1f", sub("^test-(.*)[.]R$", "\\1", names(per_file)), per_file)
line <- sprintf("r-check: %.1f s in the tests:", sum(per_file))
for (e in entries) {
  if (nchar(line) + nchar(e) + 2L > 78L) {
    writeLines(paste0(line, ","))
    line <- paste("r-check:  ", e)
  } else {
    line <- paste0(line, if (endsWith(line, ":")) " " else ", ", e)
  }
}
writeLines(line)
writeLines(sprintf("%d %d", n_of("expectation_success"),
                   n_of("expectation_failure") + n_of("expectation_error")),
           Sys.getenv("TAVREL_COUNTS"))
RSCRIPT

if [ -s "$counts" ]; then
  read -r passed failed <"$counts"
else
  echo "r-check: the R test process ended without a result"
  passed=0
  failed=1
fi
failed=$((failed + ${golden_failed:-0}))
echo "testthat: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
