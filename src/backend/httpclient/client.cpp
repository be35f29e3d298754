#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/httpclient/connection_pool.h"
#include "backend/httpclient/errors.h"
#include "base/descriptor_limit.h"
#include "base/strings.h"
#include "experimental/status/status_text.h"
#include "backend/httpclient/httpclient.h"
#include "backend/httpclient/system_roots.h"

namespace httpclient {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Everything one transfer's callbacks touch.
struct Transfer {
  base::Error cancelled;  // the context's error when the transfer was aborted
  Response resp;
  int64_t maxBody = 0;
  int64_t alreadyRead = 0;  // counted against maxBody by earlier pages
  bool overLimit = false;
  bool handshakeTimedOut = false;
  int socketErrno = 0;  // errno of a socket that could not be made
  int64_t headerBytes = 0;  // of the answer being read
  bool inBody = false;      // its body has started
  bool headersTooLarge = false;
  bool expectBody = true;   // false for a HEAD request
};

// The body buffer is sized once from the answer's Content-Length (never
// past the body limit, nor past kReservedBodyBytes: a length is only a
// promise).
constexpr int64_t kReservedBodyBytes = 16 << 20;

void reserveBody(Transfer& t, std::string_view value) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n <= 0) return;
  if (t.maxBody > 0) n = std::min(n, std::max<int64_t>(0, t.maxBody - t.alreadyRead));
  n = std::min(n, kReservedBodyBytes);
  if (n > static_cast<int64_t>(t.resp.Body.capacity())) t.resp.Body.reserve(static_cast<size_t>(n));
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->inBody = true;
  if (t->maxBody > 0 && t->alreadyRead + static_cast<int64_t>(t->resp.Body.size() + len) > t->maxBody) {
    t->overLimit = true;
    return 0;  // aborts the transfer with a write error
  }
  t->resp.Body.append(data, len);
  return len;
}

// A header line's part without its optional white space and line end.
std::string_view trim(std::string_view s) { return base::TrimSpaceTab(base::TrimLineEnd(s)); }

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (an interim one or one after a redirect) starts over.
    t->resp.Headers = Header();
    t->headerBytes = 0;
    t->inBody = false;
  }
  t->headerBytes += static_cast<int64_t>(len);
  if (t->headerBytes > kMaxResponseHeaderBytes) {
    t->headersTooLarge = true;
    return 0;  // aborts the transfer with a write error
  }
  if (line.substr(0, 5) == "HTTP/") {
    auto sp = line.find(' ');
    t->resp.Proto = std::string(trim(line.substr(0, sp)));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : trim(line.substr(sp + 1));
    auto sp2 = rest.find(' ');
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : trim(rest.substr(sp2 + 1));
    t->resp.Status = std::string(reason);  // completed with the code after the transfer
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (t->expectBody && base::EqualFoldASCII(name, "Content-Length")) reserveBody(*t, value);
  t->resp.Headers.Add(name, value);
  return len;
}

int watchIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// libcurl names no server for an IP address and the URL's host otherwise;
// a configured server name replaces it in the client hello.
void onTLSInfo(const SSL* ssl, int where, int) {
  auto* watch = static_cast<HandshakeWatch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), watchIndex()));
  if (!watch) return;
  if (where & SSL_CB_HANDSHAKE_START) {
    if (!watch->started) watch->started = std::chrono::steady_clock::now();
    const char* current = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!watch->serverName.empty() && (!current || watch->serverName != current))
      SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), watch->serverName.c_str());
  }
  if (where & SSL_CB_HANDSHAKE_DONE) watch->started.reset();
}

// What a connection's TLS set-up adds to libcurl's: the client's shared
// system roots (unless the data source names its own CA), a fixed server
// name to send and verify instead of the URL's host (client-certificate
// set-ups name the server explicitly), and the handshake watch.
struct TLSSetup {
  SystemRoots* roots = nullptr;
  const std::string* serverName = nullptr;
  HandshakeWatch* watch = nullptr;
};

