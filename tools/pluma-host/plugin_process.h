// Starts a plugin executable as the dashboard host does,
// reads its handshake line and connects to its socket (pluma-host and the
// end-to-end tests).
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumahost {

struct Handshake {
  std::string line;  // without the line feed
  std::vector<std::string> fields;
  int coreVersion = 0;
  int appVersion = 0;
  std::string network, address, protocol, certBase64;
};

struct ClientIdentity {
  std::string certPEM;
  std::string keyPEM;
};

// A self-signed client certificate and key (for PLUGIN_CLIENT_CERT).
ClientIdentity GenerateClientIdentity();

class PluginProcess {
 public:
  // env: variables set on top of a minimal environment (PATH, HOME, TMPDIR,
  // sanitizer options) or, with inheritEnv, on top of this process's whole
  // environment; withCookie adds vantora_plugin_type=datasource.
  PluginProcess(std::string executable, std::vector<std::string> args, std::map<std::string, std::string> env,
                bool withCookie = true, bool inheritEnv = false);
  ~PluginProcess();  // kills the process (by pid) if it still runs

  // Reads the first stdout line; nullopt on EOF or timeout.
  std::optional<Handshake> ReadHandshake(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for exit; returns the exit status, or -1 on timeout / signal.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything read from stdout/stderr so far (after WaitExit: everything).
  std::string Stdout();
  std::string Stderr();
  pid_t pid() const { return pid_; }
  void Signal(int sig);

  // A channel to the handshake address: insecure, or mutual TLS with the
  // server certificate from the handshake and this client identity.
  std::shared_ptr<grpc::Channel> Connect(const Handshake& hs, const ClientIdentity* identity = nullptr);

 private:
  void drain(bool block, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  bool exited_ = false;
  int status_ = -1;
};

// Path of a built executable (from PLUMA_BINARY_DIR).
std::string BuiltExecutable(const std::string& relativePath);

// A fresh temporary directory, removed by the caller.
std::string MakeTempDir();

}  // namespace plumahost
