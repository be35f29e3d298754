// A local nginx that serves one fixed JSON answer at /get, for load drivers.
// It runs in the foreground as a child of the driver and never outlives it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace benchsupport {

// {"headers": {...}} padded to exactly 1024 bytes, as a request-echo
// service answers /get.
std::string EchoAnswer1K();

class StaticNginx {
 public:
  // Serves body at http://127.0.0.1:<port>/get with 4 workers; files go to dir.
  StaticNginx(std::string dir, std::string body);
  ~StaticNginx();  // stops it
  StaticNginx(const StaticNginx&) = delete;
  StaticNginx& operator=(const StaticNginx&) = delete;

  // Serves HTTPS with this certificate and key instead; call before Start.
  void UseTLS(std::string certPath, std::string keyPath) {
    cert_ = std::move(certPath);
    key_ = std::move(keyPath);
  }
  // Starts it on a free port and waits until the port accepts connections.
  bool Start();
  void Stop();
  int Port() const { return port_; }
  std::string BaseURL() const {
    return (cert_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
  }

 private:
  std::string dir_, body_, cert_, key_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A started nginx serving EchoAnswer1K from a new temporary directory, or
// nullptr (with a message on standard error) when it did not start.
std::unique_ptr<StaticNginx> StartEchoNginx();

}  // namespace benchsupport
