/*
 * A small HTTP/1.1 server that answers one request per connection and then closes it. Serve
 * accepts connections and gives each its own thread, which reads the raw bytes, parses them, calls
 * the handler and writes the reply. Size limits, socket timeouts and a cap on connections bound
 * what a client can tie up. Handlers run concurrently, so whatever they share must tolerate that.
 */
#include "ui_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

namespace plumahost::ui {

namespace {

// Tested while the head is still arriving, to stop unbounded growth, and again in ParseHttpRequest
// for a head that arrived complete.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
constexpr int kMaxConnections = 32;

// The lambda takes an unsigned char because tolower is undefined for negative values, which bytes
// above 127 would be where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return status < 400 ? "OK" : status < 500 ? "Client Error" : "Server Error";
  }
}

// Repeats after partial sends and interruptions. On any other error, a send timeout included, the
// rest is dropped, as nobody is left to tell. MSG_NOSIGNAL turns a closed peer into an error
// return; otherwise SIGPIPE could end the process.
void writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Content-Length is taken from the body here, so handlers need not set it.
std::string serialize(const HttpResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  out += "Content-Type: " + r.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

HttpResponse plainError(int status, const std::string& message) {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = message + "\n";
  return r;
}

// Reads until the head and the announced body are in; the socket has a
// receive timeout, so a silent client ends the read.
bool readRequest(int fd, std::string* raw, HttpResponse* refusal) {
  char buf[8192];
  // The value npos means the head is not complete yet, and it also keeps the loop running until
  // the real total is known.
  size_t want = std::string::npos;
  while (raw->size() < want) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Returns false when the client closes, fails or times out early, and the caller then closes
    // without answering. True means either a complete request or a filled refusal.
    if (n <= 0) return false;
    raw->append(buf, static_cast<size_t>(n));
    if (want == std::string::npos) {
      // Searches everything received so far, because the blank line may be split between two
      // reads.
      size_t end = raw->find("\r\n\r\n");
      if (end == std::string::npos) {
        if (raw->size() > kMaxHead) {
          *refusal = plainError(400, "request head too large");
          return true;
        }
        continue;
      }
      size_t length = 0;
      std::string head = lower(raw->substr(0, end));
      size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) {
        // The 17 is the length of the search text, line break and colon included. If this is the
        // last header, the second find gives npos and the count becomes huge, which substr limits
        // to the end of the head.
        std::string digits = trim(head.substr(at + 17, head.find("\r\n", at + 2) - at - 17));
        // At most nine digits, so stoul can neither throw nor overflow; the body limit is applied
        // afterwards.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
          *refusal = plainError(400, "bad Content-Length");
          return true;
        }
        length = std::stoul(digits);
      }
      if (length > kMaxBody) {
        *refusal = plainError(413, "request body too large");
        return true;
      }
      // The 4 is the blank line's bytes: a head ending at 100 with a length of 20 needs 124 bytes
      // in all.
      want = end + 4 + length;
    }
  }
  return true;
}

// Takes ownership of fd and closes it at the end. The timeouts of ten seconds apply to each
// receive or send, not to the whole exchange.
void serveConnection(int fd, const HttpHandler& handler) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string raw;
  HttpResponse refusal;
  // Zero marks that there is no refusal, so any other status after readRequest means it wrote one.
  refusal.status = 0;
  if (readRequest(fd, &raw, &refusal)) {
    if (refusal.status != 0) {
      writeAll(fd, serialize(refusal));
    } else if (auto req = ParseHttpRequest(raw); !req.ok()) {
      writeAll(fd, serialize(plainError(400, req.error().Message())));
    } else {
      HttpResponse resp;
      // An exception that left the thread's function would terminate the whole process, so it is
      // turned into a 500 here.
      try {
        resp = handler(*req);
      } catch (const std::exception&) {
        resp = plainError(500, "internal error");
      }
      writeAll(fd, serialize(resp));
    }
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace

// Names are stored in lower case by ParseHttpRequest, so the argument must be lower case too. A
// missing header and an empty one look the same.
std::string HttpRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

// Returns the first match as it stands, without percent-decoding. For "token=ab&x" the name
// "token" gives "ab", while "x" gives empty text, as does a name that is absent.
std::string HttpRequest::queryParam(const std::string& name) const {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    pos = amp + 1;
  }
  return {};
}

