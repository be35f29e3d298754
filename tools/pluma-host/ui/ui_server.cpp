#include "ui_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>

#include "base/strings.h"
#include "experimental/status/status_text.h"

namespace plumahost::ui {

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
// Requests being answered (or whose body is being read) at once.
constexpr int kMaxConnections = 32;
// Connections whose head is still awaited; beyond this the oldest is closed.
constexpr size_t kMaxWaitingHeads = 256;
constexpr std::chrono::seconds kHeadDeadline{5};
constexpr std::chrono::seconds kBodyDeadline{10};

std::string trim(std::string_view s) { return std::string(base::TrimSpaceTab(base::TrimLineEnd(s))); }

const char* reason(int status) {
  const char* text = status::StatusText(status);
  return *text ? text : status < 400 ? "OK" : status < 500 ? "Client Error" : "Server Error";
}

bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string serialize(const HttpResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  out += "Content-Type: " + r.contentType + "\r\n";
  if (!r.stream) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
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

// The announced body length of a complete head (lower-cased), or a refusal.
bool bodyLength(const std::string& head, size_t* length, HttpResponse* refusal) {
  *length = 0;
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return true;
  std::string digits = trim(head.substr(at + 17, head.find("\r\n", at + 2) - at - 17));
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
    *refusal = plainError(400, "bad Content-Length");
    return false;
  }
  *length = std::stoul(digits);
  if (*length > kMaxBody) {
    *refusal = plainError(413, "request body too large");
    return false;
  }
  return true;
}

// A refusal or a short answer sent from the loop: the socket is
// non-blocking and the text small, so it goes in one send or not at all.
void answerAndClose(int fd, const HttpResponse& r) {
  const std::string text = serialize(r);
  (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  // Bytes left unread would make the close a reset, which may discard the
  // answer before the client reads it: what has arrived is read away.
  char buf[8192];
  for (int i = 0; i < 8 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; i++) {
  }
  close(fd);
}

class SocketSink : public StreamSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  bool Write(const std::string& bytes) override { return writeAll(fd_, bytes); }
  bool ClientGone() override {
    pollfd p{fd_, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  int fd_;
};

// Answers one complete request on its own thread (the handler may take as
// long as a query does).
void serveRequest(int fd, const std::string& raw, const HttpHandler& handler) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (auto req = ParseHttpRequest(raw); !req.ok()) {
    writeAll(fd, serialize(plainError(400, req.error().Message())));
  } else {
    HttpResponse resp;
    try {
      resp = handler(*req);
    } catch (const std::exception&) {
      resp = plainError(500, "internal error");
    }
    if (writeAll(fd, serialize(resp)) && resp.stream) {
      SocketSink sink(fd);
      try {
        resp.stream(sink);
      } catch (const std::exception&) {
      }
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

base::Result<HttpRequest> ParseHttpRequest(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || end > kMaxHead) return base::Error::New("malformed request head");
  HttpRequest req;
  size_t lineEnd = raw.find("\r\n");
  std::string line = raw.substr(0, lineEnd);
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
  while (pos < end) {
    size_t next = raw.find("\r\n", pos);
    std::string h = raw.substr(pos, next - pos);
    size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0) return base::Error::New("malformed header line");
    std::string name = base::ToLowerASCII(h.substr(0, colon));
    if (req.headers.count(name) && (name == "host" || name == "content-length"))
      return base::Error::New("repeated " + name + " header");
    req.headers[name] = trim(h.substr(colon + 1));
    pos = next + 2;
  }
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

// Connections are read by this one loop until their request is complete,
// and only then get a thread. A head must arrive whole within
// kHeadDeadline of the connection (a byte now and then does not extend
// it), and the admission check runs on the head alone: connections without
// the token never take one of the kMaxConnections request slots, and
// however many of them there are, the oldest gives way to a new one.
void HttpServer::Serve(const HttpHandler& handler, const std::atomic<bool>& stop, const HttpAdmission& admit) {
  using Clock = std::chrono::steady_clock;
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  struct Reading {
    int fd;
    std::string raw;
    Clock::time_point deadline;
    bool admitted = false;  // the head passed; the body is being read
    size_t want = 0;        // head and body bytes, once admitted
  };
  std::list<Worker> workers;
  std::list<Reading> reading;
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
  auto busy = [&] {
    size_t n = workers.size();
    for (const auto& r : reading) n += r.admitted ? 1 : 0;
    return n;
  };
  // What the bytes read so far call for: false when the connection is done
  // with (answered or handed to a worker).
  auto advance = [&](Reading& r) {
    if (!r.admitted) {
      size_t end = r.raw.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (r.raw.size() <= kMaxHead) return true;
        answerAndClose(r.fd, plainError(400, "request head too large"));
        return false;
      }
      auto head = ParseHttpRequest(r.raw.substr(0, end + 4));
      if (!head.ok()) {
        answerAndClose(r.fd, plainError(400, head.error().Message()));
        return false;
      }
      if (admit)
        if (auto refusal = admit(*head)) {
          answerAndClose(r.fd, *refusal);
          return false;
        }
      size_t length = 0;
      HttpResponse refusal;
      if (!bodyLength(base::ToLowerASCII(r.raw.substr(0, end)), &length, &refusal)) {
        answerAndClose(r.fd, refusal);
        return false;
      }
      if (busy() >= static_cast<size_t>(kMaxConnections)) {
        answerAndClose(r.fd, plainError(503, "too many connections"));
        return false;
      }
      r.admitted = true;
      r.want = end + 4 + length;
      r.deadline = Clock::now() + kBodyDeadline;
    }
    if (r.raw.size() < r.want) return true;
    Worker& w = workers.emplace_back();
    w.thread = std::thread([fd = r.fd, raw = std::move(r.raw), &handler, &w] {
      serveRequest(fd, raw, handler);
      w.done = true;
    });
    return false;
  };

  std::vector<pollfd> fds;
  while (!stop) {
    fds.assign(1, pollfd{fd_, POLLIN, 0});
    auto wait = std::chrono::milliseconds(200);
    const auto now = Clock::now();
    for (const auto& r : reading) {
      fds.push_back(pollfd{r.fd, POLLIN, 0});
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(r.deadline - now, Clock::duration(0))));
    }
    int n = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    reap(false);
    if (n < 0) continue;
    // Bytes first (fds[1..] are the reading list, in order), then deadlines.
    size_t i = 1;
    for (auto it = reading.begin(); it != reading.end(); ++i) {
      bool keep = true;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[8192];
        ssize_t got = recv(it->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
          it->raw.append(buf, static_cast<size_t>(got));
          keep = advance(*it);
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          close(it->fd);
          keep = false;
        }
      }
      if (keep && Clock::now() >= it->deadline) {
        answerAndClose(it->fd, plainError(408, it->admitted ? "request body not received in time"
                                                             : "request head not received in time"));
        keep = false;
      }
      it = keep ? std::next(it) : reading.erase(it);
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    size_t waitingForHead = 0;
    for (const auto& r : reading) waitingForHead += r.admitted ? 0 : 1;
    if (waitingForHead >= kMaxWaitingHeads) {
      auto oldest = std::find_if(reading.begin(), reading.end(), [](const Reading& r) { return !r.admitted; });
      close(oldest->fd);
      reading.erase(oldest);
    }
    reading.push_back(Reading{conn, {}, Clock::now() + kHeadDeadline});
  }
  for (auto& r : reading) close(r.fd);
  reap(true);
}

}  // namespace plumahost::ui
