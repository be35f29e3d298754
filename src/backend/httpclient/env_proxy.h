// The proxy of a request from the usual environment variables
// (HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy, NO_PROXY/no_proxy, the
// upper-case name winning), read once when a client is made. Requests to
// localhost and loopback addresses never use it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace httpclient {

struct EnvProxy {
  std::string httpProxy, httpsProxy, noProxy;

  static EnvProxy FromEnvironment(const std::function<std::optional<std::string>(const char*)>& getenv);
  static EnvProxy FromProcess();

  // The proxy URL for a request URL, or "" for a direct connection.
  std::string For(std::string_view url) const;
};

}  // namespace httpclient