CURLcode onSSLContext(CURL* curl, void* sslctx, void* user) {
  const auto* setup = static_cast<const TLSSetup*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (setup->watch) {
    SSL_CTX_set_ex_data(ctx, watchIndex(), setup->watch);
    SSL_CTX_set_info_callback(ctx, &onTLSInfo);
  }
  if (setup->roots) {
    char* file = nullptr;
    char* dir = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CAINFO, &file);  // libcurl's built-in defaults
    curl_easy_getinfo(curl, CURLINFO_CAPATH, &dir);
    X509_STORE* store = setup->roots->Get(file, dir);
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(ctx, store);
  }
  if (setup->serverName) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, setup->serverName->c_str(), setup->serverName->size()) != 1)
      return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// Sockets that a child process of the plugin must not inherit. A socket
// that would take one of the descriptors kept in reserve is given back, as
// if none had been left. Why a socket could not be made is kept: libcurl
// only reports a failed connect.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) {
    static_cast<Transfer*>(user)->socketErrno = errno;
  } else if (base::InDescriptorReserve(fd)) {
    close(fd);
    static_cast<Transfer*>(user)->socketErrno = EMFILE;
    fd = CURL_SOCKET_BAD;
  }
  return fd;
}

curl_blob blobOf(const std::string& s) {
  curl_blob b{};
  b.data = const_cast<char*>(s.data());
  b.len = s.size();
  b.flags = CURL_BLOB_COPY;
  return b;
}

}  // namespace

namespace {

// Runs one transfer to its end, or until ctx is done or a TLS handshake
// takes longer than handshakeLimit. The poll wakes at least every 200 ms
// and at the context's deadline.
CURLcode runTransfer(const Handle& hd, const base::Context& ctx, std::chrono::milliseconds handshakeLimit,
                     Transfer& t, std::string& failure) {
  hd.watch->started.reset();
  std::shared_ptr<Waker> waker = hd.state->waker;
  waker->attach(hd.multi);
  auto hook = ctx.OnCancel([waker] { waker->wake(); });
  CURLcode rc = CURLE_OK;
  if (curl_multi_add_handle(hd.multi, hd.easy) != CURLM_OK) {
    waker->detach();
    failure = "cannot start the transfer";
    return CURLE_FAILED_INIT;
  }
  int running = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(hd.multi, &running);
    if (mc != CURLM_OK) {
      failure = curl_multi_strerror(mc);
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (!running) break;
    if (auto err = ctx.Err()) {
      t.cancelled = err;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (hd.watch->started && std::chrono::steady_clock::now() - *hd.watch->started > handshakeLimit) {
      t.handshakeTimedOut = true;
      rc = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    long waitMs = 200;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now()).count();
      waitMs = std::clamp<long>(static_cast<long>(left) + 1, 0, waitMs);
    }
    mc = curl_multi_poll(hd.multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    if (mc != CURLM_OK) {
      failure = curl_multi_strerror(mc);
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  if (!running && rc == CURLE_OK) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(hd.multi, &left))
      if (m->msg == CURLMSG_DONE && m->easy_handle == hd.easy) rc = m->data.result;
  }
  waker->detach();
  curl_multi_remove_handle(hd.multi, hd.easy);
  return rc;
}

}  // namespace

namespace {

// What a connection of this client is made with. Clients with equal keys
// may use each other's connections: nothing else of theirs lives in one.
std::string poolKey(const ClientOptions& o) {
  std::string key = "keepalive=" + std::to_string(o.KeepAlive.count()) +
                    " idle=" + std::to_string(o.MaxIdleConnections) + "/" +
                    std::to_string(o.IdleConnTimeout.count()) + "s";
  if (o.TLS) {
    key += " verify=" + std::string(o.TLS->InsecureSkipVerify ? "no" : "yes");
    key += " server-name=" + o.TLS->ServerName;
    key += " roots=" + o.TLS->RootCAsPEM;  // the whole text: equal roots, equal trust
  }
  return key;
}

PoolLimits limitsOf(const ClientOptions& o) {
  PoolLimits l;
  if (o.MaxIdleConnections > 0) l.maxIdle = static_cast<size_t>(o.MaxIdleConnections);
  if (o.IdleConnTimeout.count() > 0) l.idleTimeout = o.IdleConnTimeout;
  return l;
}

// Origins whose shared pool a client keeps at hand; further ones (pages on
// other hosts, say) are looked up each time.
constexpr size_t kOriginsKept = 16;

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)), env_(EnvProxy::FromProcess()) {
  globalInit();
  // A client certificate is presented by the connection (and by a TLS
  // session resumed from it), and a proxy tunnel carries the proxy's
  // credentials: such connections are this client's alone.
  const bool ownConnections = (options_.TLS && !options_.TLS->ClientCertPEM.empty()) ||
                              !options_.SocksProxyURL.empty();
  if (ownConnections)
    ownPool_ = PrivatePool(limitsOf(options_));
  else
    poolKey_ = poolKey(options_);
}

