#!/usr/bin/env python3
"""Scripted WebSocket endpoint for the tests (Python 3 standard library only).

`handle(rfile, wfile, request, script, recorder, sock)` answers one upgrade
request on a connection that is already accepted (and TLS-wrapped when the
server speaks TLS); an HTTP server hands its request handler's rfile, wfile,
parsed request and socket to it. Run as a program it is its own small
listener:

    python3 ws_endpoint.py --script SCRIPT.json [--log LOG.jsonl]
                           [--cert CERT.pem --key KEY.pem]

It prints "PORT <n>" on standard output once it listens on 127.0.0.1.

A connection script is a JSON object:
    "refuse": 403                          answer with that status, no upgrade
    "redirect": {"status": 302, "location": "/next"}
    "steps": [...]                         run after the upgrade, in order
    "then": "hold" | "close" | "drop"      after the steps (default "hold":
                                           keep reading until the client goes)
    "replies": {"journal.sync": [{...}]}   each text frame whose JSON "type" is
                                           a key is answered with these messages
    "echo": true                           echo every text frame back

Steps ("op" and its fields):
    text {data} | binary {data or hex} | ping {data} | pong {data}
    close {code, reason}
    frame {opcode, fin, data or hex, rsv, masked, pieces: [offsets], delay_ms}
        one raw frame, optionally written in pieces split at the byte offsets
    raw {hex or data}                     bytes as they are (garbage)
    burst {count, data}                   text frames; "{i}" in data is the index
    sleep {ms}
    expect {kind, data, contains, timeout_ms}
        wait for the client's next matching frame (kind text, binary, ping,
        pong, close); frames before it are kept in the log only
    drop                                   close the TCP connection (FIN)
    reset                                  close it with a reset (RST)

A whole script file is one connection script, or
    {"paths": {"/a": {...}}, "default": {...}}  chosen by the request's path
    {"connections": [{...}, {...}]}             by the connection's number
                                                (the last one repeats)
"{port}" in a redirect location is replaced by the listener's port.

Everything is logged as JSON lines: {"event": "request" | "frame" |
"disconnected" | "sent" | "expect_failed", "conn": n, ...}.
"""

import argparse
import base64
import hashlib
import json
import queue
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
    """An HTTP request line and headers (names kept as sent, looked up case-blind)."""

    def __init__(self, method, target, headers):
        self.method = method
        self.target = target
        self.path = target.split("?", 1)[0]
        self.query = target.split("?", 1)[1] if "?" in target else ""
        self.headers = list(headers)

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def to_json(self):
        return {"method": self.method, "target": self.target, "path": self.path,
                "headers": {k: v for k, v in self.headers}}


def read_request(rfile):
    line = rfile.readline(65537)
    if not line:
        return None
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) != 3:
        return None
    headers = []
    while True:
        h = rfile.readline(65537)
        if not h or h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers.append((name.strip(), value.strip()))
    return Request(parts[0], parts[1], headers)


class Recorder:
    """Thread-safe event log, optionally mirrored to a JSON-lines file."""

    def __init__(self, path=None):
        self.path = path
        self.events = []
        self.lock = threading.Lock()
        self.counter = 0
        if path:
            open(path, "w").close()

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


