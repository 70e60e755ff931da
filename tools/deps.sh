#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the R package need
# and this machine lacks. Needs root (or sudo) on a Debian-based system.
set -euo pipefail

packages=(
  cmake g++ make pkg-config binutils
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  clang libclang-rt-14-dev
  g++-aarch64-linux-gnu g++-riscv64-linux-gnu qemu-user
  r-base-core r-base-dev r-cran-testthat r-cran-numderiv r-cran-roxygen2
  r-cran-future r-cran-future.apply r-cran-knitr r-cran-markdown
  r-cran-mass r-cran-pscl
  r-cran-rmpi r-cran-snow openmpi-bin
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: everything is installed"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "deps: installing ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
