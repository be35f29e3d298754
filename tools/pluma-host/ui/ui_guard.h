// Who may use the playground: requests that carry the random token of this
// run and name the loopback address the server listens on as their Host
// (which blocks DNS rebinding: a page of another site that resolves its
// name to 127.0.0.1 still sends its own name).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "ui_server.h"

namespace plumahost::ui {

// Cookies are shared by every port of a host, so the cookie's name carries
// the port: two playgrounds side by side keep their own tokens.
inline constexpr const char* kTokenCookiePrefix = "pluma_ui_token_";
inline constexpr const char* kTokenHeader = "x-pluma-token";

// 128 random bits from the kernel as 32 hex digits.
base::Result<std::string> NewAccessToken();

// Tokens are compared with base::SecretsEqual.

class AccessGuard {
 public:
  AccessGuard(std::string token, std::string host, int port);
  // A refusal (403) for a request that may not be served; nothing when it
  // may. The API wants the token in its header (which a page of another
  // origin cannot send without a preflight this server never grants); the
  // page and its files accept it in the query or the cookie set by the
  // first page load.
  std::optional<HttpResponse> Check(const HttpRequest& req, bool api) const;
  const std::string& token() const { return token_; }
  const std::string& cookieName() const { return cookieName_; }

 private:
  std::string token_;
  std::string hostA_, hostB_;  // "127.0.0.1:PORT", "localhost:PORT"
  std::string cookieName_;
};

}  // namespace plumahost::ui
