#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
# Usage: scripts/setup.sh [windows]   ("windows" adds MinGW-w64 and Wine for the Windows build)
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  python3 openssl fd-find procps
  libclang-rt-14-dev  # libFuzzer, for the fuzz targets
  nginx-light  # a reverse proxy in front of the fake workbench (tests/app/idle_connection_test.cpp)
  iproute2  # network namespaces for a server that vanishes (tests/app/vanished_server_posix_test.cpp)
)
# Node and npm install the real runtimes the tests drive (tests/npm). A node
# that is already there (from any package) is kept.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
if [ "${1:-}" = windows ]; then
  # googletest: its sources, built for MinGW by cmake/windows-deps.sh.
  packages+=(g++-mingw-w64-x86-64-posix wine wine64 googletest)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
