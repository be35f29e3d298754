#!/usr/bin/env python3
"""A server that counts the requests it answers, on 127.0.0.1.

Any GET path (and PUT, PATCH and POST, whose body is read and ignored;
HEAD without the body) answers 200 with {"headers": {...the request's headers...},
"path": path, "pad": "..."}; leading segments shape the answer:
  /delay/MS/...         waits MS milliseconds first
  /size/BYTES/...       pads the body to about BYTES bytes
  /retry/VALUE/N/...    the first N requests of this whole path answer 429
                        with Retry-After: VALUE (URL-decoded)
GET /_count           requests answered so far, as a number
GET /_count/PATH      requests answered for /PATH
GET /_times/PATH      their arrival times (monotonic seconds), one per line
GET /_peak            the most requests it was answering at one time
"""
import argparse
import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
counts = {}
times = {}
total = [0]
inflight = [0]
peak = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave in separate writes: without this, Nagle's
    # algorithm and delayed acknowledgements hold every answer for 40 ms.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def reply(self, code, body, ctype="application/json", extra=None):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command == "HEAD":
            return
        try:
            self.wfile.write(data)
        except OSError:
            pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/_count":
            with lock:
                return self.reply(200, str(total[0]), "text/plain")
        if path.startswith("/_count/"):
            with lock:
                return self.reply(200, str(counts.get(self.path[7:], 0)), "text/plain")
        if path.startswith("/_times/"):
            with lock:
                return self.reply(200, "\n".join("%.4f" % t for t in times.get(self.path[7:], [])), "text/plain")
        if path == "/_peak":
            with lock:
                return self.reply(200, str(peak[0]), "text/plain")
        with lock:
            inflight[0] += 1
            peak[0] = max(peak[0], inflight[0])
        try:
            self.answer(path)
        finally:
            with lock:
                inflight[0] -= 1

    def answer(self, path):
        now = time.monotonic()
        with lock:
            total[0] += 1
            n = counts.get(self.path, 0) + 1
            counts[self.path] = n
            times.setdefault(self.path, []).append(now)
        parts = path.split("/")[1:]
        size, retry = 0, None
        while len(parts) >= 2:
            if parts[0] == "delay":
                time.sleep(int(parts[1]) / 1000.0)
                parts = parts[2:]
            elif parts[0] == "size":
                size = int(parts[1])
                parts = parts[2:]
            elif parts[0] == "retry" and len(parts) >= 3:
                retry = (urllib.parse.unquote(parts[1]), int(parts[2]))
                parts = parts[3:]
            else:
                break
        if retry and n <= retry[1]:
            return self.reply(429, json.dumps({"error": "slow down"}), extra={"Retry-After": retry[0]})
        body = {"headers": {k: v for k, v in self.headers.items()}, "path": self.path}
        text = json.dumps(body)
        if size > len(text):
            body["pad"] = "x" * (size - len(text) - 10)
            text = json.dumps(body)
        self.reply(200, text)

    def do_PUT(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.do_GET()

    do_PATCH = do_POST = do_PUT
    do_HEAD = do_GET


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    opts = p.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", opts.port), Handler)
    srv.daemon_threads = True
    srv.request_queue_size = 128
    srv.serve_forever()


if __name__ == "__main__":
    main()
