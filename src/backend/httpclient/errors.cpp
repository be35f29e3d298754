#include "backend/httpclient/errors.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/descriptor_limit.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "experimental/status/classify.h"
#include "experimental/status/source.h"

namespace httpclient {

namespace {

std::string hostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  return host;
}

// "host:port" of a URL, with the scheme's default port.
std::string hostPortOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && h && p)
      out = std::string(h) + ":" + p;
    curl_free(h);
    curl_free(p);
  }
  curl_url_cleanup(u);
  return out;
}

// Removes the proxy's credentials from a text curl produced.
std::string scrub(std::string text, std::string_view proxyURL) {
  if (proxyURL.empty()) return text;
  auto scheme = proxyURL.find("://");
  auto at = proxyURL.rfind('@');
  if (scheme == std::string_view::npos || at == std::string_view::npos || at < scheme) return text;
  std::string userinfo(proxyURL.substr(scheme + 3, at - scheme - 3));
  auto colon = userinfo.find(':');
  std::vector<std::string> secrets{userinfo};
  if (colon != std::string::npos && colon + 1 < userinfo.size()) secrets.push_back(userinfo.substr(colon + 1));
  for (const auto& s : secrets) {
    size_t pos;
    while (!s.empty() && (pos = text.find(s)) != std::string::npos) text.replace(pos, s.size(), "xxxxx");
  }
  return text;
}

}  // namespace

