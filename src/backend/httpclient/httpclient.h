// The outbound HTTP client of a service: a libcurl transport with
// connection reuse (a pool of handles that keep their connections), TLS
// client settings, redirects, proxy variables from the
// environment, an optional SOCKS proxy, cancellation through the caller's
// context and an optional bound on the response body. Failures come back
// as errors carrying typed transport details (see experimental/status) so
// the error-source classification does not depend on message texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/httpclient/env_proxy.h"
#include "base/context.h"
#include "base/result.h"

namespace httpclient {

// Header fields in the order they were added; names compared without regard
// to letter case.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  // The same without a copy; valid until the header changes.
  std::string_view Lookup(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name by this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  static constexpr size_t kFewFields = 8;
  std::vector<Field> fields_;
};

// "content-type" -> "Content-Type": each hyphen-separated word capitalised.
std::string CanonicalHeaderKey(std::string_view name);

struct Request {
  std::string Method = "GET";
  std::string URL;
  Header Headers;
  std::optional<std::string> Body;  // absent: no body
  // Names of the headers that carry credentials (an auth method's API key
  // headers, say): never sent on after a redirect to another scheme, host
  // or port. Authorization and Cookie are always treated so.
  std::vector<std::string> CredentialHeaders;
  // Names of URL query parameters that carry credentials (an API key sent
  // in the query string): their values are masked wherever the URL is shown.
  std::vector<std::string> SecretQueryKeys;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto;   // "HTTP/1.1", "HTTP/2"
  Header Headers;      // of the final answer (after redirects)
  std::string Body;
  std::string URL;     // the URL that answered (after redirects)
  long NewConnections = 0;  // connections opened for this exchange (0: reused)
};

// TLS client settings of one service.
struct TLSOptions {
  // PEM certificates that replace the system roots (empty: system roots).
  std::string RootCAsPEM;
  // Client certificate presented to the server (both or neither).
  std::string ClientCertPEM;
  std::string ClientKeyPEM;
  // The name the server certificate must carry (empty: the URL's host).
  std::string ServerName;
  bool InsecureSkipVerify = false;
};

struct ClientOptions {
  std::optional<TLSOptions> TLS;
  // When non-empty every connection goes through this SOCKS proxy
  // ("socks5h://user:pass@127.0.0.1:PORT"); there is never a direct
  // fallback. Filled from the data source's secure SOCKS proxy options.
  std::string SocksProxyURL;
  // Kept alive as long as the client uses SocksProxyURL (the local bridge
  // behind it).
  std::shared_ptr<const void> ProxyHold;
  // The classified dial error behind a refused proxy connection, looked up
  // by the local port of the client's connection to SocksProxyURL (the
  // bridge records it); nil when none is known.
  std::function<base::Error(uint16_t localPort)> ProxyDialError;
  std::chrono::milliseconds ConnectTimeout{30000};
  std::chrono::seconds KeepAlive{30};
  long MaxRedirects = 10;
  // Idle connections kept per upstream origin, and how long one may stay
  // idle before it is closed. Clients without a client certificate or
  // proxy tunnel share their connections with every client of the same
  // TLS configuration (credentials travel in each request).
  long MaxIdleConnections = 100;
  std::chrono::seconds IdleConnTimeout{90};
  // From the first TLS handshake message to the end of the handshake.
  std::chrono::milliseconds TLSHandshakeTimeout{10000};
  // Sent when the request names no user agent.
  std::string UserAgent = "pluma-http-client/1.1";
};

struct DoOptions {
  // Positive: fail once the body grows past this many bytes (decoded bytes:
  // a compressed answer counts what it unpacks to).
  int64_t MaxBodyBytes = 0;
  // Bytes already counted against MaxBodyBytes by earlier requests of the
  // same call (the pages before this one).
  int64_t AlreadyRead = 0;
  // Where the limit comes from when it is not the host's response limit:
  // the environment variable an operator changes it with.
  std::string LimitVariable;
};

// The typed detail of a body cut off at the limit.
struct BodyLimitExceeded : base::ErrorDetail {
  int64_t limit = 0;
  std::string variable;  // empty for the host's response limit
};
// Marker of a response body that exceeded the limit.
const base::Error& ErrBodyLimitExceeded();

// The most bytes of header lines (status line included) one answer may
// carry: libcurl refuses any single line longer than this on its own, so
// an answer beyond it in one line or in many gets the same error,
// "response headers larger than 102400 bytes" (downstream).
inline constexpr int64_t kMaxResponseHeaderBytes = 100 * 1024;

// Checks PEM inputs the way construction reports them.
// "the CA certificate cannot be verified, ..." etc. are left to the caller;
// these only answer whether the material is usable.
bool ValidCertificatesPEM(std::string_view pem);
bool ValidKeyPairPEM(std::string_view certPem, std::string_view keyPem);

class ConnectionPool;  // connection_pool.h

class Client {
 public:
  // Validates nothing beyond what curl needs; see ValidCertificatesPEM.
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. Cancelling ctx (or its
  // deadline) aborts the transfer. Safe for concurrent use.
  base::Result<Response> Do(const base::Context& ctx, const Request& req,
                            const DoOptions& opts = {}) const;

  const ClientOptions& Options() const { return options_; }

 private:
  // The pool of the requests to this origin ("scheme://host:port").
  std::shared_ptr<ConnectionPool> poolFor(const std::string& origin) const;
  // The same for the origin of a URL.
  std::shared_ptr<ConnectionPool> poolForURL(std::string_view url) const;
  std::shared_ptr<ConnectionPool> newPool(const std::string& origin) const;
  // One exchange on a pooled handle (a Handle of connection_pool.h),
  // without following redirects; a redirect's target URL is left in
  // location.
  base::Result<Response> doTransfer(const void* handle, ConnectionPool& pool, const base::Context& ctx,
                                    const Request& req, const DoOptions& opts, std::string& location) const;
  ClientOptions options_;
  EnvProxy env_;
  // Set for a client whose connections are its own; otherwise the shared
  // pools of poolKey_, the ones used so far kept at hand.
  std::shared_ptr<ConnectionPool> ownPool_;
  std::string poolKey_;
  mutable std::mutex poolsMu_;
  mutable std::vector<std::pair<std::string, std::shared_ptr<ConnectionPool>>> pools_;
};

using ClientPtr = std::shared_ptr<const Client>;

// "scheme://host:port" of a URL (lower case, the scheme's default port
// filled in); "" when it does not parse.
std::string OriginOf(std::string_view url);

// The Go-style operation name of a method in transport errors ("Get", "Post").
std::string OperationName(std::string_view method);

}  // namespace httpclient
