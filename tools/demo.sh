#!/usr/bin/env bash
# The quick-start demo: builds the R package (with its vignette) and installs
# it into .Rlib/ in the checkout, fits a two-state Poisson HMM to R's
# Seatbelts data, prints the summary and writes a PNG plot, whose path it
# prints. Run by `make demo` after tools/deps.sh has installed what was
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
lib="$top/.Rlib"
mkdir -p "$lib" "$top/build-demo"
# The package is installed from the source tarball tools/r-build.sh makes:
# R CMD build knits the vignette, which an install straight from r/ would
# leave out (vignette("tavrel") would not be found).
version=$(sed -n 's/^Version:[[:space:]]*//p' r/DESCRIPTION)
tarball="$top/dist/tavrel_$version.tar.gz"
echo "demo: building the R package with its vignette and installing it into $lib"
{ MAKEFLAGS="-j${JOBS:-3}" bash tools/r-build.sh &&
  MAKEFLAGS="-j${JOBS:-3}" R CMD INSTALL --no-multiarch --library="$lib" "$tarball"; } \
  > "$top/build-demo/install.log" 2>&1 || {
  cat "$top/build-demo/install.log"
  echo "demo: building or installing the R package failed" >&2
  exit 1
}
echo "demo: fitting VanKilled ~ law + PetrolPrice on Seatbelts, 2 states"
echo
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" TAVREL_DEMO_PNG="$top/build-demo/seatbelts_hmm.png" \
  Rscript --vanilla -e 'source(system.file("demo", "seatbelts.R", package = "tavrel"), echo = FALSE)'
echo
echo "demo: the walk-through from fit to forecast: R_LIBS=$lib R, then vignette(\"tavrel\")"
