#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors and runs every test.
# Usage: scripts/test.sh [ci|asan|windows|release]   (default: ci)
#   ci       the optimised build, the benchmarks, every test
#   asan     the same tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   windows  the MinGW-w64 build, its tests under Wine
#   release  the ci build's program (Release, -O3, warnings as errors) installed
#            into a temporary prefix, the installed program started
# ctest runs as many tests at once as there are processors; under Wine at most
# four, since one wineserver serves every Windows process and more only queue
# there. CTEST_PARALLEL_LEVEL overrides it.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-ci}"
# Each mode's build preset and what it builds. The ci build is the Release
# program built with warnings as errors, so release only builds its program
# and checks the install rule and the installed program instead of testing.
# The benchmarks are built on demand only; ci builds them so that a change
# that breaks one fails the test run instead of the next person measuring.
case "$mode" in
  ci) preset=ci targets=(all benchmarks) ;;
  asan | windows) preset="$mode" targets=(all) ;;
  release) preset=ci targets=(tessaryn-connector) ;;
  *) echo "usage: $0 [ci|asan|windows|release]" >&2; exit 2 ;;
esac
tests=yes
[ "$mode" != release ] || tests=no

if [ "$preset" = windows ]; then
  bash scripts/setup.sh windows
  bash cmake/windows-deps.sh "$PWD/build/windows-deps"
else
  bash scripts/setup.sh
fi
cmake --preset "$preset" >/dev/null

# The real runtimes download while the build compiles. The tests that need
# them run the same install, which waits for this one and keeps what it
# installed, or tries again and reports why it failed.
npm_dir=""
[ "$tests" = no ] || npm_dir="$(sed -n 's/^TC_REAL_RUNTIMES_DIR:PATH=//p' "build/$preset/CMakeCache.txt")"
npm_pid=""
if [ -n "$npm_dir" ]; then
  mkdir -p "$npm_dir"
  platforms=(linux)
  [ "$preset" = windows ] && platforms+=(win32-x64)
  bash tests/npm/install.sh "$npm_dir" "${platforms[@]}" >"$npm_dir/install-$preset.log" 2>&1 &
  npm_pid=$!
fi
cmake --build --preset "$preset" --target "${targets[@]}"
if [ -n "$npm_pid" ] && ! wait "$npm_pid"; then
  echo "installing the real runtimes failed (see $npm_dir/install-$preset.log); the tests that need them try again"
fi

if [ "$tests" = no ]; then
  prefix="$(mktemp -d)"
  trap 'rm -rf "$prefix"' EXIT
  cmake --install "build/$preset" --prefix "$prefix" >/dev/null
  "$prefix/bin/tessaryn-connector" --version
else
  jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
  [ -n "${CTEST_PARALLEL_LEVEL:-}" ] || [ "$preset" != windows ] || [ "$jobs" -le 4 ] || jobs=4
  if [ "$preset" = windows ]; then
    export TC_WINE_PREFIX="$PWD/build/wine-prefix"
    # One wineserver for the whole run, stopped however the run ends.
    trap 'bash cmake/wine-prefix.sh down' EXIT
    bash cmake/wine-prefix.sh up
    bash cmake/wine-prefix.sh standins build/windows/standins
  fi
  ctest --preset "$preset" -j "$jobs"
fi
