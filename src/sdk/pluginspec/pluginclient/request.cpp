// Building and sending the requests of a service: URL composition, query
// encoding, credentials, customization middlewares, the OAuth2 token and
// the response limit of the host configuration.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "backend/httpclient/errors.h"
#include "backend/log/logger.h"
#include "backend/tracing/global.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/vantora_cfg.h"
#include "sdk/pluginspec/pluginclient/dry_run.h"
#include "sdk/pluginspec/pluginclient/errors.h"
#include "sdk/pluginspec/pluginclient/oauth2.h"
#include "sdk/pluginspec/pluginclient/response_cap.h"
#include "sdk/pluginspec/pluginclient/sender.h"
#include "sdk/pluginspec/pluginclient/upstream/upstream_metrics.h"

namespace pluginclient {

namespace ps = pluginspec;

namespace {

// Lets unique_ptr release a CURLU handle, so the early returns of the functions below cannot leak
// it.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// Reads one part of a parsed URL; a part that is absent gives "". libcurl allocates the text, so
// it is copied and then released with curl_free, which accepts null.
std::string getPart(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  std::string out;
  if (curl_url_get(u, part, &p, 0) == CURLUE_OK && p) out = p;
  curl_free(p);
  return out;
}

// Parses an absolute URL. Characters a URL cannot carry as they are (spaces,
// controls, non-ASCII) are percent-encoded on the way in.
base::Result<UrlHandle> parseURL(const std::string& text) {
  UrlHandle u(curl_url());
  // No default scheme is allowed for, so text without a scheme is an error. CURLU_PATH_AS_IS keeps
  // dot segments: "/a/../b" is not shortened to "/b".
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                              CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE | CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return base::Errorf("parse %q: %s", httpclient::RedactURL(text), curl_url_strerror(rc));
  return u;
}

// Writes one key=value pair per value, keys in map order and values in list order: {a: [1, 2], b:
// [3]} gives "a=1&a=2&b=3". A key with an empty list leaves no trace, while an empty value still
// gives "a=".
std::string encodeValues(const UrlValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += base::QueryEscape(k);
      out += '=';
      out += base::QueryEscape(v);
    }
  }
  return out;
}

