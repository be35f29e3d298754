"""Answers the plugin's GET /get for the pluma-host tests; the first path
segment picks the answer: /plain, /cjk, /empty, /big (a 5 MB value),
/slow (answers after 30 s)."""
import http.server
import json
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        mode = self.path.strip("/").split("/")[0]
        headers = {"city": "東京", "mood": "🎉", "plain": "ab"}
        if mode == "empty":
            headers = {}
        elif mode == "big":
            headers = {"big": "x" * 5_000_000}
        elif mode == "slow":
            time.sleep(30)
        body = json.dumps({"headers": headers}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
server.daemon_threads = True
server.serve_forever()
