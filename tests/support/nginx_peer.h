// nginx on 127.0.0.1 for tests that need a real HTTP/TLS server: a private
// directory, a free port and the shared part of the configuration; the test
// writes its own server blocks. Ended by its pid with the Process.
#pragma once

#include <string>

#include "support/peers.h"

namespace support {

class NginxPeer {
 public:
  // Makes the directory and picks the port, so server blocks can name them.
  bool Prepare(const std::string& dirPrefix, std::string* why) {
    if (!Run("test -x /usr/sbin/nginx")) {
      *why = "nginx is not installed";
      return false;
    }
    dir_ = TempDir(dirPrefix);
    port_ = FreePort();
    return true;
  }
  // httpDirectives go into the http block before serverBlocks.
  bool Start(const std::string& httpDirectives, const std::string& serverBlocks, std::string* why) {
    std::string conf = "worker_processes 1;\npid " + dir_ + "/nginx.pid;\nerror_log " + dir_ + "/error.log;\n" +
                       "events {}\nhttp {\n access_log off;\n" + httpDirectives + " client_body_temp_path " + dir_ +
                       "; proxy_temp_path " + dir_ + "; fastcgi_temp_path " + dir_ + "; uwsgi_temp_path " + dir_ +
                       "; scgi_temp_path " + dir_ + ";\n" + serverBlocks + "}\n";
    WriteFile(dir_ + "/nginx.conf", conf);
    if (!proc_.Start({"/usr/sbin/nginx", "-c", dir_ + "/nginx.conf", "-p", dir_, "-g", "daemon off;"}, dir_ + "/out") ||
        !WaitForPort(port_)) {
      *why = "nginx did not start: " + ReadFile(dir_ + "/error.log");
      return false;
    }
    return true;
  }
  const std::string& Dir() const { return dir_; }
  int Port() const { return port_; }
  std::string ListenTLS(const std::string& extra = "") const {
    return "  listen 127.0.0.1:" + std::to_string(port_) + " ssl" + extra + ";\n";
  }
  std::string HttpsURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  Process proc_;
  std::string dir_;
  int port_ = 0;
};

}  // namespace support
