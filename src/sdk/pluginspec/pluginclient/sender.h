// The request sender of one service: builds its requests (URL composition
// with a cache of composed URLs, query encoding, credentials), runs the
// customization middlewares, adds the OAuth2 token, and sends them through
// the service's upstream layer (cache, coalescing, rate limit,
// Retry-After) over its transport (TLS settings, secure SOCKS proxy). It
// also masks what the service sends as secrets in texts that leave the
// plugin. Built once per service; safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/httpclient/httpclient.h"
#include "backend/proxy/options.h"
#include "base/context.h"
#include "base/result.h"
#include "data/frame.h"
#include "sdk/pluginspec/pluginclient/customizations.h"
#include "sdk/pluginspec/pluginclient/exchange.h"
#include "sdk/pluginspec/pluginclient/plan.h"
#include "sdk/pluginspec/pluginclient/query.h"
#include "sdk/pluginspec/pluginclient/redact.h"
#include "sdk/pluginspec/pluginclient/service_definition.h"
#include "sdk/pluginspec/pluginclient/upstream/upstream.h"
#include "sdk/pluginspec/pluginclient/url_cache.h"

namespace pluginclient {

class TokenSource;

// What the service's HTTP client is built from besides the TLS settings:
// the data source's secure SOCKS proxy options (absent: no proxy).
struct HTTPClientOptions {
  std::optional<proxy::Options> ProxyOptions;
  // Who the data source is to the upstream state shared with other host
  // replicas (upstream.h's SharedScope::instance).
  std::string SharedInstance;
};

// What a service's requests travel through: the HTTP client of its TLS
// settings and proxy, the OAuth2 token source over that same client (a
// client-credentials method only), and the upstream layer of its cache,
// rate-limit and retry settings. Shared by the senders of one service.
struct Transport {
  std::shared_ptr<const httpclient::Client> http;
  std::shared_ptr<TokenSource> tokens;
  std::shared_ptr<const upstream::Upstream> upstream;
};

// Errors: the TLS and proxy messages as "error creating http client. %w",
// the settings' policy errors as they are.
base::Result<Transport> NewTransport(const ServiceDefinition& service, const HTTPClientOptions& options);

class RequestSender {
 public:
  RequestSender(ServiceDefinitionPtr service, Transport transport, std::vector<MiddlewareFunc> middlewares = {});

  // A request relative to the base URL. cacheUse says whether the response
  // cache may answer it (queries: yes; health checks: no).
  // headers: the spec's (request_headers.h); the auth method's headers
  // replace any of the same name. above: the layer above the response
  // cache that may answer instead.
  FetchOutcome Fetch(const base::Context& ctx, const std::string& method, const std::string& path,
                     const std::optional<std::string>& body, const RequestHeaders& headers, const UrlValues& values,
                     const Query& q, upstream::CacheUse cacheUse,
                     const upstream::Upstream::AboveCache* above = nullptr) const;
  // A request to a URL given whole (pagination links).
  FetchOutcome FetchURL(const base::Context& ctx, const std::string& method, const std::string& url,
                        const std::optional<std::string>& body, const RequestHeaders& headers, const Query& q,
                        upstream::CacheUse cacheUse) const;

  // The text with this service's secrets (and current access token)
  // replaced by "xxxxx"; with a request, also the values of its secret
  // spec headers.
  std::string Redact(std::string text, const httpclient::Request* req = nullptr) const;
  // The same in the frames of an answer (an upstream may echo the
  // request's credentials).
  void RedactFrames(data::Frames& frames, const httpclient::Request* req = nullptr) const;

  // What the sender sends through (New gives it to the sender that adds the
  // customization middlewares).
  const pluginclient::Transport& SharedTransport() const { return transport_; }
  // The OAuth2 token source (client credentials only; null otherwise).
  const std::shared_ptr<TokenSource>& OAuth2Tokens() const { return transport_.tokens; }

 private:
  friend struct ServiceClientTestAccess;  // the request-building tests

  FetchOutcome send(const base::Context& ctx, httpclient::Request req, const Query& q, upstream::CacheUse cacheUse,
                    const upstream::Upstream::AboveCache* above = nullptr) const;
  // The request (absent when none could be built) and any error; an
  // authentication error comes with the request.
  std::pair<std::optional<httpclient::Request>, base::Error> getRequest(
      const std::string& method, const std::string& path, const std::optional<std::string>& body,
      const RequestHeaders& headers, const UrlValues& values) const;
  base::Error applyAuth(httpclient::Request& req) const;
  // The values of the request's secret spec headers.
  std::vector<std::string> requestSecrets(const httpclient::Request& req) const;
  std::string currentToken() const;

  ServiceDefinitionPtr service_;
  Transport transport_;
  std::vector<MiddlewareFunc> middlewares_;
  SentSecrets secrets_;
  mutable UrlCache urlCache_;
};

// Whether a URL has the scheme, host and port of the base URL (compared
// exactly); false when either does not parse.
bool sameHost(const std::string& baseUrl, const std::string& url);

}  // namespace pluginclient
