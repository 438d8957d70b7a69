#!/usr/bin/env bash
# The Wine prefix the Windows tests run in, kept in the build tree (never in
# the user's home), with one persistent wineserver for the whole run: a test
# process then starts in about 0.13 s instead of 1-3 s.
#   up               start the server; make and boot the prefix when it is new;
#                    empty the user's Root store of earlier runs' test authorities;
#                    start the host runner (tests/fake/host_runner.py) that
#                    runs Linux programs for the tests (cmake/wine-run.sh
#                    tells the tests its port)
#   standins DIR     put the test stand-ins (DIR/*.exe) in the prefix's system32,
#                    chosen over Wine's own programs of the same name, and the
#                    stand-in DLLs (DIR/*.dll) there for the real runtimes only
#   down             stop the server and the host runner
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export WINEPREFIX="${WINEPREFIX:-${TC_WINE_PREFIX:?set TC_WINE_PREFIX or WINEPREFIX}}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=;winedbg.exe=d"
# The Windows user's name, as in cmake/wine-run.sh.
if [ -n "${TC_WINE_USER:-}" ]; then export USER="$TC_WINE_USER"; fi
quiet() { "$@" </dev/null >/dev/null 2>&1; }
case "${1:-}" in
  up)
    # A prefix made for another user keeps that user's temporary folder in
    # its registry: made again for this one.
    if [ -f "$WINEPREFIX/system.reg" ] && [ ! -d "$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/Temp" ]; then
      quiet wineserver -k || true
      rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$WINEPREFIX"
    # Started first: with a server already there, -p changes nothing (exit 2).
    quiet wineserver -p || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      # Streams on /dev/null: Wine's services inherit the first program's
      # output, and a test reading a pipe would never see its end.
      quiet wine wineboot --init
      quiet wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f
      # Wine links these folders into the Linux home; tests must not write there.
      for d in Desktop Documents Downloads Music Pictures Videos Templates; do
        p="$WINEPREFIX/drive_c/users/$(id -un)/$d"
        if [ -L "$p" ]; then rm "$p" && mkdir "$p"; fi
      done
    fi
    quiet wine cmd /c exit 0
    # The test authorities the last run put into the user's Root store
    # (support/host.h trust_test_ca), taken out before any test runs: taking
    # them out while other tests read the store makes their checks fail.
    quiet wine reg delete 'HKCU\Software\Microsoft\SystemCertificates\Root\Certificates' /f || true
    runner_pid="$WINEPREFIX/host-runner.pid"
    if [ ! -f "$runner_pid" ] || ! kill -0 "$(cat "$runner_pid")" 2>/dev/null; then
      rm -f "$WINEPREFIX/host-runner.port"
      # Its programs' standard error (the fakes' logs) goes to host-runner.log.
      nohup python3 "$here/../tests/fake/host_runner.py" --port-file "$WINEPREFIX/host-runner.port" \
        </dev/null >/dev/null 2>"$WINEPREFIX/host-runner.log" &
      echo $! >"$runner_pid"
      for _ in $(seq 100); do [ -f "$WINEPREFIX/host-runner.port" ] && break; sleep 0.05; done
      [ -f "$WINEPREFIX/host-runner.port" ] || { echo "the host runner did not start" >&2; exit 1; }
    fi
    ;;
  standins)
    dir="${2:?standins DIR}"
    sys32="$WINEPREFIX/drive_c/windows/system32"
    for exe in "$dir"/*.exe; do
      [ -e "$exe" ] || continue
      name="$(basename "$exe")"
      cp -f "$exe" "$sys32/$name"
      # PowerShell lives in a folder of its own.
      if [ "$name" = powershell.exe ]; then
        mkdir -p "$sys32/WindowsPowerShell/v1.0"
        cp -f "$exe" "$sys32/WindowsPowerShell/v1.0/$name"
      fi
      quiet wine reg add 'HKCU\Software\Wine\DllOverrides' /v "$name" /d native /f
    done
    # DLLs Wine lacks that the Windows builds of the runtimes import
    # (bcryptprimitives' ProcessPrng): off for every other program, so the
    # connector and the tests still meet Wine's system without them.
    for dll in "$dir"/*.dll; do
      [ -e "$dll" ] || continue
      name="$(basename "$dll" .dll)"
      cp -f "$dll" "$sys32/$name.dll"
      quiet wine reg add 'HKCU\Software\Wine\DllOverrides' /v "$name" /d "" /f
      for app in claude.exe codex.exe; do
        quiet wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$app\\DllOverrides" /v "$name" /d native /f
      done
    done
    ;;
  down)
    if [ -f "$WINEPREFIX/host-runner.pid" ]; then
      kill "$(cat "$WINEPREFIX/host-runner.pid")" 2>/dev/null || true
      rm -f "$WINEPREFIX/host-runner.pid" "$WINEPREFIX/host-runner.port"
    fi
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 up|standins DIR|down" >&2
    exit 2
    ;;
esac