def read_exact(rfile, n):
    data = b""
    while len(data) < n:
        chunk = rfile.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(rfile):
    """(opcode, fin, masked, payload) of the client's next frame, or None at the end."""
    head = read_exact(rfile, 2)
    if head is None:
        return None
    fin = bool(head[0] & 0x80)
    opcode = head[0] & 0x0F
    masked = bool(head[1] & 0x80)
    n = head[1] & 0x7F
    if n == 126:
        ext = read_exact(rfile, 2)
        if ext is None:
            return None
        n = struct.unpack("!H", ext)[0]
    elif n == 127:
        ext = read_exact(rfile, 8)
        if ext is None:
            return None
        n = struct.unpack("!Q", ext)[0]
    key = read_exact(rfile, 4) if masked else b""
    if key is None:
        return None
    payload = read_exact(rfile, n) if n else b""
    if payload is None:
        return None
    if masked:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return opcode, fin, masked, payload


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
    def __init__(self, rfile, wfile, recorder, conn_id, sock):
        self.rfile = rfile
        self.wfile = wfile
        self.recorder = recorder
        self.conn = conn_id
        self.sock = sock
        self.frames = queue.Queue()
        self.write_lock = threading.Lock()
        self.gone = threading.Event()

    def log(self, event, **fields):
        fields = dict(fields)
        fields["event"] = event
        fields["conn"] = self.conn
        self.recorder.record(fields)

    def write(self, data):
        with self.write_lock:
            try:
                self.wfile.write(data)
                if hasattr(self.wfile, "flush"):
                    self.wfile.flush()
                return True
            except (OSError, ValueError):
                return False

    def send(self, opcode, payload, **kw):
        ok = self.write(encode_frame(opcode, payload, **kw))
        if ok:
            self.log("sent", **describe(opcode, payload))
        return ok

    def reader(self, script):
        replies = script.get("replies", {})
        # Messages fragmented by the client are joined here.
        partial = None
        while True:
            try:
                frame = read_frame(self.rfile)
            except (OSError, ValueError):
                frame = None
            if frame is None:
                self.log("disconnected")
                self.gone.set()
                self.frames.put(None)
                return
            opcode, fin, masked, payload = frame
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
            self.log("frame", **event)
            self.frames.put((opcode, payload))
            if opcode == 1:
                if script.get("echo"):
                    self.send(1, payload)
                try:
                    message = json.loads(payload.decode("utf-8"))
                except (UnicodeDecodeError, ValueError):
                    message = None
                if isinstance(message, dict) and isinstance(message.get("type"), str):
                    for reply in replies.get(message["type"], []):
                        self.send(1, json.dumps(reply, separators=(",", ":")).encode("utf-8"))

    def expect(self, step):
        kind = OPCODES[step.get("kind", "text")]
        deadline = time.monotonic() + step.get("timeout_ms", 10000) / 1000.0
        while True:
            left = deadline - time.monotonic()
            try:
                item = self.frames.get(timeout=max(left, 0.001))
            except queue.Empty:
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
            return True

    def close_socket(self, reset=False):
        if self.sock is None:
            return
        try:
            if reset:
                # Linger 0 turns the close into a reset; shutting down the
                # reading side first wakes our own reader without a FIN.
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.sock.shutdown(socket.SHUT_RD)
                self.gone.wait(5)
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        # The socket closes only once the file objects made from it are closed too.
        for f in (self.rfile, self.wfile, self.sock):
            try:
                f.close()
            except (OSError, ValueError):
                pass

    def run_step(self, step):
        op = step["op"]
        if op in ("text", "binary", "ping", "pong"):
            return self.send(OPCODES[op], payload_of(step))
        if op == "close":
            reason = step.get("reason", "").encode("utf-8")
            payload = struct.pack("!H", step["code"]) + reason if "code" in step else b""
            return self.send(8, payload)
        if op == "frame":
            opcode = step.get("opcode", 1)
            opcode = OPCODES[opcode] if isinstance(opcode, str) else opcode
            data = encode_frame(opcode, payload_of(step), fin=step.get("fin", True),
                                rsv=step.get("rsv", 0), masked=step.get("masked", False))
            cuts = [0] + [c for c in step.get("pieces", []) if 0 < c < len(data)] + [len(data)]
            for i in range(len(cuts) - 1):
                if i > 0:
                    time.sleep(step.get("delay_ms", 0) / 1000.0)
                if not self.write(data[cuts[i]:cuts[i + 1]]):
                    return False
            self.log("sent", **describe(opcode, payload_of(step)), fin=step.get("fin", True))
            return True
        if op == "raw":
            return self.write(payload_of(step))
        if op == "burst":
            template = step.get("data", "{i}")
            for i in range(step.get("count", 1)):
                if not self.write(encode_frame(1, template.replace("{i}", str(i)).encode("utf-8"))):
                    return False
            self.log("sent", opcode="burst", count=step.get("count", 1))
            return True
        if op == "sleep":
            time.sleep(step.get("ms", 0) / 1000.0)
            return True
        if op == "expect":
            return self.expect(step)
        if op in ("drop", "reset"):
            self.close_socket(reset=op == "reset")
            return False
        raise ValueError("unknown step op: %r" % op)


def http_reply(wfile, status, headers):
    lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
    lines += ["%s: %s" % kv for kv in headers]
    wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    if hasattr(wfile, "flush"):
        wfile.flush()


def handle(rfile, wfile, request, script, recorder=None, sock=None, port=None):
    """Answers one upgrade request as the connection script says; returns when the connection is over."""
    recorder = recorder or Recorder()
    conn = Connection(rfile, wfile, recorder, recorder.next_conn(), sock)
    conn.log("request", **request.to_json())
    if "refuse" in script:
        http_reply(wfile, script["refuse"], [("Content-Length", "0"), ("Connection", "close")])
        return
    if "redirect" in script:
        location = script["redirect"]["location"]
        if port is not None:
            location = location.replace("{port}", str(port))
        http_reply(wfile, script["redirect"].get("status", 302),
                   [("Location", location), ("Content-Length", "0"), ("Connection", "close")])
        return
    key = request.header("Sec-WebSocket-Key")
    if not key or (request.header("Upgrade") or "").lower() != "websocket":
        http_reply(wfile, 400, [("Content-Length", "0"), ("Connection", "close")])
        return
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode("ascii")).digest()).decode("ascii")
    http_reply(wfile, 101, [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                            ("Sec-WebSocket-Accept", accept)])
    reader = threading.Thread(target=conn.reader, args=(script,), daemon=True)
    reader.start()
    for step in script.get("steps", []):
        if not conn.run_step(step):
            break
    then = script.get("then", "hold")
    if then == "close" and not conn.gone.is_set():
        conn.send(8, struct.pack("!H", 1000))
        conn.gone.wait(5)
    elif then == "drop":
        conn.close_socket()
    else:
        conn.gone.wait()
    reader.join(5)


def pick_script(whole, request, conn_index):
    if "paths" in whole:
        return whole["paths"].get(request.path, whole.get("default", {}))
    if "connections" in whole:
        conns = whole["connections"]
        return conns[min(conn_index, len(conns) - 1)] if conns else {}
    return whole


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--script", required=True, help="a script file, or the JSON text itself")
    parser.add_argument("--log")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    if args.script.lstrip().startswith("{"):
        whole = json.loads(args.script)
    else:
        with open(args.script, encoding="utf-8") as f:
            whole = json.load(f)
    recorder = Recorder(args.log)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    print("PORT %d" % port, flush=True)
    counter = [0]
    counter_lock = threading.Lock()

    def serve(sock):
        try:
            if context is not None:
                sock = context.wrap_socket(sock, server_side=True)
            rfile = sock.makefile("rb")
            wfile = sock.makefile("wb", buffering=0)
            request = read_request(rfile)
            if request is None:
                return
            with counter_lock:
                index = counter[0]
                counter[0] += 1
            handle(rfile, wfile, request, pick_script(whole, request, index), recorder, sock, port)
        except (OSError, ssl.SSLError) as e:
            recorder.record({"event": "error", "error": str(e)})
        finally:
            try:
                sock.close()
            except OSError:
                pass

    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(sock,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