// The URL with key=value set as its only value of key (appended after the
// other parameters, before any fragment).
std::string setQueryValue(const std::string& url, const std::string& key, const std::string& value) {
  const size_t hash = std::min(url.find('#'), url.size());
  const size_t mark = url.find('?');
  std::string out = url.substr(0, std::min(mark, hash));
  std::string query;
  if (mark != std::string::npos && mark < hash) {
    std::string_view rest = std::string_view(url).substr(mark + 1, hash - mark - 1);
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      if (base::QueryUnescape(pair.substr(0, pair.find('='))) != key && !pair.empty()) {
        if (!query.empty()) query += '&';
        query.append(pair);
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  if (!query.empty()) query += '&';
  query += base::QueryEscape(key) + "=" + base::QueryEscape(value);
  return out + "?" + query + url.substr(hash);
}

// The spec's headers on a request; a header with a secret is a credential
// header (not sent on to another origin).
void setSpecHeaders(httpclient::Request& req, const RequestHeaders& headers) {
  for (const auto& h : headers) {
    req.Headers.Add(h.name, h.value);
    if (h.secret) req.CredentialHeaders.push_back(h.name);
  }
  // The body is always a JSON document; servers that check the type ignore
  // or refuse it otherwise.
  if (req.Body && !req.Headers.Has("Content-Type")) req.Headers.Set("Content-Type", "application/json");
}

// Whether spans of this tracer record nothing (the process traces nothing),
// so that what they would carry need not be built.
bool tracesNothing(const tracing::Tracer& tracer) {
  const tracing::Tracer* inner = &tracer;
  if (const auto* c = dynamic_cast<const tracing::contextualTracer*>(inner)) inner = c->Inner().get();
  return dynamic_cast<const tracing::NoopTracer*>(inner) != nullptr;
}

// A request body as the debug log shows it: whole up to 4 KiB, cut at a
// character boundary beyond that.
std::string loggedBody(std::string body) {
  constexpr size_t kShown = 4096;
  if (body.size() <= kShown) return body;
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  const size_t total = body.size();
  body.resize(cut);
  return body + "... (" + std::to_string(total) + " bytes)";
}

}  // namespace

RequestSender::RequestSender(ServiceDefinitionPtr service, Transport transport, std::vector<MiddlewareFunc> middlewares)
    : service_(std::move(service)),
      transport_(std::move(transport)),
      middlewares_(std::move(middlewares)),
      secrets_(*service_) {}

std::string RequestSender::currentToken() const {
  return transport_.tokens ? transport_.tokens->CurrentAccessToken() : std::string();
}

std::string RequestSender::Redact(std::string text, const httpclient::Request* req) const {
  return secrets_.Redact(std::move(text), currentToken(), req ? requestSecrets(*req) : std::vector<std::string>{});
}

void RequestSender::RedactFrames(data::Frames& frames, const httpclient::Request* req) const {
  secrets_.RedactFrames(frames, currentToken(), req ? requestSecrets(*req) : std::vector<std::string>{});
}

std::vector<std::string> RequestSender::requestSecrets(const httpclient::Request& req) const {
  // The auth method's own headers are the service's secrets already.
  std::vector<std::string> out;
  for (const auto& name : req.CredentialHeaders) {
    if (base::EqualFoldASCII(name, "Authorization")) continue;
    bool authKey = false;
    for (const auto& k : service_->auth.keys) authKey = authKey || base::EqualFoldASCII(k.key, name);
    if (authKey) continue;
    for (auto& v : req.Headers.Values(name)) out.push_back(std::move(v));
  }
  return out;
}

std::pair<std::optional<httpclient::Request>, base::Error> RequestSender::getRequest(
    const std::string& method, const std::string& path, const std::optional<std::string>& body,
    const RequestHeaders& headers, const UrlValues& values) const {
  std::string query = encodeValues(values);
  // Looked up in a buffer of this thread: a known URL costs its copy only.
  thread_local std::string lookup;
  UrlCache::KeyInto(lookup, service_->baseUrl, path, query);
  httpclient::Request req;
  if (auto known = urlCache_.Get(lookup)) {
    req.URL = std::move(*known);
  } else {
    std::string key = lookup;
    const std::string text = service_->baseUrl + path;
    auto u = parseURL(text);
    if (!u.ok()) return {std::nullopt, u.error()};
    curl_url_set(u->get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u->get(), CURLUPART_FRAGMENT, nullptr, 0);
    req.URL = getPart(u->get(), CURLUPART_URL);
    if (req.URL.empty()) return {std::nullopt, ErrUnableToCreateRequest()};
    // Appended as encoded: setting it as the URL's query part would have its
    // escapes rewritten in lower case.
    if (!query.empty()) req.URL += "?" + query;
    urlCache_.Put(std::move(key), req.URL);
  }
  req.Method = method;
  req.Body = body;
  setSpecHeaders(req, headers);
  base::Error err = applyAuth(req);
  return {std::move(req), err};
}

base::Error RequestSender::applyAuth(httpclient::Request& req) const {
  auto fail = [](const std::string& msg) { return Tag(ErrAuthenticationFailure(), base::Error::New(msg)); };
  const AuthConfig& a = service_->config.auth;
  const ps::AuthMethod& auth = service_->auth;
  if (auth.type == ps::kAuthTypeBasic) {
    if (a.username.empty()) return fail("invalid/empty " + (auth.user.label.empty() ? std::string("username") : auth.user.label));
    if (a.Password.empty()) return fail("invalid/empty password");
    req.Headers.Set("Authorization", "Basic " + base::Base64Encode(a.username + ":" + a.Password));
    req.CredentialHeaders.push_back("Authorization");
  } else if (auth.type == ps::kAuthTypeBearer) {
    if (a.Token.empty()) return fail("invalid/empty bearer token");
    req.Headers.Set("Authorization", "Bearer " + a.Token);
    req.CredentialHeaders.push_back("Authorization");
  } else if (auth.type == ps::kAuthTypeAPIKeys) {
    std::vector<std::string_view> set;  // header names this method has set so far
    for (const auto& k : auth.keys) {
      auto it = a.Keys.find(k.key);
      if (it == a.Keys.end() || it->second.empty()) return fail("invalid/empty api key " + k.key);
      if (k.in == ps::kAuthKeyInQuery) {
        // Replaces any value the spec gave the same parameter.
        req.URL = setQueryValue(req.URL, k.key, it->second);
        req.SecretQueryKeys.push_back(k.key);
        continue;
      }
      // The spec's headers never override the method's.
      if (std::find_if(set.begin(), set.end(), [&](std::string_view n) { return base::EqualFoldASCII(n, k.key); }) ==
          set.end())
        req.Headers.Del(k.key);
      set.push_back(k.key);
      req.Headers.Add(k.key, it->second);
      req.CredentialHeaders.push_back(k.key);
    }
  } else if (auth.type == ps::kAuthTypeOAuth2ClientCredentials) {
    if (a.ClientId.empty()) return fail("invalid/empty client id");
    if (a.ClientSecret.empty()) return fail("invalid/empty client secret");
  }
  return {};
}

bool sameHost(const std::string& baseUrl, const std::string& url) {
  auto a = parseURL(url);
  auto b = parseURL(baseUrl);
  if (!a.ok() || !b.ok()) return false;
  auto hostPort = [](CURLU* u) { return getPart(u, CURLUPART_HOST) + ":" + getPart(u, CURLUPART_PORT); };
  return getPart(a->get(), CURLUPART_SCHEME) == getPart(b->get(), CURLUPART_SCHEME) &&
         hostPort(a->get()) == hostPort(b->get());
}

FetchOutcome RequestSender::send(const base::Context& ctx, httpclient::Request req, const Query& q,
                                 upstream::CacheUse cacheUse, const upstream::Upstream::AboveCache* above) const {
  FetchOutcome out;
  if (!middlewares_.empty()) {
    MiddlewareParams params{&req, &q, &service_->config, &service_->variables};
    for (const auto& mw : middlewares_)
      if (mw) mw(ctx, params);
  }
  // A dry run ends here: the request as it stands, secrets masked, is
  // recorded instead of sent (an OAuth2 token is not fetched either).
  if (RequestRecorder* recorder = RequestRecorderFrom(ctx)) {
    RecordedRequest shown{req.Method, Redact(httpclient::ShownURL(req)), {}, std::nullopt};
    for (const auto& [name, value] : req.Headers.Fields()) shown.headers.emplace_back(name, Redact(std::string(value)));
    if (transport_.tokens) shown.headers.emplace_back("Authorization", "Bearer xxxxx");
    if (req.Body) shown.body = Redact(*req.Body);
    recorder->Record(std::move(shown));
    out.err = ErrNotSent();
    out.request = std::move(req);
    return out;
  }
  httpclient::DoOptions opts;
  ApplyResponseLimit(ctx, opts);

  auto logger = backend::log::DefaultLogger()->FromContext(ctx);
  // Both lines name the same request; its URL is redacted once.
  std::string shownURL = httpclient::ShownURL(req);
  // The lines' values (the body masked) are copied only when they are written.
  const bool debugLines = logger->Level() <= backend::log::Level::Debug;
  if (debugLines && req.Body)
    logger->Debug("sending HTTP request",
                  {"method", req.Method, "url", shownURL, "body", loggedBody(Redact(*req.Body))});
  else if (debugLines)
    logger->Debug("sending HTTP request", {"method", req.Method, "url", shownURL});
  if (transport_.tokens) {
    auto tok = transport_.tokens->Token(ctx, opts);
    if (!tok.ok()) {
      // The data request's transport error, caused by the token request.
      out.err = httpclient::NewURLError(httpclient::OperationName(req.Method), shownURL,
                                        tok.error().WithMarker(ErrUnableToGetOrRefreshToken()));
      out.request = std::move(req);
      return out;
    }
    req.Headers.Set("Authorization", tok->HeaderValue());
    req.CredentialHeaders.push_back("Authorization");
  }
  // One upstream exchange as it is really sent: a client span under the
  // request's span (the upstream hears of it through the configured
  // propagation headers, which stay out of the etiquette's request key), its
  // metrics and its log line.
  auto transport = [&](const base::Context& c) -> base::Result<httpclient::Response> {
    tracing::StartOptions spanOptions;
    spanOptions.kind = tracing::SpanKind::Client;
    const tracing::TracerPtr tracer = tracing::DefaultTracer();
    // A tracer that records nothing never looks at the attributes.
    if (!tracesNothing(*tracer))
      spanOptions.attributes = {{"http.request.method", req.Method}, {"url.full", shownURL}, {"service", service_->id},
                                {"query", q.QueryType}};
    auto [spanCtx, span] = tracer->Start(c, req.Method, spanOptions);
    std::map<std::string, std::string> traceHeaders;
    tracing::MapCarrier carrier(traceHeaders);
    tracing::GetTextMapPropagator()->Inject(spanCtx, carrier);
    std::optional<httpclient::Request> traced;
    if (!traceHeaders.empty()) {
      traced = req;
      for (const auto& [name, value] : traceHeaders) traced->Headers.Set(name, value);
    }

    auto started = std::chrono::steady_clock::now();
    auto resp = transport_.http->Do(spanCtx, traced ? *traced : req, opts);
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    double seconds = std::chrono::duration<double>(elapsed).count();
    int statusCode = resp.ok() ? resp->StatusCode : 0;
    upstream::ObserveUpstreamRequest(service_->id, q.QueryType, statusCode, seconds);
    const std::string duration = debugLines ? base::FormatDuration(elapsed.count()) : std::string();
    if (!debugLines) {
      // The line is not written.
    } else if (resp.ok())
      logger->Debug("received HTTP response", {"method", req.Method, "url", shownURL, "statusCode", statusCode,
                                               "duration", duration,
                                               "size", static_cast<int64_t>(resp->Body.size())});
    else
      logger->Debug("received HTTP response", {"method", req.Method, "url", shownURL, "duration", duration});
    if (!span->IsRecording()) {
      // Nothing of the outcome is kept.
    } else if (resp.ok()) {
      span->SetAttribute({"http.response.status_code", statusCode});
      if (statusCode >= 400) span->SetStatus(tracing::StatusCode::Error);
    } else {
      span->SetStatus(tracing::StatusCode::Error, Redact(resp.error().Message(), &req));
    }
    span->End();
    return resp;
  };
  // The one place where the service's etiquette (shared requests, cache,
  // rate limit, Retry-After) meets the transport.
  auto answer = transport_.upstream ? transport_.upstream->Do(ctx, req, opts.MaxBodyBytes, cacheUse, transport, above)
                          : upstream::Upstream::Answer{transport(ctx), std::nullopt};
  out.cacheKey = std::move(answer.cacheKey);
  out.cachedAt = answer.cachedAt;
  out.answeredAbove = answer.answeredAbove;
  if (answer.answeredAbove) {
    // The layer above counts the bytes of the answer it stands for.
  } else if (answer.outcome.ok()) {
    CountResponseBytes(ctx, static_cast<int64_t>(answer.outcome->Body.size()));
    out.response = std::move(answer.outcome).value();
  } else {
    out.err = answer.outcome.error();
  }
  out.cacheAge = answer.cacheAge;
  out.request = std::move(req);
  out.shownURL = std::move(shownURL);
  return out;
}

FetchOutcome RequestSender::Fetch(const base::Context& ctx, const std::string& method, const std::string& path,
                                  const std::optional<std::string>& body, const RequestHeaders& headers,
                                  const UrlValues& values, const Query& q, upstream::CacheUse cacheUse,
                                  const upstream::Upstream::AboveCache* above) const {
  auto [req, err] = getRequest(method, path, body, headers, values);
  if (err || !req) {
    FetchOutcome out;
    out.request = std::move(req);
    out.err = err ? err : ErrUnableToCreateRequest();
    return out;
  }
  return send(ctx, std::move(*req), q, cacheUse, above);
}

FetchOutcome RequestSender::FetchURL(const base::Context& ctx, const std::string& method, const std::string& url,
                                     const std::optional<std::string>& body, const RequestHeaders& headers,
                                     const Query& q, upstream::CacheUse cacheUse) const {
  FetchOutcome out;
  auto u = parseURL(url);
  if (!u.ok()) {
    out.err = u.error();
    return out;
  }
  httpclient::Request req;
  req.Method = method;
  req.URL = getPart(u->get(), CURLUPART_URL);
  req.Body = body;
  setSpecHeaders(req, headers);
  if (auto err = applyAuth(req)) {
    out.err = err;
    out.request = std::move(req);
    return out;
  }
  return send(ctx, std::move(req), q, cacheUse);
}

}  // namespace pluginclient
