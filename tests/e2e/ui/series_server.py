"""A small time-series API for the playground test: GET /series?from=MS&to=MS
answers {"points": [{"time": ms, "cpu": x, "mem": y}, ...]}, twelve points
spread over the range; GET /hosts lists hosts; GET /fail answers 500."""
import json
import math
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, code, obj):
        body = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlparse(self.path)
        if url.path == "/series":
            q = parse_qs(url.query)
            start = int(q.get("from", ["1700000000000"])[0])
            end = int(q.get("to", [str(start + 3600000)])[0])
            step = max(1, (end - start) // 11)
            points = [{"time": start + i * step, "cpu": round(50 + 30 * math.sin(i / 2), 2),
                       "mem": round(40 + 2 * i, 2)} for i in range(12)]
            self.answer(200, {"points": points})
        elif url.path == "/hosts":
            self.answer(200, [{"value": "a", "label": "Host A"}, {"value": "b", "label": "Host B"}])
        elif url.path == "/fail":
            self.answer(500, {"error": "the series store is down"})
        else:
            self.answer(404, {"error": "not found"})


if __name__ == "__main__":
    ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
