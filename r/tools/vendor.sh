#!/bin/sh
# Copies the library's C++ sources into the package: the public header,
# the export map and every source and header of src/*/, into a fresh
# directory. Both ways of building the package from a checkout use it: the
# staged tarball of tools/r-build.sh, and configure when r/ is installed in
# place (R CMD INSTALL r).
#
#   sh vendor.sh TOP DEST [STAMP]
#
# TOP is the checkout (holding include/tavrel.h and src/), DEST the
# directory to (re)create, usually the package's src/kernels. With STAMP,
# DEST/VENDORED records it: a tarball's configure takes that file as the
# sign that the sources travel with the package, and cleanup keeps them.
set -e

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: vendor.sh TOP DEST [STAMP]" >&2
  exit 2
fi
top=$1
dest=$2

for need in "$top/include/tavrel.h" "$top/src/exports.map"; do
  if [ ! -f "$need" ]; then
    echo "vendor.sh: $need not found: TOP must be a tavrel checkout" >&2
    exit 1
  fi
done

rm -rf "$dest"
mkdir -p "$dest/include"
cp "$top/include/tavrel.h" "$dest/include/"
cp "$top/src/exports.map" "$dest/"
for dir in "$top"/src/*/; do
  sub=`basename "$dir"`
  mkdir -p "$dest/$sub"
  for f in "$dir"*.cpp "$dir"*.h "$dir"*.hpp; do
    if [ -f "$f" ]; then cp "$f" "$dest/$sub/"; fi
  done
done
if [ $# -eq 3 ]; then
  echo "$3" > "$dest/VENDORED"
fi
