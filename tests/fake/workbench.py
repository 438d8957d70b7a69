#!/usr/bin/env python3
"""A scripted fake of the workbench server for the connector's tests.

Python 3 standard library only. It listens on 127.0.0.1 (or --host; port 0
unless --port is given), plain HTTP or, with --tls-cert/--tls-key, HTTPS, and writes
its port to --port-file once it is ready.

Every request is appended to --record as one JSON line before it is answered:
  {"seq", "scheme", "method", "target", "path", "query", "headers" (lower-case
   names; repeated headers joined by ", "), "header_list" ([name, value] as
   sent), "body" (text, ill-formed UTF-8 replaced), "proxied" (true for an
   absolute-form target, i.e. the fake was used as a proxy)}

The script (--script, a JSON file) is read again whenever its text changes;
a change restarts the per-route counters. Its shape:
  {"routes": {"POST /api/coding/workspaces": RESPONSE or [RESPONSE, ...]}}
A route key is "METHOD /path"; a "*" path segment matches any one segment.
With a list, the n-th request to the route gets the n-th entry and the last
entry repeats. RESPONSE keys (all optional):
  status     HTTP status (200; 302 when "redirect" is given)
  body       response text, or
  body_base64  response bytes in Base64, or
  json       a JSON value sent as application/json
  headers    extra response headers {name: value}
  delay_ms   wait this long before answering
  redirect   Location value; "{base}" is this server's URL, "{alias}" the
             same server under the host name "localhost", "{port}" its port
  drop       close the connection without answering
  truncate   send only this many bytes of the body (Content-Length keeps the
             full size), then close
  endless    a chunked body that never ends: 64 KiB chunks of "x" as fast as
             the client takes them, until it goes away
Routes not in the script get the defaults below (REST endpoints answer 200;
anything else 404).

CONNECT requests (a client using this fake as https proxy) are tunnelled to
127.0.0.1/localhost targets only.

Extensions: every module "ext_*.py" next to this file is imported and its
register(server) called. server.add_upgrade_handler(path, handler) routes an
HTTP Upgrade request for that path to `async handler(server, reader, writer,
request)`, which then owns the connection (the request is recorded first);
server.add_http_handler(prefix, handler) routes every other request whose path
starts with prefix to `async handler(server, writer, request)`, which answers
it and returns whether the connection stays open (None: not handled, the
script's routes answer); server.load_script() returns the current script.
"""

import argparse
import asyncio
import base64
import glob
import importlib.util
import json
import os
import ssl
import sys
import time
import urllib.parse

DEFAULT_ROUTES = {
    "POST /api/coding/connector/pairing-code/exchange": {"status": 200, "json": {"token": "fake-device-token"}},
    "POST /api/coding/connector/devices": {"status": 200, "json": {"ok": True}},
    "POST /api/coding/workspaces": {"status": 200, "json": {"ok": True}},
    "POST /api/coding/tasks/*/events": {"status": 200, "json": {"ok": True}},
}

REASONS = {
    100: "Continue", 200: "OK", 201: "Created", 202: "Accepted", 204: "No Content",
    301: "Moved Permanently", 302: "Found", 303: "See Other", 307: "Temporary Redirect",
    308: "Permanent Redirect", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
    404: "Not Found", 409: "Conflict", 422: "Unprocessable Entity", 429: "Too Many Requests",
    500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable",
}


class Request:
    def __init__(self, method, target, version, header_list, body, scheme):
        self.method = method
        self.target = target
        self.version = version
        self.header_list = header_list
        self.body = body
        self.scheme = scheme
        self.headers = {}
        for name, value in header_list:
            key = name.lower()
            self.headers[key] = self.headers[key] + ", " + value if key in self.headers else value
        self.proxied = "://" in target and not target.startswith("/")
        parsed = urllib.parse.urlsplit(target)
        if method == "CONNECT":
            self.path, self.query = target, ""
        elif self.proxied:
            self.path, self.query = parsed.path or "/", parsed.query
        else:
            path, _, query = target.partition("?")
            self.path, self.query = path, query

    def to_record(self, seq):
        return {
            "seq": seq,
            "scheme": self.scheme,
            "method": self.method,
            "target": self.target,
            "path": self.path,
            "query": self.query,
            "headers": self.headers,
            "header_list": [[n, v] for n, v in self.header_list],
            "body": self.body.decode("utf-8", errors="replace"),
            "proxied": self.proxied,
        }


def route_matches(pattern, method, path):
    p_method, _, p_path = pattern.partition(" ")
    if p_method != method:
        return False
    want = p_path.split("/")
    have = path.split("/")
    return len(want) == len(have) and all(w == "*" or w == h for w, h in zip(want, have))


