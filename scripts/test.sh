#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors and runs every test.
# Usage: scripts/test.sh [preset]   (default preset: ci; "asan" for the sanitizer build;
#                                    "windows" for the Windows build, its tests under Wine)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"
if [ "$preset" = windows ]; then
  bash scripts/setup.sh windows
  bash cmake/windows-deps.sh "$PWD/build/windows-deps"
  cmake --preset windows >/dev/null
  # The Windows builds of the runtimes download while the build compiles (as below).
  npm_dir="$(sed -n 's/^TC_REAL_RUNTIMES_DIR:PATH=//p' build/windows/CMakeCache.txt)"
  npm_pid=""
  if [ -n "$npm_dir" ]; then
    mkdir -p "$npm_dir"
    bash tests/npm/install.sh "$npm_dir" linux win32-x64 >"$npm_dir/install-windows.log" 2>&1 &
    npm_pid=$!
  fi
  cmake --build --preset windows
  if [ -n "$npm_pid" ] && ! wait "$npm_pid"; then
    echo "installing the real runtimes failed (see $npm_dir/install-windows.log); the tests that need them try again"
  fi
  export TC_WINE_PREFIX="$PWD/build/wine-prefix"
  # One wineserver for the whole run, stopped however the run ends.
  trap 'bash cmake/wine-prefix.sh down' EXIT
  bash cmake/wine-prefix.sh up
  bash cmake/wine-prefix.sh standins build/windows/standins
  ctest --preset windows
  exit
fi
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
# The real runtimes download while the build compiles. The tests that need
# them run the same install, which waits for this one and keeps what it
# installed, or tries again and reports why it failed.
npm_dir="$(sed -n 's/^TC_REAL_RUNTIMES_DIR:PATH=//p' "build/$preset/CMakeCache.txt")"
npm_pid=""
if [ -n "$npm_dir" ]; then
  mkdir -p "$npm_dir"
  bash tests/npm/install.sh "$npm_dir" linux >"$npm_dir/install.log" 2>&1 &
  npm_pid=$!
fi
cmake --build --preset "$preset"
# The benchmarks are built on demand only; build them here so a change that
# breaks one fails the test run instead of the next person measuring.
if [ "$preset" = ci ]; then cmake --build --preset ci --target benchmarks; fi
if [ -n "$npm_pid" ] && ! wait "$npm_pid"; then
  echo "installing the real runtimes failed (see $npm_dir/install.log); the tests that need them try again"
fi
ctest --preset "$preset"
