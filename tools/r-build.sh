#!/usr/bin/env bash
# Builds a self-contained source tarball of the R package: r/ is copied to a
# staging directory, the library's C++ sources (include/tavrel.h,
# src/exports.map, src/*/*.{cpp,h}) are vendored into its src/kernels by
# r/tools/vendor.sh (the script configure uses for an in-place install), and
# R CMD build packs it. The checkout itself is not written to.
#
#   tools/r-build.sh                 tarball in dist/
#   tools/r-build.sh --check         and R CMD check --no-manual on it
#   tools/r-build.sh --stage DIR     only stage the vendored package in DIR
#
# The package binds the library's routines by symbol name
# (.C("getl_", ..., PACKAGE = "tavrel")) and has no registration entry
# point; R CMD check --as-cran reports that as a NOTE ("Found no calls to:
# 'R_registerRoutines', 'R_useDynamicSymbols'"), which is by design.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

stage() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir"
  cp -R r/. "$dir/"
  (cd "$dir" && sh ./cleanup)
  local rev
  rev=$(git -C "$root" describe --always --dirty 2>/dev/null || echo "unknown revision")
  sh r/tools/vendor.sh "$root" "$dir/src/kernels" "tavrel sources $rev"
}

mode=build
case "${1:-}" in
  --stage) stage "$2"; exit 0 ;;
  --check) mode=check ;;
  "") ;;
  *) echo "usage: $0 [--check | --stage DIR]" >&2; exit 2 ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
stage "$tmp/tavrel"
mkdir -p dist
# The tarballs and the check directory are build products, never committed.
[ -f dist/.gitignore ] || echo '*' >dist/.gitignore
(cd dist && R CMD build --no-manual "$tmp/tavrel")
tarball=$(ls -t dist/tavrel_*.tar.gz | head -1)
echo "r-build: $tarball"

if [ "$mode" = check ]; then
  # No network here: the clock check and the CRAN incoming checks would only
  # add NOTEs about being unable to reach their servers.
  (cd dist && _R_CHECK_SYSTEM_CLOCK_=0 _R_CHECK_CRAN_INCOMING_REMOTE_=false \
     R CMD check --no-manual "$(basename "$tarball")")
  # R CMD check exits 0 on warnings; a WARNING or an ERROR fails this script.
  status_line=$(grep '^Status:' dist/tavrel.Rcheck/00check.log || echo "Status: unknown")
  echo "r-build: R CMD check $status_line"
  case "$status_line" in
    *ERROR*|*WARNING*|*unknown*) exit 1 ;;
  esac
fi
