#!/usr/bin/env bash
# Installs what is needed, builds the connector and runs it.
# Usage: scripts/run.sh [ARGS...]   (default: status)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target tessaryn-connector
if [ "$#" -eq 0 ]; then set -- status; fi
exec build/dev/tessaryn-connector "$@"
