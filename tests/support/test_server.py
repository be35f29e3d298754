#!/usr/bin/env python3
"""A small HTTP server for connector tests, on 127.0.0.1.

POST /token      OAuth2 client credentials: checks the grant type, the client
                 credentials (basic authentication, or form fields) and the
                 scopes; answers tokens "token-1", "token-2", ...
GET  /stats      {"token_requests": n, "basic_rejected": n, "live_polls": n, ...}
GET  /huge       an endless body (until the client hangs up)
GET  /trickle    a body of one byte a second
GET  /silent     headers, then nothing for 30 s
GET  /json-error 404 with {"error": {"message": "  the thing is missing  "}}
GET  /json-error-405  the same body with status 405
GET  /code/N     status N with a JSON body
GET  /echo       200 with {"headers": {...}} of the request
GET  /rows/N/... {"headers": [N rows of id, name, value, ok]} (a large answer)
GET  /hold/...   no answer until the client hangs up (at most 60 s); /stats
                 counts "held" (waiting now) and "hung_up" (clients that left)
GET  /ok/get     as /echo (a healthy service under a base path)
GET  /endless/get an endless JSON body
GET  /big/get    a 2 GiB JSON body with its Content-Length
GET  /bomb/get   a gzip-encoded body that unpacks to 16 GiB from a few MiB
GET  /longheader/get  a header line of 1 GiB (sent until the client hangs up)
GET  /manyheaders/get 100,000 short headers (2.7 MB), then a small body
GET  /zeros/get  a gzip-encoded [0,0,...] of 100 MiB from under 1 MiB: well
                 inside the response cap, but 50 million values
GET  /zeros/N/get the same of N MiB
GET  /series?from=MS&to=MS  {"points": [{"time": ms, "cpu": x, "mem": y}, ...]},
                 twelve points spread over the range (a time series); with
                 region=R, 400 unless R is "eu" or "us"
GET  /series/split?from=MS&to=MS  {"points": [[host a's points], [host b's]]},
                 each point {"time": ms, "cpu": x, "host": h} (one frame a host)
GET  /series/text?from=MS&to=MS  the points of /series with "time" as text
                 with a zone offset ("2027-01-04T10:00:00.000+01:00")
GET  /series/live {"points": [{"time": ms, "cpu": x}, ...]}, one point a
                 second since the server started (the last 300): a series
                 that grows as time passes (counted in /stats "live_polls")
GET  /hosts      [{"value": ..., "label": ...}] (an option list); with
                 region=R, only the hosts in R
GET  /fail       500 with {"error": "the series store is down"}
"""
import argparse
import base64
import datetime
import json
import math
import select
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
state = {"token_requests": 0, "basic_rejected": 0, "issued": 0, "held": 0, "hung_up": 0, "live_polls": 0}
opts = None
started = math.floor(time.time())
rows_bodies = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, code, obj):
        body = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_stream(self, size, encoding, digit=b"1"):
        """A JSON array of one digit: endless when size is None; gzip-encoded
        on the wire when encoding is "gzip" (size counts the unpacked bytes)."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        chunk = digit + b","
        chunk = chunk * (1 << 19)
        packer = zlib.compressobj(9, zlib.DEFLATED, 31) if encoding == "gzip" else None
        if packer:
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Transfer-Encoding", "chunked")
        elif size is not None:
            self.send_header("Content-Length", str(size))
        self.end_headers()

        def put(data):
            if packer:
                data = packer.compress(data)
                if data:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            else:
                self.wfile.write(data)

        sent = 0
        try:
            put(b"[")
            sent = 1
            while size is None or sent + len(chunk) < size:
                put(chunk)
                sent += len(chunk)
            if size is not None:
                rest = size - sent
                pairs = (rest - 2) // 2
                put((digit + b",") * pairs + digit + b" " * (rest - 2 - 2 * pairs) + b"]")
            if packer:
                tail = packer.flush()
                self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(tail), tail))
        except OSError:
            return

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        form = urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
        if self.path != "/token":
            return self.send_json(404, {"error": "not found"})
        with lock:
            state["token_requests"] += 1
        if form.get("grant_type") != ["client_credentials"]:
            return self.send_json(400, {"error": "unsupported_grant_type"})
        cid, secret = None, None
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            if opts.form_only:
                with lock:
                    state["basic_rejected"] += 1
                return self.send_json(401, {"error": "invalid_client"})
            user, _, pw = base64.b64decode(auth[6:]).decode().partition(":")
            cid, secret = urllib.parse.unquote_plus(user), urllib.parse.unquote_plus(pw)
        else:
            cid = (form.get("client_id") or [None])[0]
            secret = (form.get("client_secret") or [None])[0]
        if cid != opts.client_id or secret != opts.client_secret:
            return self.send_json(401, {"error": "invalid_client"})
        if opts.scopes and (form.get("scope") or [""])[0] != opts.scopes:
            return self.send_json(400, {"error": "invalid_scope"})
        with lock:
            state["issued"] += 1
            n = state["issued"]
        self.send_json(200, {"access_token": "token-%d" % n, "token_type": "bearer", "expires_in": opts.expires_in})

    def do_GET(self):
        if self.path == "/stats":
            with lock:
                return self.send_json(200, dict(state))
        if self.path.startswith("/code/"):
            return self.send_json(int(self.path[6:]), {"code": int(self.path[6:])})
        if self.path.split("?")[0] in ("/echo", "/ok/get"):
            return self.send_json(200, {"headers": {k: v for k, v in self.headers.items()}})
        if self.path.startswith("/json-error"):
            code = 405 if self.path.endswith("405") else 404
            return self.send_json(code, {"error": {"message": "  the thing is missing  "}})
        if self.path == "/endless/get":
            return self.send_stream(None, None)
        if self.path == "/big/get":
            return self.send_stream(2 << 30, None)
        if self.path == "/bomb/get":
            return self.send_stream(16 << 30, "gzip")
        if self.path == "/longheader/get":
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Long: ")
                chunk = b"a" * (1 << 20)
                for _ in range(1024):
                    self.wfile.write(chunk)
                self.wfile.write(b"\r\nContent-Length: 2\r\n\r\n{}")
            except OSError:
                pass
            self.close_connection = True
            return
        if self.path == "/manyheaders/get":
            head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            head += b"".join(b"X-Header-%06d: value-%06d\r\n" % (i, i) for i in range(100000))
            try:
                self.wfile.write(head + b"\r\n{}")
            except OSError:
                pass
            self.close_connection = True
            return
        if self.path == "/zeros/get":
            return self.send_stream(100 << 20, "gzip", b"0")
        if self.path.startswith("/zeros/") and self.path.endswith("/get"):
            return self.send_stream(int(self.path.split("/")[2]) << 20, "gzip", b"0")
        if self.path == "/huge":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            chunk = b"[" + b"1," * 32767
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        if self.path.startswith("/rows/"):
            n = int(self.path.split("/")[2])
            with lock:
                body = rows_bodies.get(n)
            if body is None:
                rows = [{"id": i, "name": "row%d" % i, "value": i * 1.5, "ok": i % 2 == 0} for i in range(n)]
                body = json.dumps({"headers": rows}).encode()
                with lock:
                    rows_bodies[n] = body  # made once: later answers start at once
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path.startswith("/hold/"):
            with lock:
                state["held"] += 1
            left = False
            try:
                # The socket turns readable when the client closes it.
                readable, _, _ = select.select([self.connection], [], [], 60)
                left = bool(readable) and self.connection.recv(1, 0) == b""
            except OSError:
                left = True
            with lock:
                state["held"] -= 1
                state["hung_up"] += 1 if left else 0
            self.close_connection = True
            return
        if self.path == "/silent":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
            return
        if self.path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "60")
            self.end_headers()
            try:
                for _ in range(60):
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                return
            return
        url = urllib.parse.urlparse(self.path)
        if url.path == "/series/live":
            with lock:
                state["live_polls"] += 1
            n = int(time.time()) - started
            return self.send_json(200, {"points": [{"time": (started + i) * 1000, "cpu": round(50 + 30 * math.sin(i / 2), 2)}
                                                   for i in range(max(0, n - 299), n + 1)]})
        if url.path.startswith("/series"):
            q = urllib.parse.parse_qs(url.query)
            region = q.get("region", [None])[0]
            if region is not None and region not in ("eu", "us"):
                return self.send_json(400, {"error": "unknown region %s" % region})
            start = int(q.get("from", ["1700000000000"])[0])
            end = int(q.get("to", [str(start + 3600000)])[0])
            step = max(1, (end - start) // 11)
            times = [start + i * step for i in range(12)]
            if url.path == "/series/split":
                return self.send_json(200, {"points": [
                    [{"time": t, "cpu": round(h + 10 * math.sin(i / 2), 2), "host": name} for i, t in enumerate(times)]
                    for h, name in ((30, "a"), (60, "b"))]})
            points = [{"time": t, "cpu": round(50 + 30 * math.sin(i / 2), 2),
                       "mem": round(40 + 2 * i, 2)} for i, t in enumerate(times)]
            if url.path == "/series/text":
                zone = datetime.timezone(datetime.timedelta(hours=1))
                for p in points:
                    stamp = datetime.datetime.fromtimestamp(p["time"] / 1000, zone)
                    p["time"] = stamp.isoformat(timespec="milliseconds")
            elif url.path != "/series":
                return self.send_json(404, {"error": "not found"})
            return self.send_json(200, {"points": points})
        if url.path == "/hosts":
            hosts = [("a", "Host A", "eu"), ("b", "Host B", "eu"), ("c", "Host C", "us")]
            region = urllib.parse.parse_qs(url.query).get("region", [None])[0]
            return self.send_json(200, [{"value": v, "label": label} for v, label, r in hosts
                                        if region is None or r == region])
        if url.path == "/fail":
            return self.send_json(500, {"error": "the series store is down"})
        self.send_json(404, {"error": "not found"})


def main():
    global opts
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--client-id", default="")
    p.add_argument("--client-secret", default="")
    p.add_argument("--scopes", default="")
    p.add_argument("--expires-in", type=int, default=3600)
    p.add_argument("--form-only", action="store_true")
    opts = p.parse_args()
    ThreadingHTTPServer.request_queue_size = 128  # many held requests at once
    srv = ThreadingHTTPServer(("127.0.0.1", opts.port), Handler)
    srv.daemon_threads = True
    srv.serve_forever()


if __name__ == "__main__":
    main()
