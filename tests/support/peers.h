// Local peers for tests: processes started on 127.0.0.1 and ended by their
// pid — a request-echo server, a TLS front with a test CA, and a small
// server with an OAuth2 token endpoint and misbehaving answers.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

// A child process; stopped (SIGTERM, then SIGKILL) when destroyed.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();

  // Starts argv[0] (a path) with these arguments; output goes to logPath.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath);
  void Stop();
  pid_t pid() const { return pid_; }
  bool Running() const;

 private:
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, int timeoutMs = 15000);
// A fresh temporary directory (removed by the caller or left in /tmp).
std::string TempDir(const std::string& prefix);
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& data);
// The repository root (PLUMA_SOURCE_DIR or the compiled-in default).
std::string SourceDir();
// The Debian python interpreter that has the peers' modules.
std::string SystemPython();
// Runs a shell command; true on exit status 0.
bool Run(const std::string& command);

// A server process on 127.0.0.1 with a directory of its own (its
// configuration, data and log), ended by pid with the object.
class LoopbackPeer {
 public:
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 protected:
  // Picks the port and the directory (before the configuration is written).
  void prepare(const std::string& dirPrefix) {
    port_ = FreePort();
    dir_ = TempDir(dirPrefix);
  }
  // Starts argv with its output in dir_/log and waits for the port; false
  // with *why ("<name> did not start: <its log>") when it does not come up.
  bool launch(const std::string& name, const std::vector<std::string>& argv, std::string* why) {
    if (proc_.Start(argv, dir_ + "/log") && WaitForPort(port_, 30000)) return true;
    if (why) *why = name + " did not start: " + ReadFile(dir_ + "/log");
    return false;
  }

  Process proc_;
  int port_ = 0;
  std::string dir_;
};

// The request-echo server under gunicorn.
class HttpbinServer {
 public:
  // Empty when the packages are missing (the reason is in *why).
  static std::optional<HttpbinServer> Start(std::string* why);
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  Process proc_;
  int port_ = 0;
};

// A test PKI made with the openssl command: a CA, a server certificate for
// 127.0.0.1, localhost and pluma.test, a client certificate, and a second
// unrelated CA.
struct TestPKI {
  std::string dir;
  std::string caCert, caKey;          // PEM texts
  std::string serverCert, serverKey;
  std::string clientCert, clientKey;
  std::string otherCACert;
  // Paths of the same files.
  std::string caCertPath, serverCertPath, serverKeyPath;
  static std::optional<TestPKI> Generate(std::string* why);
};

// A TLS listener that relays to a plain TCP port (python ssl module).
class TLSFront {
 public:
  // requireClientCert: the client must present a certificate from the CA.
  static std::optional<TLSFront> Start(const TestPKI& pki, int backendPort, bool requireClientCert,
                                       std::string* why);
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  Process proc_;
  int port_ = 0;
};

// The OAuth2 token endpoint (POST /token) and odd answers (see test_server.py).
struct TestServerOptions {
  std::string clientId = "pluma-client";
  std::string clientSecret = "pluma-client-secret";
  std::string scopes;          // required scope text ("a b"), empty: any
  int expiresIn = 3600;
  bool formCredentialsOnly = false;  // rejects basic client authentication
};
class TestServer {
 public:
  static std::optional<TestServer> Start(const TestServerOptions& opts, std::string* why);
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // GET /stats as JSON text.
  std::string Stats() const;
  void Stop() { proc_.Stop(); }

 private:
  Process proc_;
  int port_ = 0;
};

// A SOCKS5 proxy with user/password authentication whose outgoing
// connections leave from 127.0.0.2, so a target can tell proxied traffic.
class SocksProxy {
 public:
  static std::optional<SocksProxy> Start(const std::string& user, const std::string& pass, std::string* why);
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Stop() { proc_.Stop(); }

 private:
  Process proc_;
  int port_ = 0;
};

// A plain HTTP GET through the curl command line (test set-up only).
std::string CurlGet(const std::string& url);

}  // namespace support
