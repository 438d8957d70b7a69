#!/usr/bin/env bash
# Shows the connector at its main job in one command: starts the fake
# workbench server on 127.0.0.1, pairs a connector whose configuration lives
# in a temporary folder, authorizes a demo project, and runs it with the
# tests' scripted DeepSeek-TUI as its runtime. The fake sends one task; its
# events are printed as the workbench receives them, and the connector stays
# online until Ctrl-C; the temporary folder goes with it.
# It uses the build scripts/run.sh makes (the dev preset).
# Usage: scripts/demo.sh [--tls]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/dev/build.ninja ]; then
  bash scripts/setup.sh
  cmake --preset dev >/dev/null
fi
cmake --build --preset dev --target tessaryn-connector write_scripted_runtime
bin=build/dev/tessaryn-connector

work="$(mktemp -d /tmp/tessaryn-demo-XXXXXX)"
server_pid=""
printer_pid=""
cleanup() {
  for pid in $printer_pid $server_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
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

# The fake answers journal.sync, acknowledges each event and command
# acknowledgement, so that nothing is sent again, and answers a relayed model
# call with "ok". Until the task is known
# that is all it does; it reads its script again when the file changes.
replies='{"journal.sync": [{"type": "journal.sync.result", "command_gc": [], "event_gc": []}],
  "task.event": [{"type": "task.event.ack", "event_id": "{event_id}", "task_id": 1}],
  "task.command.ack": [{"type": "task.command.ack.ack", "ack_id": "{ack_id}"}],
  "llm.request": [{"type": "llm.response.delta", "request_id": "{request_id}", "delta": "ok"},
                  {"type": "llm.response.done", "request_id": "{request_id}"}]}'
printf '{"websocket": {"log": "%s", "replies": %s}}\n' "$work/ws.jsonl" "$replies" >"$work/script.json"
python3 tests/fake/workbench.py --script "$work/script.json" --record "$work/requests.jsonl" \
  --port-file "$work/port" "${tls_args[@]}" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "the fake workbench did not start" >&2; exit 1; }
server="$scheme://127.0.0.1:$(cat "$work/port")"
config="$work/connector/config.json"

echo "fake workbench server: $server (requests recorded in $work/requests.jsonl)" >&2
"$bin" --config "$config" login --server "$server" --pairing-code DEMO-2468 --device-label "demo device"

mkdir -p "$work/project"
printf 'print("hello")\n' >"$work/project/hello.py"
fingerprint="$("$bin" --config "$config" workspace set "$work/project" --label demo |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["fingerprint"])')"
echo "authorized $work/project as workspace 'demo' ($fingerprint)" >&2
runtime="$(build/dev/tests/write_scripted_runtime "$work/bin/codewhale" \
  version "codewhale 0.9.10 (demo)" codewhale-exec 0.9.10)"
"$bin" --config "$config" runtime set --provider deepseek-tui --command "$runtime"
if [ "$scheme" = https ]; then
  # The scripted runtime calls its model over plain http only: over TLS the
  # call goes to the connector's loopback relay, which passes it on over the
  # WebSocket.
  python3 - "$config" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    doc = json.load(f)
doc["runtime"]["env"] = {"TESSARYN_DEEPSEEK_LLM_MODE": "local-proxy"}
with open(sys.argv[1], "w") as f:
    json.dump(doc, f, indent=2)
PY
fi

# One task, sent once the connector has synced its journal.
python3 - "$work/script.json" "$work/ws.jsonl" "$fingerprint" "$replies" <<'PY'
import json, sys
path, log, fingerprint, replies = sys.argv[1:]
start = {"type": "task.start", "task_id": 1, "connector_command_id": "demo-1",
         "workspace_fingerprint": fingerprint, "prompt": "Say hello from the demo project."}
steps = [{"op": "expect", "contains": "\"journal.sync\""}, {"op": "json", "message": start}]
with open(path, "w") as f:
    json.dump({"websocket": {"log": log, "replies": json.loads(replies), "steps": steps}}, f)
PY

# What the connector sends, as the fake reads it: the task's events and acknowledgements.
python3 - "$work/ws.jsonl" <<'PY' &
import json, os, sys, time
path, buffer = sys.argv[1], ""
while not os.path.exists(path):
    time.sleep(0.1)
with open(path) as log:
    while True:
        piece = log.readline()
        if not piece:
            time.sleep(0.1)
            continue
        buffer += piece
        if not buffer.endswith("\n"):
            continue
        entry, buffer = json.loads(buffer), ""
        if entry.get("event") != "frame" or entry.get("opcode") != "text":
            continue
        message = json.loads(entry["data"])
        kind = message.get("type")
        if kind == "task.event":
            p = message.get("payload") or {}
            text = " ".join(str(p.get("content") or p.get("title") or "").split())[:100]
            print(f"workbench <- task.event {message.get('seq')} {message.get('event_type')} "
                  f"{p.get('display_kind', '-')}: {text}", file=sys.stderr, flush=True)
        elif kind == "task.command.ack":
            print(f"workbench <- task.command.ack {message.get('status')}", file=sys.stderr, flush=True)
PY
printer_pid=$!

echo "running the connector (its trace lines left out); press Ctrl-C to stop" >&2
"$bin" --config "$config" run 2> >(trap '' INT; grep --line-buffered -v '^connector_trace ' >&2)
