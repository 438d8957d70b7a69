#!/usr/bin/env bash
# Shows `run` online in one command: starts the fake workbench server on
# 127.0.0.1, pairs a connector whose configuration lives in a temporary
# folder, and runs it. Stop it with Ctrl-C; the temporary folder goes with it.
# Usage: scripts/demo.sh [--tls]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${PRESET:-ci}"
bin="build/$preset/tessaryn-connector"
if [ ! -x "$bin" ]; then
  bash scripts/setup.sh
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target tessaryn-connector
fi

work="$(mktemp -d /tmp/tessaryn-demo-XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

scheme=http
tls_args=()
if [ "${1:-}" = "--tls" ]; then
  # A throw-away authority for the fake's certificate; the connector trusts it through SSL_CERT_FILE.
  scheme=https
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/server.ext"
  (
    cd "$work"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
      -days 1 -subj "/CN=demo CA" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
      -subj "/CN=127.0.0.1" 2>/dev/null
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 \
      -extfile server.ext 2>/dev/null
  )
  tls_args=(--tls-cert "$work/server.pem" --tls-key "$work/server.key")
  export SSL_CERT_FILE="$work/ca.pem"
fi

# The fake answers journal.sync and pings the connector once.
cat >"$work/script.json" <<'EOF'
{"websocket": {"replies": {"journal.sync": [{"type": "journal.sync.result", "command_gc": [], "event_gc": []}]},
               "steps": [{"op": "sleep", "ms": 500}, {"op": "ping", "data": "demo"}]}}
EOF
python3 tests/fake/workbench.py --script "$work/script.json" --record "$work/requests.jsonl" \
  --port-file "$work/port" "${tls_args[@]}" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "the fake workbench did not start" >&2; exit 1; }
server="$scheme://127.0.0.1:$(cat "$work/port")"
config="$work/connector/config.json"

echo "fake workbench server: $server (requests recorded in $work/requests.jsonl)" >&2
"$bin" --config "$config" login --server "$server" --pairing-code DEMO-2468 --device-label "demo device"
echo "running the connector; press Ctrl-C to stop" >&2
"$bin" --config "$config" run