Client::~Client() = default;

std::shared_ptr<ConnectionPool> Client::poolFor(const std::string& origin) const {
  if (ownPool_) return ownPool_;
  {
    std::lock_guard<std::mutex> g(poolsMu_);
    for (const auto& [o, p] : pools_)
      if (o == origin) return p;
  }
  return newPool(origin);
}

std::shared_ptr<ConnectionPool> Client::poolForURL(std::string_view url) const {
  if (ownPool_) return ownPool_;
  {
    // A URL written exactly as an origin kept at hand, followed by its path,
    // query or fragment, has that origin: no parse needed.
    std::lock_guard<std::mutex> g(poolsMu_);
    for (const auto& [o, p] : pools_)
      if (!o.empty() && url.size() >= o.size() && url.compare(0, o.size(), o) == 0 &&
          (url.size() == o.size() || url[o.size()] == '/' || url[o.size()] == '?' || url[o.size()] == '#'))
        return p;
  }
  return poolFor(OriginOf(url));
}

std::shared_ptr<ConnectionPool> Client::newPool(const std::string& origin) const {
  auto pool = SharedPool(poolKey_, origin, limitsOf(options_));
  std::lock_guard<std::mutex> g(poolsMu_);
  if (pools_.size() < kOriginsKept) pools_.emplace_back(origin, pool);
  return pool;
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& original,
                                  const DoOptions& opts) const {
  if (auto err = ctx.Err()) return NewURLError(OperationName(original.Method), ShownURL(original), err);
  std::shared_ptr<ConnectionPool> pool = poolForURL(original.URL);
  int takeErrno = 0;
  Handle hd = pool->Take(&takeErrno);
  if (!hd.easy) {
    if (takeErrno == EMFILE || takeErrno == ENFILE) return DescriptorsExhaustedError(original, takeErrno);
    if (base::DescriptorsExhausted()) return DescriptorsExhaustedError(original, EMFILE);
    return base::Error::New("unable to create request");
  }
  struct Giver {
    ConnectionPool* pool;
    Handle h;
    ~Giver() { pool->Give(h); }
  } giver{pool.get(), hd};
  CURL* h = hd.easy;
  const ClientOptions& o = options_;
  hd.watch->serverName = o.TLS ? o.TLS->ServerName : std::string();

  // Redirects are followed here rather than by libcurl, so that what a hop
  // to another origin carries is decided by this client: no credential
  // header goes there. Every hop is one transfer of this handle.
  // The request of each hop: the original one until a redirect.
  const Request* hop = &original;
  std::optional<Request> redirected;
  long newConnections = 0;
  for (long redirects = 0;; ++redirects) {
    std::string location;
    auto resp = doTransfer(&hd, *pool, ctx, *hop, opts, location);
    if (!resp.ok()) return resp.error();
    newConnections += resp->NewConnections;
    if (location.empty()) {
      resp->NewConnections = newConnections;
      return resp;
    }
    if (redirects >= o.MaxRedirects)
      return NewURLError(OperationName(original.Method), location, base::Error::New("stopped after 10 redirects"));
    Request next = original;
    next.URL = location;
    const int code = resp->StatusCode;
    if ((code == 301 || code == 302 || code == 303) && hop->Method != "GET" && hop->Method != "HEAD") {
      next.Method = "GET";
      next.Body.reset();
    } else {
      next.Method = hop->Method;
      next.Body = hop->Body;
    }
    if (OriginOf(location) != OriginOf(original.URL)) {
      for (const auto& name : original.CredentialHeaders) next.Headers.Del(name);
      next.Headers.Del("Authorization");
      next.Headers.Del("Cookie");
    }
    redirected = std::move(next);
    hop = &*redirected;
    curl_easy_reset(h);
    hd.state->shape.clear();
  }
}

