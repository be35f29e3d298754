/*
 * Creates the access token and decides for each request whether it may be served. A request must
 * name the server's own address in its Host header and then present the token, by a route that
 * depends on whether it is for the API or the page. The guard is not changed after construction,
 * so connection threads can share it without a lock.
 */
#include "ui_guard.h"

#include <fcntl.h>
#include <unistd.h>

namespace plumahost::ui {

namespace {

HttpResponse forbidden(const std::string& why) {
  HttpResponse r;
  r.status = 403;
  r.contentType = "text/plain; charset=utf-8";
  r.body = why + "\n";
  return r;
}

// Splits the header at semicolons and returns the first match. The comparison includes the equals
// sign, so the cookie for port 80 is not mistaken for the one for port 8080.
std::string cookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    if (semi == std::string::npos) semi = header.size();
    std::string part = header.substr(pos, semi - pos);
    size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) part = part.substr(b);
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    pos = semi + 1;
  }
  return {};
}

}  // namespace

base::Result<std::string> NewAccessToken() {
  unsigned char bytes[16];
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::New("cannot open /dev/urandom");
  size_t got = 0;
  // A read may return fewer bytes than requested, so it repeats until the buffer is full. An error
  // or end of file leaves got short, and the function then fails instead of using a partly filled
  // buffer.
  while (got < sizeof bytes) {
    ssize_t n = read(fd, bytes + got, sizeof bytes - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != sizeof bytes) return base::Error::New("cannot read /dev/urandom");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool TokensEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  // Collects the differences of all bytes without leaving early, so the time does not show where
  // the first mismatch is. The volatile keeps the compiler from shortening the loop.
  for (size_t i = 0; i < a.size(); i++) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

// The port must be the one actually bound, since it becomes part of both accepted Host values and
// of the cookie name.
AccessGuard::AccessGuard(std::string token, std::string host, int port)
    : token_(std::move(token)),
      hostA_(host + ":" + std::to_string(port)),
      hostB_("localhost:" + std::to_string(port)),
      cookieName_(kTokenCookiePrefix + std::to_string(port)) {}

std::optional<HttpResponse> AccessGuard::Check(const HttpRequest& req, bool api) const {
  const std::string host = req.header("host");
  if (host != hostA_ && host != hostB_) return forbidden("unexpected Host header");
  // An API request is judged by its header alone, so the cookie, which browsers attach by
  // themselves, is not enough there. For the page a token in the URL takes precedence: a wrong one
  // is refused even beside a valid cookie.
  std::string given = api ? req.header(kTokenHeader) : req.queryParam("token");
  if (!api && given.empty()) given = cookieValue(req.header("cookie"), cookieName_);
  if (given.empty() || !TokensEqual(given, token_)) return forbidden("missing or wrong token");
  return std::nullopt;
}

}  // namespace plumahost::ui
