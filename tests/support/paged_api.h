// The paginated JSON API peer (paged_api.py) on 127.0.0.1, ended by pid.
#pragma once

#include <optional>
#include <string>

#include "support/peers.h"

namespace support {

class PagedAPI {
 public:
  // Empty when the interpreter is missing or the server does not come up.
  static std::optional<PagedAPI> Start(std::string* why) {
    PagedAPI api;
    api.port_ = FreePort();
    std::string script = SourceDir() + "/tests/support/paged_api.py";
    std::string log = TempDir("paged-api") + "/server.log";
    if (!api.proc_.Start({SystemPython(), script, std::to_string(api.port_)}, log) || !WaitForPort(api.port_)) {
      if (why) *why = "paged API did not start: " + ReadFile(log);
      return std::nullopt;
    }
    return api;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Requests per path, as JSON text.
  std::string Stats() const { return CurlGet(URL() + "/stats"); }
  void Reset() const { CurlGet(URL() + "/reset"); }

 private:
  Process proc_;
  int port_ = 0;
};

}  // namespace support
