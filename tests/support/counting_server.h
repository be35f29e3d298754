// A local server that counts the requests it answers per path and can
// delay, pad or refuse (429 with Retry-After) them; see counting_server.py.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/peers.h"

namespace support {

class CountingServer {
 public:
  static std::optional<CountingServer> Start(std::string* why);
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests answered so far, for one path ("/delay/500/get") or in all.
  int Count(const std::string& path = "") const;
  // Arrival times (seconds of a monotonic clock) of the requests for a path.
  std::vector<double> Times(const std::string& path) const;
  // The most requests it was answering at one time.
  int Peak() const;

 private:
  Process proc_;
  int port_ = 0;
};

}  // namespace support
