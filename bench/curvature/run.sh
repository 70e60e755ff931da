#!/usr/bin/env bash
# Throughput of gethgl_ and covrec_, a baseline commit against this checkout,
# in one process (see throughput.cpp). Builds both libraries in Release with
# the project's flags; the baseline from `git archive`, so the worktree is
# not touched.
#
#   bash bench/curvature/run.sh [baseline-commit] [rounds] [N ...]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
base=${1:-fe80cec}
rounds=${2:-3}
shift $(( $# > 2 ? 2 : $# ))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${JOBS:-3}

mkdir -p "$work/base"
git -C "$here" archive "$base" | tar -x -C "$work/base"
cmake -S "$work/base" -B "$work/base/build" -DCMAKE_BUILD_TYPE=Release \
  -DTAVREL_BUILD_TESTS=OFF > /dev/null
cmake --build "$work/base/build" -j"$jobs" --target tavrel > /dev/null 2>&1

cmake -S "$here" -B "$work/new" -DCMAKE_BUILD_TYPE=Release -DTAVREL_BUILD_TESTS=OFF \
  > /dev/null
cmake --build "$work/new" -j"$jobs" --target tavrel > /dev/null 2>&1
g++ -std=c++20 -O2 -I"$here/tests" -o "$work/throughput" \
  "$here/bench/curvature/throughput.cpp" -ldl

echo "baseline $(git -C "$here" rev-parse --short "$base"), new $(git -C "$here" rev-parse --short HEAD)$(git -C "$here" diff --quiet || echo ' + changes')"
"$work/throughput" "$work/base/build/libtavrel.so" "$work/new/libtavrel.so" "$rounds" "$@"
