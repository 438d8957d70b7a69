#!/usr/bin/env bash
# Runs a Windows program under Wine in the test prefix (cmake/wine-prefix.sh).
# CMake's emulator for the Windows build: ctest runs every test through it.
export WINEPREFIX="${WINEPREFIX:-${TC_WINE_PREFIX:?set TC_WINE_PREFIX or WINEPREFIX}}"
export WINEDEBUG="${WINEDEBUG:--all}"
# Wine names the Windows user, and so the profile and temporary folders, after
# $USER: TC_WINE_USER gives it another (cmake/wine-prefix.sh).
if [ -n "${TC_WINE_USER:-}" ]; then export USER="$TC_WINE_USER"; fi
# No Mono or Gecko installer prompts; a crash must not start the debugger, which waits.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=;winedbg.exe=d}"
# Where the tests ask for Linux programs to be run (cmake/wine-prefix.sh up).
if [ -z "${TC_HOST_RUNNER_PORT:-}" ] && [ -f "$WINEPREFIX/host-runner.port" ]; then
  export TC_HOST_RUNNER_PORT="$(cat "$WINEPREFIX/host-runner.port")"
fi
# A run that ends badly says how, so that one that printed nothing (Wine
# failing to start it, a signal) still tells why.
wine "$@"
status=$?
[ "$status" -eq 0 ] || echo "wine-run: $(basename "$1") ended with status $status" >&2
exit "$status"
