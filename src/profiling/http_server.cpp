#include "profiling/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "experimental/status/status_text.h"

namespace profiling {
namespace {

constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr int kMaxConnections = 16;
constexpr int kReadTimeoutSeconds = 10;

const char* reason(int status) {
  const char* text = status::StatusText(status);
  return *text ? text : "Status";
}

// send may take only part of the data, so the loop drops what was sent and goes on. An interrupted
// call is retried; another failure ends the write without a report. MSG_NOSIGNAL keeps a closed
// peer from raising SIGPIPE, which by default ends the process.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void sendResponse(int fd, const HttpResponse& r) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  bool hasType = false;
  for (const auto& [k, v] : r.headers) {
    head += k + ": " + v + "\r\n";
    if (strcasecmp(k.c_str(), "Content-Type") == 0) hasType = true;
  }
  if (!hasType) head += "Content-Type: text/plain; charset=utf-8\r\n";
  // These two headers are added to every response, so a handler that sets them itself would send
  // them twice.
  head += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  writeAll(fd, head);
  writeAll(fd, r.body);
}

HttpResponse plain(int status, std::string body) { return {status, {}, std::move(body)}; }

}  // namespace

HttpServer::HttpServer() { std::tie(ctx_, cancel_) = base::Context::Background().WithCancel(); }

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string path, HttpHandler handler) { handlers_[std::move(path)] = std::move(handler); }

base::Error HttpServer::Listen(const std::string& address) {
  // The last colon splits off the port, as an IPv6 host has colons of its own: "[::]:8080" gives
  // "[::]" and "8080", and the brackets are removed below.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Errorf("listen tcp %s: missing port in address", address);
  std::string host = address.substr(0, colon), portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty port asks the system for a free one.
  char* end = nullptr;
  long port = portText.empty() ? 0 : std::strtol(portText.c_str(), &end, 10);
  // end stays null for an empty port, so the emptiness test must come before the dereference.
  // Trailing text, as in "80x", is refused.
  if ((!portText.empty() && *end != '\0') || port < 0 || port > 65535)
    return base::Errorf("listen tcp: lookup port %s: unknown port", portText);

  int fd = -1;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.empty() || host == "::") {
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0;
      // Turning this option off lets the one IPv6 socket take IPv4 clients as well.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    }
  }
  // Reached for other hosts, and as the fallback when no IPv6 socket could be made; an empty host
  // then means all IPv4 interfaces.
  if (fd < 0) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (host.empty()) {
      a->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      return base::Errorf("listen tcp %s: only numeric IPv4 hosts are supported", address);
    }
    len = sizeof *a;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return base::Errorf("listen tcp %s: socket: %s", address, std::strerror(errno));
  int one = 1;
  // Must come before bind; it allows the port to be bound again while old connections are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 64) != 0) {
    // The message is built before close, which may change errno.
    base::Error err = base::Errorf("listen tcp %s: bind: %s", address, std::strerror(errno));
    close(fd);
    return err;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // For port 0 the system picked the number, so the bound address is read back to let Port()
  // report it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listenFd_ = fd;
  return {};
}

void HttpServer::Serve() {
  {
    // Testing stopping_ and setting serving_ under one lock leaves no gap: either Stop sees the
    // loop and waits for it, or the loop sees the stop and never starts.
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_ || listenFd_ < 0) return;
    serving_ = true;
  }
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 200 ms limit bounds how long the loop takes to notice stopping_ when no client connects.
    int rc = poll(&p, 1, 200);
    if (rc <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{kReadTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (active_ >= kMaxConnections) {
        sendResponse(fd, plain(503, "too many profiling requests at once\n"));
        close(fd);
        continue;
      }
      // Counted before the thread starts, so that Stop waits for this connection even if its
      // thread has not run yet.
      ++active_;
    }
    std::thread([this, fd] {
      serveConnection(fd);
      close(fd);
      // Notifying with mu_ held keeps Stop from returning, and the server from being destroyed,
      // while notify_all is still running.
      std::lock_guard<std::mutex> g(mu_);
      --active_;
      idle_.notify_all();
    }).detach();
  }
  std::lock_guard<std::mutex> g(mu_);
  serving_ = false;
  idle_.notify_all();
}

