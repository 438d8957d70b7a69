#!/usr/bin/env python3
"""Runs Linux programs for the Windows tests, which run under Wine and cannot
start them themselves (tests/support/host_win32.cpp is the other side).

Listens on 127.0.0.1; writes its port to the file given with --port-file.
Each connection sends one JSON line {"argv": [...], "cwd": path or null,
"wait": bool}. With "wait" the program runs to its end and the answer is
{"exit": N, "stderr": "..."}. Without it the answer is {"pid": N}; the
program runs in its own process group until the connection closes (then the
group is killed), and when it ends first the runner sends {"ended": "..."}.
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import threading


def serve(conn):
    with conn:
        data = b""
        while b"\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        req = json.loads(data.split(b"\n", 1)[0])
        argv, cwd = req["argv"], req.get("cwd")
        try:
            if req.get("wait"):
                run = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
                answer = {"exit": run.returncode, "stderr": run.stderr.decode("utf-8", "replace")}
                conn.sendall((json.dumps(answer) + "\n").encode())
                return
            child = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, start_new_session=True)
        except (OSError, subprocess.SubprocessError) as e:
            conn.sendall((json.dumps({"error": str(e)}) + "\n").encode())
            return
        conn.sendall((json.dumps({"pid": child.pid}) + "\n").encode())

        def watch():
            code = child.wait()
            try:
                conn.sendall((json.dumps({"ended": "exit code: %d" % code}) + "\n").encode())
            except OSError:
                pass

        threading.Thread(target=watch, daemon=True).start()
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(tmp, args.port_file)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
