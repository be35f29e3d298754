#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "backend/httpclient/errors.h"
#include "backend/httpclient/httpclient.h"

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
  const base::Context* ctx = nullptr;
  base::Error cancelled;  // the context's error when the transfer was aborted
  Response resp;
  int64_t maxBody = 0;
  bool overLimit = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->maxBody > 0 && static_cast<int64_t>(t->resp.Body.size() + len) > t->maxBody) {
    t->overLimit = true;
    return 0;  // aborts the transfer with a write error
  }
  t->resp.Body.append(data, len);
  return len;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (an interim one or one after a redirect) starts over.
    t->resp.Headers = Header();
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
  t->resp.Headers.Add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  base::Error err = t->ctx->Err();
  if (err) {
    t->cancelled = err;
    return 1;
  }
  return 0;
}

// Verifies the server certificate against a fixed name instead of the URL's
// host (client-certificate set-ups name the server explicitly).
CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
  auto* name = static_cast<const std::string*>(user);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(sslctx));
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name->c_str(), name->size()) != 1) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

curl_blob blobOf(const std::string& s) {
  curl_blob b{};
  b.data = const_cast<char*>(s.data());
  b.len = s.size();
  b.flags = CURL_BLOB_COPY;
  return b;
}

}  // namespace

// The share handle (connection cache, DNS cache, TLS sessions) of one client
// and its idle easy handles.
struct Client::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idleMu;
  std::vector<CURL*> idle;

  Pool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(d)].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(d)].unlock();
  }
  CURL* take() {
    {
      std::lock_guard<std::mutex> g(idleMu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard<std::mutex> g(idleMu);
    idle.push_back(h);
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)), env_(EnvProxy::FromProcess()) {
  globalInit();
  pool_ = std::make_unique<Pool>();
}

Client::~Client() = default;

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req,
                                  const DoOptions& opts) const {
  if (auto err = ctx.Err()) return NewURLError(OperationName(req.Method), req.URL, err);
  CURL* h = pool_->take();
  if (!h) return base::Error::New("unable to create request");
  struct Giver {
    Pool* pool;
    CURL* h;
    ~Giver() { pool->give(h); }
  } giver{pool_.get(), h};

  Transfer t;
  t.ctx = &ctx;
  t.maxBody = opts.MaxBodyBytes;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  const ClientOptions& o = options_;

  curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.MaxRedirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.ConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.KeepAlive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.KeepAlive.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, o.MaxIdleConnections);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.IdleConnTimeout.count()));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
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

  // A header that could end the line early would let its value write other
  // headers: refused, naming the field but never showing the value.
  for (const auto& [k, v] : req.Headers.Fields()) {
    bool badName = k.empty() || k.find_first_of(":\r\n\0 \t", 0, 6) != std::string::npos;
    if (badName || v.find_first_of("\r\n\0", 0, 3) != std::string::npos)
      return NewURLError(OperationName(req.Method), req.URL,
                         base::Error::New("invalid header field " + std::string(badName ? "name" : "value") + " for " +
                                          (badName ? std::string("a header") : "\"" + k + "\"")));
  }

  // Headers: exactly the request's, plus a user agent; curl's own Accept,
  // Expect and form Content-Type are suppressed.
  curl_slist* raw = nullptr;
  for (const auto& [k, v] : req.Headers.Fields()) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    raw = curl_slist_append(raw, line.c_str());
  }
  if (!req.Headers.Has("Accept")) raw = curl_slist_append(raw, "Accept:");
  if (!req.Headers.Has("Expect")) raw = curl_slist_append(raw, "Expect:");
  if (!req.Headers.Has("Content-Type")) raw = curl_slist_append(raw, "Content-Type:");
  if (!req.Headers.Has("User-Agent") && !o.UserAgent.empty())
    raw = curl_slist_append(raw, ("User-Agent: " + o.UserAgent).c_str());
  std::unique_ptr<curl_slist, SlistFree> headers(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!req.Headers.Has("Accept-Encoding")) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

  // TLS.
  curl_blob ca{}, cert{}, key{};
  if (o.TLS) {
    const TLSOptions& tls = *o.TLS;
    if (!tls.RootCAsPEM.empty()) {
      ca = blobOf(tls.RootCAsPEM);
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (!tls.ClientCertPEM.empty() && !tls.ClientKeyPEM.empty()) {
      cert = blobOf(tls.ClientCertPEM);
      key = blobOf(tls.ClientKeyPEM);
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
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &tls.ServerName);
    }
  }

  // The proxy is always set explicitly, so curl's own reading of the
  // environment never applies: the SOCKS proxy when configured (no direct
  // fallback), else the environment's proxy for this URL, else none.
  const std::string envProxy = o.socksProxyURL.empty() ? env_.For(req.URL) : std::string();
  const std::string& proxyURL = o.socksProxyURL.empty() ? envProxy : o.socksProxyURL;
  curl_easy_setopt(h, CURLOPT_PROXY, proxyURL.c_str());
  if (!proxyURL.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, "");

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    TransferFailure f;
    f.code = rc;
    f.detail = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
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
    f.cancelled = t.cancelled ? t.cancelled : ctx.Err();
    return TransferError(req, f, o.socksProxyURL);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  t.resp.StatusCode = static_cast<int>(code);
  std::string reason = t.resp.Status.empty() ? StatusText(t.resp.StatusCode) : t.resp.Status;
  t.resp.Status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
  t.resp.URL = effective ? effective : req.URL;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &t.resp.NewConnections);
  return std::move(t.resp);
}

}  // namespace httpclient
