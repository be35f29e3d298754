"""A paginated JSON API for the connector's pagination tests.

Usage: paged_api.py PORT   (listens on 127.0.0.1:PORT)

GET /items?offset=O&limit=L&total=N[&nullname=I][&texttotal=1]
    {"total": N, "items": [{"id": i, "name": "item i"}, ...]} for the ids
    O .. min(O+L, N)-1 (L defaults to 10, N to 120); the item with id I
    has a null name; with texttotal the total is the text " N ".
GET /linked?page=P&pages=K
    Two items per page; a Link header names the previous page and, while
    P < K, the next one as query-only relative references.
GET /numbered?page=P&per_page=L&total=N
    {"items": [...]} for page P (from 1) of L items (default 10) out of N
    (default 120), with the headers X-Total-Count: N and
    X-RateLimit-Remaining: requests left of 100 in this server's life.
GET /cross      a next link to the same port on "localhost" (another host).
GET /loop       a next link to itself, forever.
GET /stats      {"<path>": number of requests, ...}; GET /reset clears it.
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

COUNTS = {}
LOCK = threading.Lock()


def arg(query, name, default):
    values = query.get(name)
    return values[0] if values else default


def items(ids, null_name=None):
    return [{"id": i, "name": None if i == null_name else "item %d" % i} for i in ids]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def answer(self, body, links=(), headers=()):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        for link in links:
            self.send_header("Link", link)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        path = url.path
        if path == "/stats":
            with LOCK:
                return self.answer(dict(COUNTS))
        if path == "/reset":
            with LOCK:
                COUNTS.clear()
            return self.answer({})
        with LOCK:
            COUNTS[path] = COUNTS.get(path, 0) + 1
        if path == "/items":
            offset = int(arg(query, "offset", "0"))
            limit = int(arg(query, "limit", "10"))
            total = int(arg(query, "total", "120"))
            null_name = arg(query, "nullname", None)
            null_name = int(null_name) if null_name is not None else None
            ids = range(max(offset, 0), max(min(offset + limit, total), 0))
            shown = " %d " % total if arg(query, "texttotal", "") else total
            return self.answer({"total": shown, "items": items(ids, null_name)})
        if path == "/linked":
            page = int(arg(query, "page", "1"))
            pages = int(arg(query, "pages", "3"))
            links = ['<?page=%d&pages=%d>; rel="prev"' % (page - 1, pages)]
            if page < pages:
                links.append('<?page=%d&pages=%d>; rel="next"' % (page + 1, pages))
            return self.answer({"items": items(range(2 * page - 2, 2 * page))}, [", ".join(links)])
        if path == "/numbered":
            page = int(arg(query, "page", "1"))
            per_page = int(arg(query, "per_page", "10"))
            total = int(arg(query, "total", "120"))
            first = (page - 1) * per_page
            ids = range(max(first, 0), max(min(first + per_page, total), 0))
            with LOCK:
                left = 100 - sum(COUNTS.values())
            return self.answer({"items": items(ids)}, (),
                               [("X-Total-Count", str(total)), ("X-RateLimit-Remaining", str(left))])
        if path == "/cross":
            port = self.server.server_address[1]
            return self.answer({"items": items([0])}, ['<http://localhost:%d/linked?page=2>; rel="next"' % port])
        if path == "/loop":
            return self.answer({"items": items([0])}, ['</loop>; rel="next"'])
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
