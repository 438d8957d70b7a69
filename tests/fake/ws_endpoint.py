#!/usr/bin/env python3
"""Scripted WebSocket endpoint for the tests (Python 3 standard library, asyncio).

`await handle(reader, writer, request, script, recorder, port)` answers one
upgrade request on a connection that is already accepted (and TLS-wrapped
when the server speaks TLS). The fake workbench server hands its upgrade
requests to it (see ext_ws_connector.py). Run as a program it is its own
small listener:

    python3 ws_endpoint.py --script SCRIPT.json [--log LOG.jsonl]
                           [--cert CERT.pem --key KEY.pem] [--port-file FILE]

It prints "PORT <n>" on standard output once it listens on 127.0.0.1, and
writes <n> to --port-file (whole, by a rename) for a client that cannot read
its output (a Windows test under Wine, through the host runner).

A connection script is a JSON object:
    "refuse": 403                          answer with that status, no upgrade
    "redirect": {"status": 302, "location": "/next"}
    "steps": [...]                         run after the upgrade, in order
    "then": "hold" | "close" | "drop"      after the steps (default "hold":
                                           keep reading until the client goes)
    "replies": {"journal.sync": [{...}]}   each text frame whose JSON "type" is
                                           a key is answered with these messages
    "replies_each": {"llm.request": [[{...}], [{...}]]}
                                           the n-th such frame is answered with
                                           the n-th list (the last repeats); in
                                           both, "{request_id}", "{event_id}"
                                           and "{ack_id}" in a text value become
                                           that text field of the frame
    "echo": true                           echo every text frame back
                                           and a close frame
    "pongs": false                         leave the client's pings
                                           unanswered (a server that went
                                           silent); by default each is
                                           answered with its payload
    "idle_limit_ms": n                     drop the connection (FIN) once no
                                           frame went either way for n ms, as
                                           a proxy's idle limit does

Steps ("op" and its fields):
    text {data} | binary {data or hex} | ping {data} | pong {data}
    json {message}                         a JSON value as one text frame
    close {code, reason}
    frame {opcode, fin, data or hex, rsv, masked, pieces: [offsets], delay_ms}
        one raw frame, optionally written in pieces split at the byte offsets
    raw {hex or data}                      bytes as they are (garbage, or a
                                           frame's first part); logged as sent
                                           {"opcode": "raw", "bytes": n}
    burst {count, data}                    text frames; "{i}" in data is the index
    sleep {ms}
    await_file {path, timeout_ms}          wait until the file exists (something
                                           the client's side made, a tool's output)
    touch {path}                           make an empty file (for a program on
                                           the client's side that waits for it)
    expect {kind, data, contains, contains_any, timeout_ms}
        wait for the client's next matching frame (kind text, binary, ping,
        pong, close); frames before it are kept in the log only
    await_file and expect wait HANG_LIMIT_MS unless told: a hang detector,
    not a speed check.
    drop                                   close the TCP connection (FIN)
    reset                                  close it with a reset (RST)

A whole script is one connection script, or
    {"paths": {"/a": {...}}, "default": {...}}  chosen by the request's path
    {"connections": [{...}, {...}]}             by the connection's number
                                                (the last one repeats)
"{port}" in a redirect location is replaced by the listener's port.

Everything is logged as JSON lines: {"event": "request" | "frame" |
"disconnected" | "sent" | "expect_failed" | "idle_cut", "conn": n, ...};
"frame" is a frame from the client, "sent" one from the script (or a pong).
Requests, frames, sent messages and the end of a connection carry "t_ns",
the CLOCK_MONOTONIC time when it happened (for a frame, when its last byte
was read).
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OPCODES = {"continuation": 0, "text": 1, "binary": 2, "close": 8, "ping": 9, "pong": 10}
NAMES = {v: k for k, v in OPCODES.items()}
REASONS = {101: "Switching Protocols", 301: "Moved Permanently", 302: "Found", 303: "See Other",
           307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 500: "Internal Server Error",
           503: "Service Unavailable"}


class Request:
    """An HTTP request line and headers, shaped like the workbench fake's Request."""

    def __init__(self, method, target, header_list):
        self.method = method
        self.target = target
        self.path, _, self.query = target.partition("?")
        self.header_list = list(header_list)
        self.headers = {}
        for name, value in self.header_list:
            key = name.lower()
            self.headers[key] = self.headers[key] + ", " + value if key in self.headers else value


def header_of(request, name):
    return request.headers.get(name.lower())


def request_json(request):
    return {"method": request.method, "target": request.target, "path": request.path,
            "query": request.query, "headers": dict(request.headers)}