std::string OriginOf(std::string_view url) {
  // Every request asks this of its URL, and one thread mostly sends the
  // same URL again: the last answer is kept.
  thread_local std::string lastURL, lastOrigin;
  if (!lastURL.empty() && url == lastURL) return lastOrigin;
  CURLU* u = curl_url();
  std::string out;
  const std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && scheme && host && port) {
      out = base::ToLowerASCII(std::string(scheme) + "://" + host + ":" + port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  lastURL.assign(url);
  lastOrigin = out;
  return out;
}

const base::Error& ErrBodyLimitExceeded() {
  static const base::Error e = base::Error::Sentinel("response body exceeds the response limit");
  return e;
}

std::string RedactURL(std::string_view url) { return base::MaskURLPassword(url); }

std::string RedactURL(std::string_view url, const std::vector<std::string>& secretKeys) {
  std::string out = base::MaskURLPassword(url);
  if (secretKeys.empty()) return out;
  return MaskQueryValues(out, secretKeys);
}

std::string MaskQueryValues(std::string_view url, const std::vector<std::string>& secretKeys) {
  std::string out(url);
  if (secretKeys.empty()) return out;
  const size_t query = out.find('?');
  if (query == std::string::npos) return out;
  const size_t end = std::min(out.find('#', query), out.size());
  std::string masked = out.substr(0, query + 1);
  size_t pos = query + 1;
  while (pos <= end) {
    size_t amp = std::min(out.find('&', pos), end);
    std::string_view pair = std::string_view(out).substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    const std::string key = base::QueryUnescape(pair.substr(0, eq));
    if (eq != std::string_view::npos &&
        std::find(secretKeys.begin(), secretKeys.end(), key) != secretKeys.end()) {
      masked.append(pair.substr(0, eq + 1));
      masked += "xxxxx";
    } else {
      masked.append(pair);
    }
    if (amp < end) masked += '&';
    pos = amp + 1;
  }
  masked.append(out, end, std::string::npos);
  return masked;
}

std::string ShownURL(const Request& req) { return RedactURL(req.URL, req.SecretQueryKeys); }

base::Error NewURLError(const std::string& op, const std::string& url, const base::Error& cause) {
  return status::NewURLError(op, RedactURL(url), cause);
}

base::Error DescriptorsExhaustedError(const Request& req, int errnum) {
  std::string text;
  if (errnum == ENFILE) {
    text = "socket: too many open files in system (the system's table of open files is full)";
  } else {
    errnum = EMFILE;
    const int64_t limit = base::DescriptorLimit();
    text = "socket: too many open files (the plugin has reached its limit of " +
           (limit > 0 ? std::to_string(limit) + " " : std::string()) + "open file descriptors)";
  }
  auto cause = base::Error::WithCause(text, status::NewSyscallError("socket", errnum));
  return status::PluginError(
      NewURLError(OperationName(req.Method), ShownURL(req), status::NewNetOpError("dial", "tcp", hostPortOf(req.URL), cause)));
}

base::Error TransferError(const Request& req, const TransferFailure& f, std::string_view proxyURL) {
  const std::string op = OperationName(req.Method);
  const std::string detail = scrub(f.detail, proxyURL);
  auto urlErr = [&](const base::Error& cause) { return NewURLError(op, ShownURL(req), cause); };

  if (f.overLimit) {
    auto d = std::make_shared<BodyLimitExceeded>();
    d->limit = f.limit;
    d->variable = f.limitVariable;
    auto e = (f.limitVariable.empty()
                  ? base::Errorf("response body larger than the response limit of %d bytes", f.limit)
                  : base::Errorf("response body larger than the response size cap of %d bytes (set with %s)", f.limit,
                                 f.limitVariable))
                 .WithMarker(ErrBodyLimitExceeded())
                 .WithDetail(d);
    return status::DownstreamError(e);
  }
  // The caller's cancellation or deadline wins over whatever curl saw.
  if (f.cancelled) return urlErr(f.cancelled);
  if (f.headersTooLarge)
    return urlErr(status::DownstreamError(
        base::Errorf("response headers larger than %d bytes", kMaxResponseHeaderBytes)));
  if (f.handshakeTimedOut) return urlErr(status::NewTimeoutError("net/http: TLS handshake timeout"));
  // curl only saw the proxy refuse; the proxy's dialer knows why.
  if (f.dialError) return urlErr(f.dialError);
  // No socket for the connection: the plugin ran out of descriptors (a
  // name lookup that could not open its files fails the same way).
  if (f.socketErrno == EMFILE || f.socketErrno == ENFILE) return DescriptorsExhaustedError(req, f.socketErrno);
  if ((f.code == CURLE_COULDNT_CONNECT || f.code == CURLE_COULDNT_RESOLVE_HOST || f.code == CURLE_OUT_OF_MEMORY ||
       f.code == CURLE_FAILED_INIT) &&
      base::DescriptorsExhausted())
    return DescriptorsExhaustedError(req, EMFILE);

  switch (static_cast<CURLcode>(f.code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return urlErr(status::NewNetOpError(f.connected ? "read" : "dial", "tcp", f.remoteAddr,
                                          status::NewTimeoutError("i/o timeout")));
    case CURLE_COULDNT_CONNECT: {
      int err = f.osErrno ? f.osErrno : ECONNREFUSED;
      std::string addr = f.remoteAddr.empty() ? hostPortOf(req.URL) : f.remoteAddr;
      return urlErr(status::NewNetOpError("dial", "tcp", addr, status::NewSyscallError("connect", err)));
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return urlErr(status::NewNetOpError("dial", "tcp", "",
                                          status::NewDNSError(hostOf(req.URL), "no such host", true, false)));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return urlErr(status::NewNetOpError("proxyconnect", "tcp", "", base::Error::New(detail)));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return urlErr(status::NewTLSCertificateError("tls: failed to verify certificate: " + detail));
    case CURLE_GOT_NOTHING:
      return urlErr(status::ErrEOF());
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      const char* netop = f.code == CURLE_RECV_ERROR ? "read" : "write";
      if (f.osErrno) return urlErr(status::NewNetOpError(netop, "tcp", f.remoteAddr, status::NewSyscallError(netop, f.osErrno)));
      return urlErr(status::NewNetOpError(netop, "tcp", f.remoteAddr, status::ErrEOF()));
    }
    case CURLE_PARTIAL_FILE:
      return urlErr(base::Error::New("unexpected EOF"));
    case CURLE_TOO_MANY_REDIRECTS:
      return urlErr(base::Error::New("stopped after 10 redirects"));
    case CURLE_UNSUPPORTED_PROTOCOL:
      return urlErr(base::Error::New("unsupported protocol scheme"));
    case CURLE_URL_MALFORMAT:
      return urlErr(base::Error::New("malformed URL: " + detail));
    default:
      return urlErr(base::Error::New(detail));
  }
}

}  // namespace httpclient
