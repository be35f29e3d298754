#include "backend/httpclient/env_proxy.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "base/strings.h"

namespace httpclient {

namespace {

bool isLoopback(const std::string& host) {
  if (host == "localhost" || (host.size() > 10 && host.substr(host.size() - 10) == ".localhost")) return true;
  if (host.rfind("127.", 0) == 0) return true;
  return host == "::1" || host == "[::1]";
}

// Whether NO_PROXY excludes host (with port).
bool excluded(const std::string& noProxy, const std::string& host, const std::string& port) {
  for (const std::string& piece : base::Split(noProxy, ',')) {
    std::string entry = base::ToLowerASCII(base::TrimASCIISpace(piece));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entryPort;
    if (auto c = entry.rfind(':'); c != std::string::npos && entry.find(']') == std::string::npos &&
                                   entry.find(':') == c) {
      entryPort = entry.substr(c + 1);
      entry = entry.substr(0, c);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (entry.front() == '.') entry = entry.substr(1);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

EnvProxy EnvProxy::FromEnvironment(const std::function<std::optional<std::string>(const char*)>& getenv) {
  auto first = [&](const char* a, const char* b) {
    if (auto v = getenv(a); v && !v->empty()) return *v;
    if (auto v = getenv(b); v && !v->empty()) return *v;
    return std::string();
  };
  EnvProxy p;
  p.httpProxy = first("HTTP_PROXY", "http_proxy");
  p.httpsProxy = first("HTTPS_PROXY", "https_proxy");
  p.noProxy = first("NO_PROXY", "no_proxy");
  return p;
}

EnvProxy EnvProxy::FromProcess() {
  return FromEnvironment([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
}

std::string EnvProxy::For(std::string_view url) const {
  if (httpProxy.empty() && httpsProxy.empty()) return {};
  CURLU* u = curl_url();
  std::string scheme, host, port;
  std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char *s = nullptr, *h = nullptr, *p = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = base::ToLowerASCII(s);
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) host = base::ToLowerASCII(h);
    if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && p) port = p;
    curl_free(s);
    curl_free(h);
    curl_free(p);
  }
  curl_url_cleanup(u);
  if (host.empty() || isLoopback(host) || excluded(noProxy, host, port)) return {};
  return scheme == "https" ? httpsProxy : httpProxy;
}

}  // namespace httpclient
