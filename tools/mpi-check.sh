#!/usr/bin/env bash
# The MPI leg: fits on the workers of an MPI job on this machine, compared
# bit for bit with the same fits in one process (tools/mpi-check.R).
#
# The job is `mpirun -n WORKERS+1 RMPISNOW`: snow's script starts R on every
# rank, rank 0 runs the R script and the others become the workers of
# snow's MPI cluster. The package is installed into a temporary library
# first, or taken from the library given as the first argument (where
# `tools/r-check.sh` installs it, for instance: .Rlib).
#
# The last line is the verdict, "mpi-check: ..."; the exit status is
# non-zero if a fit differs, or if anything fails or the job hangs.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
workers=${MPI_WORKERS:-3}
limit=${MPI_TIMEOUT:-110}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "mpi-check: FAILED: $*"
  exit 1
}

start=$SECONDS
if [ $# -ge 1 ]; then
  lib=$(cd "$1" && pwd) || fail "no library $1"
  [ -d "$lib/tavrel" ] || fail "tavrel is not installed in $lib"
else
  lib="$tmp/lib"
  mkdir -p "$lib"
  if ! bash tools/r-build.sh --stage "$tmp/tavrel" >"$tmp/install.log" 2>&1 ||
     ! MAKEFLAGS="-j${JOBS:-3}" R CMD INSTALL --no-multiarch -l "$lib" "$tmp/tavrel" >>"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log"
    fail "R CMD INSTALL failed"
  fi
  echo "mpi-check: installed the package in $((SECONDS - start)) s"
fi

command -v mpirun >/dev/null || fail "no mpirun (Debian: openmpi-bin)"
rmpisnow=$(Rscript -e 'cat(system.file("RMPISNOW", package = "snow"))')
[ -n "$rmpisnow" ] || fail "no snow package, or no RMPISNOW in it (Debian: r-cran-snow)"

# Open MPI refuses root unless told, and a container often runs as root.
mpi_flags=(--oversubscribe)
if [ "$(id -u)" -eq 0 ]; then
  mpi_flags+=(--allow-run-as-root)
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
fi

# Rmpi opens libmpi.so by that name when it starts MPI. Only the
# development package of Open MPI installs the name; without it, a link
# to the shared library Rmpi is built against, in a directory of this run
# on LD_LIBRARY_PATH, serves the same.
rmpi_loads() {
  timeout 60 Rscript -e 'quit(status = if (suppressWarnings(requireNamespace("Rmpi", quietly = TRUE))) 0 else 1)' \
    >/dev/null 2>&1
}
if ! rmpi_loads; then
  rmpi_so=$(Rscript -e 'cat(system.file("libs", "Rmpi.so", package = "Rmpi"))')
  [ -n "$rmpi_so" ] || fail "no Rmpi package (Debian: r-cran-rmpi)"
  libmpi=$(ldd "$rmpi_so" | awk '$1 ~ /^libmpi[.]so/ { print $3; exit }')
  [ -n "$libmpi" ] || fail "cannot find the libmpi that $rmpi_so links to"
  mkdir -p "$tmp/mpilib"
  ln -s "$libmpi" "$tmp/mpilib/libmpi.so"
  export LD_LIBRARY_PATH="$tmp/mpilib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  rmpi_loads || fail "Rmpi does not start MPI, even with libmpi.so linked to $libmpi"
  echo "mpi-check: Rmpi opens libmpi.so, linked to $libmpi for this run"
fi

export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
export TAVREL_ROOT="$root" TAVREL_MPI_RESULT="$tmp/result"
cmd=(mpirun "${mpi_flags[@]}" -n $((workers + 1)) "$rmpisnow" --no-save --no-echo -f tools/mpi-check.R)
echo "mpi-check: ${cmd[*]}"
job=$SECONDS
timeout --kill-after=10 "$limit" "${cmd[@]}" </dev/null
status=$?
echo "mpi-check: the MPI job took $((SECONDS - job)) s (exit status $status), the leg $((SECONDS - start)) s"
[ "$status" -ne 124 ] || fail "the MPI job did not end within $limit s"
[ -s "$tmp/result" ] || fail "the MPI job ended without a verdict (exit status $status)"
verdict=$(tail -n 1 "$tmp/result")
[ "$(head -n 1 "$tmp/result")" = ok ] || { echo "$verdict"; exit 1; }
[ "$status" -eq 0 ] || fail "the MPI job ended with exit status $status after: $verdict"
echo "$verdict"
