#!/usr/bin/env bash
# The quick-start demo: builds and installs the R package into .Rlib/ in the
# checkout, fits a two-state Poisson HMM to R's Seatbelts data, prints the
# summary and writes a PNG plot, whose path it prints. Run by `make demo`
# after tools/deps.sh has installed what was missing.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
lib="$top/.Rlib"
mkdir -p "$lib" "$top/build-demo"
echo "demo: installing the R package into $lib"
R CMD INSTALL --no-multiarch --library="$lib" r > "$top/build-demo/install.log" 2>&1 || {
  cat "$top/build-demo/install.log"
  echo "demo: R CMD INSTALL failed" >&2
  exit 1
}
echo "demo: fitting VanKilled ~ law + PetrolPrice on Seatbelts, 2 states"
echo
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" TAVREL_DEMO_PNG="$top/build-demo/seatbelts_hmm.png" \
  Rscript --vanilla -e 'source(system.file("demo", "seatbelts.R", package = "tavrel"), echo = FALSE)'
