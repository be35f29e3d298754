/*
 * Runs a Python HTTP server as a child process and reads its request statistics back over HTTP, so
 * no counts are kept on this side.
 */
#include "support/counting_server.h"

#include <cstdlib>
#include <sstream>

namespace support {

std::optional<CountingServer> CountingServer::Start(std::string* why) {
  CountingServer s;
  s.port_ = FreePort();
  std::string dir = TempDir("pluma-counting");
  // If the port never opens, the early return destroys s, which also stops a child that did start.
  if (!s.proc_.Start({SystemPython(), SourceDir() + "/tests/support/counting_server.py", "--port",
                      std::to_string(s.port_)},
                     dir + "/log") ||
      !WaitForPort(s.port_)) {
    if (why) *why = "counting server did not start: " + ReadFile(dir + "/log");
    return std::nullopt;
  }
  return s;
}

int CountingServer::Count(const std::string& path) const {
  // "/get" becomes /_count/get; a reply that does not begin with a number reads as 0.
  return std::atoi(CurlGet(URL() + "/_count" + path).c_str());
}

int CountingServer::Peak() const { return std::atoi(CurlGet(URL() + "/_peak").c_str()); }

std::vector<double> CountingServer::Times(const std::string& path) const {
  std::vector<double> out;
  std::istringstream in(CurlGet(URL() + "/_times" + path));
  // The reply holds one time per line; an empty one gives an empty vector.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(std::atof(line.c_str()));
  return out;
}

}  // namespace support
