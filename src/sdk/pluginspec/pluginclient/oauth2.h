// OAuth 2.0 client credentials (RFC 6749 section 4.4): fetches an access
// token through the service's own transport, caches it, treats it as
// expired 10 s before its expiry, and lets one fetch run at a time while
// concurrent requests wait for its result.
//
// Each fetch runs under the context of the request that needs the token, so
// a token can always be refreshed while some request is alive; a request
// that is cancelled while fetching fails alone and the next one retries.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/httpclient/httpclient.h"
#include "base/context.h"
#include "base/result.h"

namespace pluginclient {

struct OAuth2Token {
  std::string AccessToken;
  std::string TokenType;  // "Bearer" when the server names none
  std::optional<std::chrono::system_clock::time_point> Expiry;
  // "<type> <token>" for the Authorization header.
  std::string HeaderValue() const { return TokenType + " " + AccessToken; }
};

struct OAuth2Config {
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenURL;
  std::vector<std::string> Scopes;
};

class TokenSource {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds kExpiryDelta{10};

  TokenSource(OAuth2Config cfg, std::shared_ptr<const httpclient::Client> transport);

  // A valid token, fetched when the cached one is missing or about to expire.
  base::Result<OAuth2Token> Token(const base::Context& ctx, const httpclient::DoOptions& opts = {});

  // The cached access token ("" when none), for redaction.
  std::string CurrentAccessToken();

  // Tests move time forward.
  void SetClockForTesting(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  enum class AuthStyle { Unknown, Header, Params };
  bool valid(const OAuth2Token& t) const;
  base::Result<OAuth2Token> fetch(const base::Context& ctx, AuthStyle style, const httpclient::DoOptions& opts);

  OAuth2Config cfg_;
  std::shared_ptr<const httpclient::Client> transport_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  std::mutex mu_;  // guards token_ and style_
  std::optional<OAuth2Token> token_;
  AuthStyle style_ = AuthStyle::Unknown;
  std::timed_mutex fetchMu_;  // one fetch at a time
};

// The token in a token endpoint's answer (JSON, or a form for
// application/x-www-form-urlencoded and text/plain), or the error it names;
// now is the instant the answer arrived, for the expiry.
base::Result<OAuth2Token> ParseTokenResponse(const httpclient::Response& r, std::chrono::system_clock::time_point now);

}  // namespace pluginclient
