#!/usr/bin/env bash
# The libraries the Windows build takes from Debian's sources or headers,
# built for MinGW once into a prefix of the build tree: GoogleTest (from the
# googletest source package) and the JSON header with its CMake package.
#   windows-deps.sh DEPS_DIR
set -euo pipefail
deps="${1:?DEPS_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"
if [ ! -f "$deps/lib/libgtest.a" ]; then
  src=/usr/src/googletest
  [ -f "$src/CMakeLists.txt" ] || { echo "googletest sources not found in $src" >&2; exit 1; }
  cmake -S "$src" -B "$deps/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  cmake --build "$deps/gtest-build" >/dev/null
  cmake --install "$deps/gtest-build" >/dev/null
  rm -rf "$deps/gtest-build"
fi
if [ ! -f "$deps/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" ]; then
  mkdir -p "$deps/include" "$deps/share/cmake"
  cp -r /usr/include/nlohmann "$deps/include/"
  # Its targets file finds the header relative to its own location.
  cp -r /usr/share/cmake/nlohmann_json "$deps/share/cmake/"
fi