async def read_request(reader):
    line = await reader.readline()
    if not line:
        return None
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) != 3:
        return None
    header_list = []
    while True:
        h = await reader.readline()
        if not h or h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").partition(":")
        header_list.append((name.strip(), value.strip()))
    return Request(parts[0], parts[1], header_list)


class Recorder:
    """Event log, mirrored to a JSON-lines file when given a path."""

    def __init__(self, path=None):
        self.path = path
        self.events = []
        self.lock = threading.Lock()
        self.counter = 0
        if path:
            open(path, "a").close()

    def next_conn(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def record(self, event):
        with self.lock:
            self.events.append(event)
            if self.path:
                with open(self.path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(event, ensure_ascii=False) + "\n")


def encode_frame(opcode, payload, fin=True, rsv=0, masked=False):
    head = bytearray([(0x80 if fin else 0) | (rsv << 4) | opcode])
    n = len(payload)
    mask_bit = 0x80 if masked else 0
    if n < 126:
        head.append(mask_bit | n)
    elif n <= 0xFFFF:
        head.append(mask_bit | 126)
        head += struct.pack("!H", n)
    else:
        head.append(mask_bit | 127)
        head += struct.pack("!Q", n)
    if masked:
        key = b"\x01\x02\x03\x04"
        head += key
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return bytes(head) + payload


def unmask(payload, key):
    if not payload:
        return payload
    n = len(payload)
    k = int.from_bytes((key * (n // 4 + 1))[:n], "big")
    return (int.from_bytes(payload, "big") ^ k).to_bytes(n, "big")


async def read_frame(reader):
    """(opcode, fin, masked, payload) of the client's next frame, or None at the end."""
    try:
        head = await reader.readexactly(2)
        fin = bool(head[0] & 0x80)
        opcode = head[0] & 0x0F
        masked = bool(head[1] & 0x80)
        n = head[1] & 0x7F
        if n == 126:
            n = struct.unpack("!H", await reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", await reader.readexactly(8))[0]
        key = await reader.readexactly(4) if masked else b""
        payload = await reader.readexactly(n) if n else b""
    except (asyncio.IncompleteReadError, ConnectionError, OSError, ssl.SSLError):
        return None
    if masked:
        payload = unmask(payload, key)
    return opcode, fin, masked, payload


FILLED_FIELDS = ("request_id", "event_id", "ack_id")

# How long a wait for the client goes before it counts as a hang: far above
# what the client takes on a loaded 2-core machine under Wine.
HANG_LIMIT_MS = 120000


def fill_fields(value, message):
    """`value` with "{request_id}" (and the other FILLED_FIELDS) in its texts
    replaced by that field of `message`, where it is text."""
    if isinstance(value, str):
        for name in FILLED_FIELDS:
            field = message.get(name)
            if isinstance(field, str):
                value = value.replace("{" + name + "}", field)
        return value
    if isinstance(value, list):
        return [fill_fields(v, message) for v in value]
    if isinstance(value, dict):
        return {k: fill_fields(v, message) for k, v in value.items()}
    return value


def payload_of(step, default=""):
    if "hex" in step:
        return bytes.fromhex(step["hex"])
    data = step.get("data", default)
    return data.encode("utf-8") if isinstance(data, str) else bytes(data)


def describe(opcode, payload):
    event = {"opcode": NAMES.get(opcode, str(opcode))}
    if opcode in (1, 9, 10):
        try:
            event["data"] = payload.decode("utf-8")
        except UnicodeDecodeError:
            event["hex"] = payload.hex()
    elif opcode == 8:
        if len(payload) >= 2:
            event["code"] = struct.unpack("!H", payload[:2])[0]
            event["reason"] = payload[2:].decode("utf-8", "replace")
    else:
        event["hex"] = payload.hex()
    return event


class Connection:
    def __init__(self, reader, writer, recorder, conn_id):
        self.reader = reader
        self.writer = writer
        self.recorder = recorder
        self.conn = conn_id
        self.frames = asyncio.Queue()
        self.gone = asyncio.Event()
        self.last_activity = time.monotonic()
        # A frame goes out whole: a pong must not land between the pieces
        # of a frame that a step writes slowly.
        self.frame_lock = asyncio.Lock()

    def log(self, event, t_ns=None, **fields):
        fields = dict(fields)
        if event in ("request", "frame", "sent", "disconnected", "idle_cut"):
            fields["t_ns"] = t_ns if t_ns is not None else time.monotonic_ns()
        fields["event"] = event
        fields["conn"] = self.conn
        self.recorder.record(fields)

    async def write(self, data):
        if self.gone.is_set() and self.writer.is_closing():
            return False
        try:
            self.writer.write(data)
            await self.writer.drain()
            return True
        except (ConnectionError, OSError, RuntimeError):
            return False

    async def send(self, opcode, payload, **kw):
        async with self.frame_lock:
            ok = await self.write(encode_frame(opcode, payload, **kw))
        if ok:
            self.last_activity = time.monotonic()
            self.log("sent", **describe(opcode, payload))
        return ok

    async def idle_watch(self, limit_ms):
        while not self.gone.is_set():
            left = self.last_activity + limit_ms / 1000.0 - time.monotonic()
            if left <= 0:
                self.log("idle_cut")
                self.close_socket()
                return
            await asyncio.sleep(min(left, 0.05))

    async def read_loop(self, script):
        replies = script.get("replies", {})
        replies_each = script.get("replies_each", {})
        seen = {}
        partial = None  # a message the client sent in fragments
        while True:
            frame = await read_frame(self.reader)
            read_at = time.monotonic_ns()
            if frame is None:
                self.log("disconnected")
                self.gone.set()
                await self.frames.put(None)
                return
            opcode, fin, masked, payload = frame
            self.last_activity = time.monotonic()
            if opcode == 0 and partial is not None:
                partial = (partial[0], partial[1] + payload)
                if not fin:
                    continue
                opcode, payload = partial
                partial = None
            elif opcode in (1, 2) and not fin:
                partial = (opcode, payload)
                continue
            event = describe(opcode, payload)
            if not masked:
                event["unmasked"] = True
            self.log("frame", t_ns=read_at, **event)
            await self.frames.put((opcode, payload))
            if opcode == 9 and script.get("pongs", True):
                await self.send(10, payload)
            if opcode == 1:
                if script.get("echo"):
                    await self.send(1, payload)
                try:
                    message = json.loads(payload.decode("utf-8"))
                except (UnicodeDecodeError, ValueError):
                    message = None
                if isinstance(message, dict) and isinstance(message.get("type"), str):
                    kind = message["type"]
                    answers = list(replies.get(kind, []))
                    if replies_each.get(kind):
                        n = seen.get(kind, 0)
                        seen[kind] = n + 1
                        answers += replies_each[kind][min(n, len(replies_each[kind]) - 1)]
                    for reply in answers:
                        reply = fill_fields(reply, message)
                        await self.send(1, json.dumps(reply, separators=(",", ":")).encode("utf-8"))

    async def expect(self, step):
        kind = OPCODES[step.get("kind", "text")]
        loop = asyncio.get_running_loop()
        deadline = loop.time() + step.get("timeout_ms", HANG_LIMIT_MS) / 1000.0
        while True:
            try:
                item = await asyncio.wait_for(self.frames.get(), max(deadline - loop.time(), 0.001))
            except asyncio.TimeoutError:
                item = "timeout"
            if item is None or item == "timeout":
                self.log("expect_failed", step=step, why="disconnected" if item is None else "timed out")
                return False
            opcode, payload = item
            if opcode != kind:
                continue
            text = payload.decode("utf-8", "replace")
            if "data" in step and text != step["data"]:
                continue
            if "contains" in step and step["contains"] not in text:
                continue
            if "contains_any" in step and not any(part in text for part in step["contains_any"]):
                continue
            return True

    def close_socket(self, reset=False):
        sock = self.writer.get_extra_info("socket")
        try:
            if reset:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                sock.shutdown(socket.SHUT_RDWR)
        except (OSError, AttributeError):
            pass
        self.writer.transport.abort()

    async def run_step(self, step):
        op = step["op"]
        if op in ("text", "binary", "ping", "pong"):
            return await self.send(OPCODES[op], payload_of(step))
        if op == "json":
            return await self.send(1, json.dumps(step["message"], separators=(",", ":")).encode("utf-8"))
        if op == "close":
            reason = step.get("reason", "").encode("utf-8")
            payload = struct.pack("!H", step["code"]) + reason if "code" in step else b""
            return await self.send(8, payload)
        if op == "frame":
            opcode = step.get("opcode", 1)
            opcode = OPCODES[opcode] if isinstance(opcode, str) else opcode
            data = encode_frame(opcode, payload_of(step), fin=step.get("fin", True),
                                rsv=step.get("rsv", 0), masked=step.get("masked", False))
            cuts = [0] + [c for c in step.get("pieces", []) if 0 < c < len(data)] + [len(data)]
            async with self.frame_lock:
                for i in range(len(cuts) - 1):
                    if i > 0:
                        await asyncio.sleep(step.get("delay_ms", 0) / 1000.0)
                    if not await self.write(data[cuts[i]:cuts[i + 1]]):
                        return False
            self.log("sent", fin=step.get("fin", True), **describe(opcode, payload_of(step)))
            return True
        if op == "raw":
            ok = await self.write(payload_of(step))
            if ok:
                self.log("sent", opcode="raw", bytes=len(payload_of(step)))
            return ok
        if op == "burst":
            template = step.get("data", "{i}")
            count = step.get("count", 1)
            data = b"".join(encode_frame(1, template.replace("{i}", str(i)).encode("utf-8"))
                            for i in range(count))
            ok = await self.write(data)
            if ok:
                self.log("sent", opcode="burst", count=count)
            return ok
        if op == "sleep":
            await asyncio.sleep(step.get("ms", 0) / 1000.0)
            return True
        if op == "expect":
            return await self.expect(step)
        if op == "await_file":
            deadline = asyncio.get_running_loop().time() + step.get("timeout_ms", HANG_LIMIT_MS) / 1000.0
            while not os.path.exists(step["path"]):
                if asyncio.get_running_loop().time() > deadline:
                    self.log("expect_failed", step=step, why="timed out")
                    return False
                await asyncio.sleep(0.05)
            return True
        if op == "touch":
            open(step["path"], "a").close()
            return True
        if op in ("drop", "reset"):
            self.close_socket(reset=op == "reset")
            return False
        raise ValueError("unknown step op: %r" % op)


async def http_reply(writer, status, headers):
    lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
    lines += ["%s: %s" % kv for kv in headers]
    writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    await writer.drain()


async def handle(reader, writer, request, script, recorder=None, port=None):
    """Answers one upgrade request as the connection script says; returns when the connection is over."""
    recorder = recorder or Recorder()
    conn = Connection(reader, writer, recorder, recorder.next_conn())
    conn.log("request", **request_json(request))
    if "refuse" in script:
        await http_reply(writer, script["refuse"], [("Content-Length", "0"), ("Connection", "close")])
        return
    if "redirect" in script:
        location = script["redirect"]["location"]
        if port is not None:
            location = location.replace("{port}", str(port))
        await http_reply(writer, script["redirect"].get("status", 302),
                         [("Location", location), ("Content-Length", "0"), ("Connection", "close")])
        return
    key = header_of(request, "Sec-WebSocket-Key")
    if not key or (header_of(request, "Upgrade") or "").lower() != "websocket":
        await http_reply(writer, 400, [("Content-Length", "0"), ("Connection", "close")])
        return
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode("ascii")).digest()).decode("ascii")
    await http_reply(writer, 101, [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                                   ("Sec-WebSocket-Accept", accept)])
    reader_task = asyncio.ensure_future(conn.read_loop(script))
    if "idle_limit_ms" in script:
        asyncio.ensure_future(conn.idle_watch(script["idle_limit_ms"]))
    for step in script.get("steps", []):
        if not await conn.run_step(step):
            break
    then = script.get("then", "hold")
    if then == "close" and not conn.gone.is_set():
        await conn.send(8, struct.pack("!H", 1000))
        try:
            await asyncio.wait_for(conn.gone.wait(), HANG_LIMIT_MS / 1000.0)
        except asyncio.TimeoutError:
            pass
    elif then == "drop":
        conn.close_socket()
    else:
        await conn.gone.wait()
    if not reader_task.done():
        conn.writer.transport.abort()
    try:
        await asyncio.wait_for(reader_task, 5)
    except (asyncio.TimeoutError, asyncio.CancelledError):
        pass


def pick_script(whole, request, conn_index):
    """The connection script for this request out of a whole script."""
    if "paths" in whole:
        return whole["paths"].get(request.path, whole.get("default", {}))
    if "connections" in whole:
        conns = whole["connections"]
        return conns[min(conn_index, len(conns) - 1)] if conns else {}
    return whole


async def main():
    parser = argparse.ArgumentParser(description="Scripted WebSocket endpoint")
    parser.add_argument("--script", required=True, help="a script file, or the JSON text itself")
    parser.add_argument("--log")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port-file")
    args = parser.parse_args()
    if args.script.lstrip().startswith("{"):
        whole = json.loads(args.script)
    else:
        with open(args.script, encoding="utf-8") as f:
            whole = json.load(f)
    recorder = Recorder(args.log)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    counter = [0]
    port = [0]

    async def serve(reader, writer):
        try:
            request = await read_request(reader)
            if request is None:
                return
            index = counter[0]
            counter[0] += 1
            await handle(reader, writer, request, pick_script(whole, request, index), recorder, port[0])
        except (ConnectionError, OSError, ssl.SSLError) as e:
            recorder.record({"event": "error", "error": str(e)})
        finally:
            writer.transport.abort()

    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda loop, ctx: None)
    listener = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=context)
    port[0] = listener.sockets[0].getsockname()[1]
    print("PORT %d" % port[0], flush=True)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port[0]))
        os.replace(args.port_file + ".tmp", args.port_file)
    async with listener:
        await listener.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
