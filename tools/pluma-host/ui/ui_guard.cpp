/*
 * Turns a request away with a plain-text 403 unless its Host matches and it then presents the
 * run's token, which is read from a different place for API calls than for pages.
 */
#include "ui_guard.h"

#include "base/secret.h"

namespace plumahost::ui {

namespace {

HttpResponse forbidden(const std::string& why) {
  HttpResponse r;
  r.status = 403;
  r.contentType = "text/plain; charset=utf-8";
  r.body = why + "\n";
  return r;
}

std::string cookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    if (semi == std::string::npos) semi = header.size();
    std::string part = header.substr(pos, semi - pos);
    size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) part = part.substr(b);
    // Including the "=" keeps a longer name from matching: looking for pluma_ui_token_80 skips
    // pluma_ui_token_8080=x.
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    pos = semi + 1;
  }
  return {};
}

}  // namespace

base::Result<std::string> NewAccessToken() { return base::RandomHex(16); }

AccessGuard::AccessGuard(std::string token, std::string host, int port)
    : token_(std::move(token)),
      hostA_(host + ":" + std::to_string(port)),
      hostB_("localhost:" + std::to_string(port)),
      cookieName_(kTokenCookiePrefix + std::to_string(port)) {}

std::optional<HttpResponse> AccessGuard::Check(const HttpRequest& req, bool api) const {
  const std::string host = req.header("host");
  if (host != hostA_ && host != hostB_) return forbidden("unexpected Host header");
  std::string given = api ? req.header(kTokenHeader) : req.queryParam("token");
  // The cookie is only a fallback, so a wrong token in the query is refused even when the cookie
  // is right.
  if (!api && given.empty()) given = cookieValue(req.header("cookie"), cookieName_);
  // An empty value is refused before the comparison, so it could not pass even if token_ were
  // empty.
  if (given.empty() || !base::SecretsEqual(given, token_)) return forbidden("missing or wrong token");
  return std::nullopt;
}

}  // namespace plumahost::ui
