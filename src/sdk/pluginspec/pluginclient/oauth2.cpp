/*
 * Obtains client-credentials tokens and caches the latest one. Token() answers from the cache when
 * it can; otherwise it takes the fetch lock, looks at the cache again, posts the form through
 * fetch() and stores what ParseTokenResponse() reads from the answer. Two locks split the work:
 * mu_ covers short reads and writes of the token and style, while fetchMu_ is held across the
 * network call. The credential style that first succeeds is remembered for later fetches.
 */
#include "sdk/pluginspec/pluginclient/oauth2.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "backend/httpclient/errors.h"

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "json/parse.h"

namespace pluginclient {

namespace {

std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// Form-encoded answers (some servers send them) as key/value pairs.
std::map<std::string, std::string> parseForm(std::string_view body) {
  // Splits on "&" and then on the first "=", unescaping both sides. "a=1&b" gives a="1" and b="",
  // and a repeated key keeps its last value.
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    auto eq = pair.find('=');
    out[base::QueryUnescape(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : base::QueryUnescape(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

// Schemes are matched in any letter case and given one spelling, because the type goes straight
// into the Authorization header. Unknown types pass through unchanged.
std::string normaliseType(const std::string& t) {
  if (t.empty()) return "Bearer";
  const std::string lower = base::ToLowerASCII(t);
  if (lower == "bearer") return "Bearer";
  if (lower == "mac") return "MAC";
  if (lower == "basic") return "Basic";
  return t;
}

}  // namespace

TokenSource::TokenSource(OAuth2Config cfg, std::shared_ptr<const httpclient::Client> transport)
    : cfg_(std::move(cfg)), transport_(std::move(transport)) {}

std::string TokenSource::CurrentAccessToken() {
  std::lock_guard<std::mutex> g(mu_);
  return token_ ? token_->AccessToken : std::string();
}

bool TokenSource::valid(const OAuth2Token& t) const {
  if (t.AccessToken.empty()) return false;
  // A token without an expiry stays valid. With one, the margin is strict: a token expiring at
  // 12:00:10 is already refused at 12:00:00.
  return !t.Expiry || now_() + kExpiryDelta < *t.Expiry;
}

base::Result<OAuth2Token> TokenSource::Token(const base::Context& ctx, const httpclient::DoOptions& opts) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (token_ && valid(*token_)) return *token_;
  }
  // Wait for a fetch in progress, giving up when this request ends.
  while (!fetchMu_.try_lock_for(std::chrono::milliseconds(50))) {
    // The context is looked at between 50 ms attempts, so a cancelled request stops waiting soon
    // after, even if the other fetch hangs.
    if (auto err = ctx.Err())
      return httpclient::NewURLError("Post", cfg_.TokenURL, err);
  }
  // The loop already owns the mutex; adopt_lock takes it over so that every return below releases
  // it.
  std::unique_lock<std::timed_mutex> fetching(fetchMu_, std::adopt_lock);
  AuthStyle style;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (token_ && valid(*token_)) return *token_;  // fetched while we waited
    style = style_;
  }
  // An Unknown style is tried as Header first.
  auto tok = fetch(ctx, style == AuthStyle::Params ? AuthStyle::Params : AuthStyle::Header, opts);
  AuthStyle used = style == AuthStyle::Params ? AuthStyle::Params : AuthStyle::Header;
  // Only an unproven style earns a second try; once one has worked, a failure is reported as it
  // is. If both fail, the first error is the one returned.
  if (!tok.ok() && style == AuthStyle::Unknown && !ctx.Err()) {
    // The server may want the credentials in the form instead.
    auto second = fetch(ctx, AuthStyle::Params, opts);
    if (second.ok()) {
      tok = std::move(second);
      used = AuthStyle::Params;
    }
  }
  if (!tok.ok()) return tok.error();
  // Reached only on success, so a failed fetch leaves both the old token and the style as they
  // were.
  std::lock_guard<std::mutex> g(mu_);
  token_ = *tok;
  style_ = used;
  return *tok;
}

base::Result<OAuth2Token> TokenSource::fetch(const base::Context& ctx, AuthStyle style,
                                             const httpclient::DoOptions& opts) {
  httpclient::Request req;
  req.Method = "POST";
  req.URL = cfg_.TokenURL;
  req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  std::string form;
  auto add = [&form](const char* k, const std::string& v) {
    if (!form.empty()) form += '&';
    form += k;
    form += '=';
    form += base::QueryEscape(v);
  };
  // Keys in ascending order, as form encoders write them.
  if (style == AuthStyle::Params) {
    add("client_id", cfg_.ClientID);
    add("client_secret", cfg_.ClientSecret);
  } else {
    // Both parts are escaped before joining, so a colon inside the id, as in "a:b", becomes
    // "a%3Ab" and cannot be taken for the separator.
    req.Headers.Set("Authorization",
                    "Basic " + base::Base64Encode(base::QueryEscape(cfg_.ClientID) + ":" + base::QueryEscape(cfg_.ClientSecret)));
  }
  add("grant_type", "client_credentials");
  if (!cfg_.Scopes.empty()) add("scope", joinScopes(cfg_.Scopes));
  req.Body = form;

  auto resp = transport_->Do(ctx, req, opts);
  if (!resp.ok()) return resp.error();
  return ParseTokenResponse(*resp, now_());
}

base::Result<OAuth2Token> ParseTokenResponse(const httpclient::Response& r, std::chrono::system_clock::time_point now) {
  std::string contentType = r.Headers.Get("Content-Type");
  bool formAnswer = contentType.find("application/x-www-form-urlencoded") != std::string::npos ||
                    contentType.find("text/plain") != std::string::npos;
  std::map<std::string, std::string> fields;
  json::Value doc;
  if (formAnswer) {
    fields = parseForm(r.Body);
  } else if (auto parsed = json::Parse(r.Body); parsed.ok() && parsed->isObject()) {
    doc = *parsed;
    for (const auto& [k, v] : doc.asObject()) {
      // Numbers are kept as text, so expires_in may arrive as 3600 or "3600" and is read the same
      // way below. Members of other types are dropped.
      if (v.isString()) fields[k] = v.asString();
      else if (v.isNumber()) fields[k] = base::Sprintf("%v", v.asNumber());
    }
  }
  // Checked after the fields are read, so that a refusal can quote the server's own error and
  // description.
  if (r.StatusCode < 200 || r.StatusCode > 299) {
    // The answer's body is not repeated: it may echo what was sent.
    std::string msg = "oauth2: cannot fetch token: " + r.Status;
    if (auto it = fields.find("error"); it != fields.end() && !it->second.empty()) {
      msg = "oauth2: " + base::Quote(it->second);
      if (auto d = fields.find("error_description"); d != fields.end() && !d->second.empty())
        msg += " " + base::Quote(d->second);
    }
    return base::Error::New(msg);
  }
  if (!formAnswer && doc.isNull())
    return base::Error::New("oauth2: cannot parse json: invalid token response");
  OAuth2Token t;
  t.AccessToken = fields["access_token"];
  t.TokenType = normaliseType(fields["token_type"]);
  if (t.AccessToken.empty()) return base::Error::New("oauth2: server response missing access_token");
  if (auto it = fields.find("expires_in"); it != fields.end() && !it->second.empty()) {
    char* end = nullptr;
    double secs = std::strtod(it->second.c_str(), &end);
    // Lifetimes beyond a century are taken as a century: the instant must
    // stay within the clock's range.
    constexpr double kLongest = 100.0 * 365 * 24 * 3600;
    // The whole text must be a positive finite number; fractions are cut, so 3600.9 gives 3600
    // seconds. Otherwise Expiry stays unset.
    if (end && *end == '\0' && std::isfinite(secs) && secs > 0)
      t.Expiry = now + std::chrono::seconds(static_cast<int64_t>(std::min(secs, kLongest)));
  }
  return t;
}

}  // namespace pluginclient
