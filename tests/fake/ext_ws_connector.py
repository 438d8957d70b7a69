"""The connector's WebSocket endpoint "/api/coding/ws/connector" in the fake workbench.

The workbench script's "websocket" member is a whole ws_endpoint script (one
connection script, or "paths" / "connections"; see ws_endpoint.py). With
"connections", the count starts again whenever the script file changes.
Its "log" member names the JSON-lines file of the endpoint's events; by
default it is "ws-events.jsonl" next to the request record.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ws_endpoint  # noqa: E402

PATH = "/api/coding/ws/connector"


def register(server):
    state = {"script_text": None, "count": 0, "recorders": {}}
    default_log = os.path.join(os.path.dirname(os.path.abspath(server.args.record)), "ws-events.jsonl")

    def recorder_for(path):
        if path not in state["recorders"]:
            state["recorders"][path] = ws_endpoint.Recorder(path)
        return state["recorders"][path]

    async def handler(server, reader, writer, request):
        whole = server.load_script().get("websocket", {})
        if server.script_text != state["script_text"]:
            state["script_text"] = server.script_text
            state["count"] = 0
        index = state["count"]
        state["count"] += 1
        script = ws_endpoint.pick_script(whole, request, index)
        recorder = recorder_for(whole.get("log", default_log))
        await ws_endpoint.handle(reader, writer, request, script, recorder, port=server.port)

    server.add_upgrade_handler(PATH, handler)
