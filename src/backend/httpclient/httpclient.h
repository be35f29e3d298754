// The outbound HTTP client of a service: a libcurl transport with
// connection reuse (a pool of handles that keep their connections), TLS
// client settings, redirects, proxy variables from the
// environment, an optional SOCKS proxy, cancellation through the caller's
// context and an optional bound on the response body. Failures come back
// as errors carrying typed transport details (see experimental/status) so
// the error-source classification does not depend on message texts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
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
// to letter case. Names and values are kept in one text, so a header of a
// few fields costs two allocations however many it holds.
class Header {
 public:
  using Field = std::pair<std::string_view, std::string_view>;
  class FieldList;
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
  // The fields as views, valid until the header changes.
  FieldList Fields() const;
  bool Empty() const { return spans_.empty(); }

 private:
  struct Span {
    size_t name = 0, nameLen = 0, value = 0, valueLen = 0;
  };
  static constexpr size_t kFewFields = 8;
  static constexpr size_t kFewBytes = 256;
  std::string_view nameAt(size_t i) const { return std::string_view(text_).substr(spans_[i].name, spans_[i].nameLen); }
  std::string_view valueAt(size_t i) const {
    return std::string_view(text_).substr(spans_[i].value, spans_[i].valueLen);
  }
  std::string text_;
  std::vector<Span> spans_;
};

// A header's fields, iterated as (name, value) views.
class Header::FieldList {
 public:
  class iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using reference = Field;
    using pointer = void;
    using iterator_category = std::forward_iterator_tag;
    iterator() = default;
    iterator(const Header* h, size_t i) : h_(h), i_(i) {}
    Field operator*() const { return {h_->nameAt(i_), h_->valueAt(i_)}; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Header* h_ = nullptr;
    size_t i_ = 0;
  };
  explicit FieldList(const Header* h) : h_(h) {}
  iterator begin() const { return {h_, 0}; }
  iterator end() const { return {h_, h_->spans_.size()}; }
  size_t size() const { return h_->spans_.size(); }
  bool empty() const { return h_->spans_.empty(); }
  friend bool operator==(const FieldList& a, const FieldList& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  const Header* h_;
};

inline Header::FieldList Header::Fields() const { return FieldList(this); }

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
  // the environment variable an operator changes it with (a name that
  // lives as long as the process).
  std::string_view LimitVariable;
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