class Server:
    def __init__(self, args):
        self.args = args
        self.scheme = "https" if args.tls_cert else "http"
        self.port = 0
        self.seq = 0
        self.counters = {}
        self.script_text = None
        self.script = {}
        self.upgrade_handlers = {}
        self.http_handlers = []

    # -- extension interface -------------------------------------------------
    def add_upgrade_handler(self, path, handler):
        self.upgrade_handlers[path] = handler

    def add_http_handler(self, prefix, handler):
        self.http_handlers.append((prefix, handler))

    def base_url(self, host=None):
        return "%s://%s:%d" % (self.scheme, host or self.args.host, self.port)

    def load_script(self):
        try:
            with open(self.args.script, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if text != self.script_text:
            self.script_text = text
            self.script = json.loads(text) if text.strip() else {}
            self.counters = {}
        return self.script

    def record(self, request):
        self.seq += 1
        line = json.dumps(request.to_record(self.seq), ensure_ascii=False) + "\n"
        with open(self.args.record, "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()

    # -- HTTP ----------------------------------------------------------------
    def pick_response(self, method, path):
        routes = self.load_script().get("routes", {})
        for table in (routes, DEFAULT_ROUTES):
            for pattern, entry in table.items():
                if route_matches(pattern, method, path):
                    if isinstance(entry, list):
                        n = self.counters.get(pattern, 0)
                        self.counters[pattern] = n + 1
                        return entry[min(n, len(entry) - 1)] if entry else {}
                    return entry
        return {"status": 404, "body": "no route for %s %s" % (method, path)}

    def expand(self, text):
        return (text.replace("{base}", self.base_url())
                .replace("{alias}", self.base_url("localhost"))
                .replace("{port}", str(self.port)))

    async def respond(self, writer, request, spec):
        if spec.get("delay_ms"):
            await asyncio.sleep(spec["delay_ms"] / 1000.0)
        if spec.get("drop"):
            return False
        headers = []
        if "json" in spec:
            body = json.dumps(spec["json"]).encode("utf-8")
            headers.append(("Content-Type", "application/json"))
        elif "body_base64" in spec:
            body = base64.b64decode(spec["body_base64"])
            headers.append(("Content-Type", "application/octet-stream"))
        else:
            body = spec.get("body", "").encode("utf-8")
            if body:
                headers.append(("Content-Type", "text/plain; charset=utf-8"))
        status = spec.get("status", 302 if "redirect" in spec else 200)
        if "redirect" in spec:
            headers.append(("Location", self.expand(spec["redirect"])))
        for name, value in spec.get("headers", {}).items():
            headers = [h for h in headers if h[0].lower() != name.lower()]
            headers.append((name, value))
        no_body = status == 204 or status == 304 or request.method == "HEAD"
        if no_body:
            body = b""
        else:
            headers.append(("Content-Length", str(len(body))))
        keep = request.headers.get("connection", "").lower() != "close" and "truncate" not in spec
        headers.append(("Connection", "keep-alive" if keep else "close"))
        head = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
        head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        if "truncate" in spec:
            body = body[: spec["truncate"]]
        if spec.get("endless"):
            await self.send_endless(writer, status)
            return False
        writer.write(head.encode("latin-1") + body)
        await writer.drain()
        return keep

    async def send_endless(self, writer, status):
        head = "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" % (
            status, REASONS.get(status, "Status"))
        writer.write(head.encode("latin-1"))
        chunk = b"x" * 65536
        frame = b"%x\r\n" % len(chunk) + chunk + b"\r\n"
        while not writer.is_closing():
            writer.write(frame)
            await writer.drain()  # raises once the client has gone

    async def tunnel(self, reader, writer, request):
        host, _, port = request.target.rpartition(":")
        if host not in ("127.0.0.1", "localhost"):
            writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            return
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", int(port))
        except OSError:
            writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            return
        writer.write(b"HTTP/1.1 200 Connection Established\r\n\r\n")
        await writer.drain()

        async def pipe(src, dst):
            try:
                while True:
                    data = await src.read(65536)
                    if not data:
                        break
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                try:
                    dst.close()
                except Exception:
                    pass

        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

    async def read_request(self, reader, writer):
        line = await reader.readline()
        if not line:
            return None
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3:
            raise ConnectionError("bad request line")
        method, target, version = parts
        header_list = []
        while True:
            h = await reader.readline()
            if not h:
                raise ConnectionError("eof in headers")
            h = h.decode("latin-1").rstrip("\r\n")
            if not h:
                break
            name, _, value = h.partition(":")
            header_list.append((name.strip(), value.strip()))
        lower = {n.lower(): v for n, v in header_list}
        if lower.get("expect", "").lower() == "100-continue":
            writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            await writer.drain()
        body = b""
        if "chunked" in lower.get("transfer-encoding", "").lower():
            while True:
                size_line = await reader.readline()
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while (await reader.readline()).strip():
                        pass
                    break
                body += await reader.readexactly(size)
                await reader.readline()
        elif "content-length" in lower:
            body = await reader.readexactly(int(lower["content-length"]))
        return Request(method, target, version, header_list, body, self.scheme)

    async def handle(self, reader, writer):
        try:
            while True:
                request = await self.read_request(reader, writer)
                if request is None:
                    break
                self.record(request)
                if request.method == "CONNECT":
                    await self.tunnel(reader, writer, request)
                    return
                if "upgrade" in request.headers and request.path in self.upgrade_handlers:
                    await self.upgrade_handlers[request.path](self, reader, writer, request)
                    return
                keep = None
                for prefix, handler in self.http_handlers:
                    if request.path.startswith(prefix):
                        keep = await handler(self, writer, request)
                        if keep is not None:
                            break
                if keep is None:
                    spec = self.pick_response(request.method, request.path)
                    keep = await self.respond(writer, request, spec)
                if not keep:
                    break
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError, OSError, ValueError):
            pass
        finally:
            try:
                writer.close()
            except Exception:
                pass


def load_extensions(server):
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "ext_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.register(server)


async def watch_parent(parent, deadline):
    # Never outlive the test that started us.
    while os.getppid() == parent and time.monotonic() < deadline:
        await asyncio.sleep(0.5)
    os._exit(0)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--max-seconds", type=float, default=900)
    args = parser.parse_args()

    server = Server(args)
    load_extensions(server)
    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
    loop = asyncio.get_running_loop()
    # A client that rejects our certificate is an expected event, not noise.
    loop.set_exception_handler(lambda loop, ctx: None)
    listener = await asyncio.start_server(server.handle, args.host, args.port, ssl=context)
    server.port = listener.sockets[0].getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.port))
    os.replace(tmp, args.port_file)
    asyncio.ensure_future(watch_parent(os.getppid(), time.monotonic() + args.max_seconds))
    async with listener:
        await listener.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