void HttpServer::Stop() {
  if (stopping_.exchange(true)) return;
  // Cancelled before the wait, so that handlers watching the context can finish early; the wait
  // lasts as long as the slowest of them.
  cancel_();
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [&] { return active_ == 0 && !serving_; });
  // Closed only once the loop has ended, since Serve polls this descriptor until then.
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
}

void HttpServer::serveConnection(int fd) {
  std::string buf;
  size_t headerEnd;
  char chunk[4096];
  // One deadline for the whole request, however slowly its bytes arrive.
  const auto deadline = std::chrono::steady_clock::now() + requestReadTimeout_;
  // Gives the number of bytes placed in chunk, 0 when the client has closed, or -1 on timeout or
  // error. Both callers drop the connection without an answer for 0 and -1.
  auto receive = [&]() -> ssize_t {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    return recv(fd, chunk, sizeof chunk, 0);
  };
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeaderBytes) break;
    ssize_t n = receive();
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // The end may turn up beyond the limit, because the loop tests the size before each read: buf
  // can reach 16384 + 4096 = 20480 bytes.
  if (headerEnd == std::string::npos || headerEnd > kMaxHeaderBytes)
    return sendResponse(fd, plain(431, "request header too large\n"));
  HttpRequest req;
  std::string_view head(buf.data(), headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  // The target lies between the first and the last space: "GET /x?a=1 HTTP/1.1" has them at 3 and
  // 10, which leaves "/x?a=1". A line with a single space has both at one place and is refused.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return sendResponse(fd, plain(400, "malformed request line\n"));
  req.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  // Separators are searched before unescaping, here and in the query, so that an escaped one stays
  // part of the text.
  req.path = base::QueryUnescape(target.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view qs = target.substr(q + 1);
    while (!qs.empty()) {
      size_t amp = qs.find('&');
      std::string_view kv = qs.substr(0, amp);
      size_t eq = kv.find('=');
      std::string k = base::QueryUnescape(kv.substr(0, eq));
      std::string v = eq == std::string_view::npos ? "" : base::QueryUnescape(kv.substr(eq + 1));
      req.query.emplace(std::move(k), std::move(v));
      if (amp == std::string_view::npos) break;
      qs.remove_prefix(amp + 1);
    }
  }
  size_t contentLength = 0;
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    // Comparing only colon characters would also accept a shorter name such as "content", so the
    // length must be 14 too.
    if (strncasecmp(h.data(), "content-length", colon) == 0 && colon == 14) {
      std::string v(h.substr(colon + 1));
      char* end = nullptr;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (n > kMaxBodyBytes) return sendResponse(fd, plain(413, "request body too large\n"));
      contentLength = static_cast<size_t>(n);
    }
  }
  // The last header read may already have brought in part of the body.
  req.body = buf.substr(headerEnd + 4);
  while (req.body.size() < contentLength) {
    ssize_t n = receive();
    if (n <= 0) return;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  // Bytes beyond the declared length are dropped; without a Content-Length the body ends up empty.
  if (req.body.size() > contentLength) req.body.resize(contentLength);
  HttpResponse resp;
  // An exception that left this detached thread would terminate the process.
  try {
    resp = dispatch(req);
  } catch (const std::exception& e) {
    resp = plain(500, std::string("internal error: ") + e.what() + "\n");
  }
  sendResponse(fd, resp);
}

HttpResponse HttpServer::dispatch(const HttpRequest& req) {
  auto it = handlers_.find(req.path);
  if (it != handlers_.end()) return it->second(req, ctx_);
  // The longest registered prefix ending in '/'.
  const HttpHandler* best = nullptr;
  size_t bestLen = 0;
  // With "/a/" and "/a/b/" registered, "/a/b/c" matches both and the longer one, 5 characters
  // against 3, is chosen. rfind with position 0 tests only the start of the path.
  for (const auto& [p, h] : handlers_)
    if (!p.empty() && p.back() == '/' && req.path.rfind(p, 0) == 0 && p.size() > bestLen) {
      best = &h;
      bestLen = p.size();
    }
  if (best) return (*best)(req, ctx_);
  return plain(404, "404 page not found\n");
}

}  // namespace profiling
