#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors and runs every test.
# Usage: scripts/test.sh [preset]   (default preset: ci; "asan" for the sanitizer build)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
