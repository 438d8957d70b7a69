#!/usr/bin/env bash
# Installs the pinned runtimes and model client of package-lock.json into DEST
# (build/real-runtimes, shared by the build trees; never a global install).
# Safe to run from many processes at once: they take turns, and an install
# that matches the lock is kept. Exit status 77 means the npm registry cannot
# be reached (the tests then skip); under CI that is a failure.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dest="${1:?usage: install.sh DEST}"
mkdir -p "$dest"
exec 9>"$dest/.lock"
flock 9

want="$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -d' ' -f1)"
if [ -f "$dest/installed" ] && [ "$(cat "$dest/installed")" = "$want" ]; then
  exit 0
fi

unreachable() {
  echo "$1" >"$dest/unreachable"
  echo "real runtimes not installed: $1" >&2
  if [ -n "${CI:-}" ]; then exit 1; fi
  exit 77
}

rm -f "$dest/installed" "$dest/unreachable"
command -v npm >/dev/null || unreachable "npm is not installed (scripts/setup.sh installs it)"
command -v node >/dev/null || unreachable "node is not installed (scripts/setup.sh installs it)"
cp "$here/package.json" "$here/package-lock.json" "$dest/"
cd "$dest"
# Install scripts stay off; Claude Code's only links its platform binary, run below.
if ! npm ci --ignore-scripts --no-audit --no-fund --prefer-offline --loglevel=error >npm-ci.log 2>&1; then
  if grep -qE 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ETIMEDOUT|ECONNRESET|ENETUNREACH|network' npm-ci.log; then
    unreachable "npm registry unreachable: $(grep -m1 -E 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ETIMEDOUT|ECONNRESET|ENETUNREACH|network' npm-ci.log)"
  fi
  cat npm-ci.log >&2
  exit 1
fi
node node_modules/@anthropic-ai/claude-code/install.cjs >>npm-ci.log 2>&1 || { cat npm-ci.log >&2; exit 1; }
for bin in codex claude; do
  [ -x "node_modules/.bin/$bin" ] || { echo "node_modules/.bin/$bin missing after the install" >&2; exit 1; }
done
echo "$want" >installed