base::Result<Response> Client::doTransfer(const void* handle, ConnectionPool& pool, const base::Context& ctx,
                                          const Request& req, const DoOptions& opts, std::string& location) const {
  const Handle& hd = *static_cast<const Handle*>(handle);
  CURL* h = hd.easy;
  Transfer t;
  t.maxBody = opts.MaxBodyBytes;
  t.alreadyRead = opts.AlreadyRead;
  t.expectBody = req.Method != "HEAD";
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  const ClientOptions& o = options_;

  // A header that could end the line early would let its value write other
  // headers: refused, naming the field but never showing the value.
  for (const auto& [k, v] : req.Headers.Fields()) {
    bool badName = k.empty() || k.find_first_of(":\r\n\0 \t", 0, 6) != std::string::npos;
    if (badName || v.find_first_of("\r\n\0", 0, 3) != std::string::npos)
      return NewURLError(OperationName(req.Method), ShownURL(req),
                         base::Error::New("invalid header field " + std::string(badName ? "name" : "value") + " for " +
                                          (badName ? std::string("a header") : "\"" + std::string(k) + "\"")));
  }

  // The proxy is always set explicitly, so curl's own reading of the
  // environment never applies: the SOCKS proxy when configured (no direct
  // fallback), else the environment's proxy for this URL, else none.
  const std::string envProxy = o.SocksProxyURL.empty() ? env_.For(req.URL) : std::string();
  const std::string& proxyURL = o.SocksProxyURL.empty() ? envProxy : o.SocksProxyURL;
  const bool acceptEncoding = !req.Headers.Has("Accept-Encoding");
  const bool verify = !(o.TLS && o.TLS->InsecureSkipVerify);
  const bool ownRoots = o.TLS && !o.TLS->RootCAsPEM.empty();

  // What decides which options this transfer sets. The handles of a pool
  // serve clients of one TLS configuration (the pool's key), so within a
  // pool the rest follows from these; a transfer of the shape the handle
  // had last sets only what changes per request, any other starts from
  // libcurl's defaults.
  HandleState& state = *hd.state;
  std::string& shape = state.nextShape;
  shape.clear();
  shape += req.Method;
  shape += req.Body ? "|body|" : "|none|";
  shape += ctx.Deadline() ? 'd' : '-';
  shape += acceptEncoding ? 'z' : '-';
  shape += std::to_string(o.ConnectTimeout.count());
  shape += '|';
  shape += std::to_string(o.KeepAlive.count());
  shape += '|';
  shape += std::to_string(o.IdleConnTimeout.count());
  shape += '|';
  shape += proxyURL;
  const bool sameShape = shape == state.shape;
  if (!sameShape) {
    if (!state.shape.empty()) curl_easy_reset(h);
    state.shape.swap(shape);
  }

  // Headers: exactly the request's, plus a user agent; curl's own Accept,
  // Expect and form Content-Type are suppressed. The list of the last
  // transfer is sent again while its lines are the same.
  std::string& lines = state.nextLines;
  lines.clear();
  for (const auto& [k, v] : req.Headers.Fields()) {
    lines += k;
    if (v.empty()) {
      lines += ';';
    } else {
      lines += ": ";
      lines += v;
    }
    lines += '\0';
  }
  if (!req.Headers.Has("Accept")) lines.append("Accept:\0", 8);
  if (!req.Headers.Has("Expect")) lines.append("Expect:\0", 8);
  if (!req.Headers.Has("Content-Type")) lines.append("Content-Type:\0", 14);
  if (!req.Headers.Has("User-Agent") && !o.UserAgent.empty()) {
    lines += "User-Agent: ";
    lines += o.UserAgent;
    lines += '\0';
  }
  if (lines != state.headerLines || !state.headers) {
    curl_slist* raw = nullptr;
    for (size_t at = 0; at < lines.size(); at = lines.find('\0', at) + 1) {
      curl_slist* next = curl_slist_append(raw, lines.c_str() + at);
      if (!next) {
        curl_slist_free_all(raw);
        return base::Error::New("unable to create request");
      }
      raw = next;
    }
    curl_slist_free_all(state.headers);
    state.headers = raw;
    state.headerLines.swap(lines);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, state.headers);

  // Set by every transfer: what belongs to this request.
  // The URL is sent as it is: no dot segments are removed, and the query
  // keeps the bytes it was given (libcurl re-composing it would change
  // percent-escapes, which signing upstreams compare exactly).
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  if (auto deadline = ctx.Deadline()) {
    // A little past the deadline, so the context reports it first and the
    // failure reads as the caller's deadline rather than curl's timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count()) + 20));
  }

  // Method and body.
  if (req.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (req.Body) {
    if (req.Method != "POST") curl_easy_setopt(h, CURLOPT_POST, 1L), curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body->data());
  } else if (req.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }

  TLSSetup setup;
  setup.watch = hd.watch;
  if (o.TLS && !o.TLS->InsecureSkipVerify && !o.TLS->ServerName.empty()) setup.serverName = &o.TLS->ServerName;
  // libcurl reads no roots of its own; the set-up callback installs the
  // client's shared store.
  if (verify && !ownRoots) setup.roots = &pool.Roots();
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &setup);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  // Set when the shape changed: what the handle's pool and the client fix.
  if (!sameShape) {
    curl_easy_setopt(h, CURLOPT_SHARE, pool.Share());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.ConnectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.KeepAlive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.KeepAlive.count()));
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.IdleConnTimeout.count()));
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    if (acceptEncoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

    // TLS (copied by libcurl).
    if (o.TLS) {
      const TLSOptions& tls = *o.TLS;
      if (!tls.RootCAsPEM.empty()) {
        curl_blob ca = blobOf(tls.RootCAsPEM);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
      }
      if (!tls.ClientCertPEM.empty() && !tls.ClientKeyPEM.empty()) {
        curl_blob cert = blobOf(tls.ClientCertPEM);
        curl_blob key = blobOf(tls.ClientKeyPEM);
        curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
        curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
        curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
      }
      if (tls.InsecureSkipVerify) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      } else if (!tls.ServerName.empty()) {
        // OpenSSL checks the name given; curl's own check would use the URL host.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      }
    }
    if (verify && !ownRoots) {
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // A resumed session's client hello would go out without the configured
    // server name (the server then answers with its default certificate):
    // such connections always make a full handshake.
    if (!hd.watch->serverName.empty()) curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);

    curl_easy_setopt(h, CURLOPT_PROXY, proxyURL.c_str());
    if (!proxyURL.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, "");

    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  }

  std::string failure;
  CURLcode rc = runTransfer(hd, ctx, o.TLSHandshakeTimeout, t, failure);
  if (rc != CURLE_OK) {
    TransferFailure f;
    f.code = rc;
    f.detail = !failure.empty() ? failure : errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    f.osErrno = static_cast<int>(osErrno);
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
    if (ip && *ip) f.remoteAddr = std::string(ip) + ":" + std::to_string(port);
    double connectTime = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connectTime);
    f.connected = connectTime > 0;
    f.overLimit = t.overLimit;
    f.limit = t.maxBody;
    f.limitVariable = std::string(opts.LimitVariable);
    f.cancelled = t.cancelled ? t.cancelled : ctx.Err();
    f.handshakeTimedOut = t.handshakeTimedOut;
    f.socketErrno = t.socketErrno;
    // libcurl's own refusals of large headers: one line longer than it
    // keeps ("Out of memory"), or too many bytes over a chain of redirects.
    f.headersTooLarge = t.headersTooLarge || (rc == CURLE_OUT_OF_MEMORY && !t.inBody) ||
                        (rc == CURLE_RECV_ERROR && f.detail.rfind("Too large response headers", 0) == 0);
    if (!o.SocksProxyURL.empty() && o.ProxyDialError) {
      long localPort = 0;
      curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &localPort);
      if (localPort > 0 && localPort <= 65535) f.dialError = o.ProxyDialError(static_cast<uint16_t>(localPort));
    }
    return TransferError(req, f, o.SocksProxyURL);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  t.resp.StatusCode = static_cast<int>(code);
  std::string reason = t.resp.Status.empty() ? status::StatusText(t.resp.StatusCode) : t.resp.Status;
  t.resp.Status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
  t.resp.URL = effective ? effective : req.URL;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &t.resp.NewConnections);
  static constexpr std::array<long, 5> kRedirects{301, 302, 303, 307, 308};
  char* redirect = nullptr;
  if (std::find(kRedirects.begin(), kRedirects.end(), code) != kRedirects.end() &&
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect && *redirect)
    location = redirect;
  return std::move(t.resp);
}

}  // namespace httpclient