// Needs the complete request, as readRequest delivers it, and takes everything after the blank
// line as the body.
base::Result<HttpRequest> ParseHttpRequest(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || end > kMaxHead) return base::Error::New("malformed request head");
  HttpRequest req;
  size_t lineEnd = raw.find("\r\n");
  std::string line = raw.substr(0, lineEnd);
  // The target lies between the first and the last space: "GET /a?b=1 HTTP/1.1" has them at 3 and
  // 10, giving the path "/a" and the query "b=1". A line with only one space makes both equal and
  // is refused.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1 || line.compare(sp2 + 1, 5, "HTTP/") != 0)
    return base::Error::New("malformed request line");
  req.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.empty() || target[0] != '/') return base::Error::New("request target must be a path");
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  size_t pos = lineEnd + 2;
  // The blank line's first line break also ends the last header, so each search for next succeeds.
  // With no headers, pos starts beyond end and the loop is skipped.
  while (pos < end) {
    size_t next = raw.find("\r\n", pos);
    std::string h = raw.substr(pos, next - pos);
    size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0) return base::Error::New("malformed header line");
    std::string name = lower(h.substr(0, colon));
    // A second Host or Content-Length would leave it open which value counts, for the access check
    // and for the body's length. For other names the last value wins.
    if (req.headers.count(name) && (name == "host" || name == "content-length"))
      return base::Error::New("repeated " + name + " header");
    req.headers[name] = trim(h.substr(colon + 1));
    pos = next + 2;
  }
  // Bodies are measured by Content-Length alone, so another form of framing would be misread.
  if (req.header("transfer-encoding").size()) return base::Error::New("chunked request bodies are not accepted");
  req.body = raw.substr(end + 4);
  return req;
}

// On success the returned server owns the socket and closes it in its destructor.
base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return base::Error::New("listen address \"" + host + "\" is not an IPv4 address");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(std::string("socket: ") + strerror(errno));
  int one = 1;
  // Allows binding the same port again soon after a previous run, while its old connections still
  // linger in the system.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    // The text is saved first because close may change errno.
    std::string why = strerror(errno);
    close(fd);
    return base::Error::New("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
  }
  // Reads back the bound address, since a requested port of 0 is replaced by one the system chose.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->fd_ = fd;
  s->port_ = ntohs(addr.sin_port);
  s->host_ = host;
  return s;
}

HttpServer::~HttpServer() {
  if (fd_ >= 0) close(fd_);
}

// Blocks until stop is set. The handler is used by reference from the worker threads, which is
// sound because all of them are joined before this returns.
void HttpServer::Serve(const HttpHandler& handler, const std::atomic<bool>& stop) {
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // A list, because each thread holds a reference to its Worker, and list elements do not move
  // when others are added or erased.
  std::list<Worker> workers;
  // Joins only finished workers unless all is set, so the accept loop is not held up by a slow
  // connection.
  auto reap = [&](bool all) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (all || it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  };
  while (!stop) {
    pollfd p{fd_, POLLIN, 0};
    // Waits at most 200 ms, so a stop request is noticed and finished threads are collected even
    // when no client connects.
    int n = poll(&p, 1, 200);
    reap(false);
    if (n <= 0) continue;
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // At the limit the connection is answered with 503 on this thread, without reading the request
    // or starting a worker.
    if (static_cast<int>(workers.size()) >= kMaxConnections) {
      writeAll(conn, serialize(plainError(503, "too many connections")));
      close(conn);
      continue;
    }
    Worker& w = workers.emplace_back();
    w.thread = std::thread([conn, &handler, &w] {
      serveConnection(conn, handler);
      w.done = true;
    });
  }
  // Waits for the connections still being served, since their threads refer to the handler and to
  // this list.
  reap(true);
}

}  // namespace plumahost::ui
