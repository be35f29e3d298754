// Starts a plugin executable as the dashboard host does, reads its handshake
// line, connects to its socket and stops it again. One launcher for
// pluma-host, the end-to-end tests and the load driver (the helpers that
// only tests and benchmarks need live in tests/support).
//
// Both output pipes are read continuously by a thread of the launcher, so the
// plugin never blocks on its log. Standard error can be kept whole (tests),
// handed over line by line as it arrives (pluma-host --verbose, the load
// driver's scan), or both.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

struct LaunchOptions {
  std::vector<std::string> args;
  // Set on top of a minimal environment (PATH, HOME, TMPDIR, TZ, sanitizer
  // options) or, with inheritEnv, on top of this process's whole environment.
  std::map<std::string, std::string> env;
  bool inheritEnv = false;
  bool withCookie = true;  // vantora_plugin_type=datasource
  bool keepStderr = true;  // false: Stderr() stays empty (long runs)
  std::string stdinPath;   // read as standard input; empty: inherited
  // The child gets SIGTERM when the thread that started it ends (even by
  // SIGKILL of this process): for a launcher whose starting thread lives
  // as long as the child should.
  bool stopWithParent = false;
  // Called on the reader thread with each standard-error line (no line feed).
  std::function<void(const std::string&)> onStderrLine;
  // Resource limits (RLIMIT_NOFILE, RLIMIT_NPROC...) set in the child before
  // exec, soft and hard alike (raising a hard limit takes root).
  std::map<int, rlim_t> limits;
  // Non-zero: the child runs as this user and group id. A process limit
  // binds only a process that does not run as root.
  uid_t runAsUser = 0;
};

class PluginProcess {
 public:
  explicit PluginProcess(std::string executable, LaunchOptions options);
  PluginProcess(std::string executable, std::vector<std::string> args, std::map<std::string, std::string> env,
                bool withCookie = true, bool inheritEnv = false);
  ~PluginProcess();  // kills the process (by pid) if it still runs
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // Reads the first stdout line; nullopt on EOF or timeout.
  std::optional<Handshake> ReadHandshake(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for exit; returns the exit status, or -1 on timeout / signal.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Asks the plugin to stop through its controller service, waits for its
  // exit and kills it (by pid) when it does not stop in time. Returns the
  // exit status, or -1 when it had to be killed or died of a signal.
  int Shutdown(const std::shared_ptr<grpc::Channel>& channel,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Kills the process (by pid) and waits for it.
  void Kill();
  // False once the process has exited; *waitStatus gets the wait status.
  bool Alive(int* waitStatus = nullptr);

  // Everything read from stdout/stderr so far (after WaitExit: everything).
  std::string Stdout();
  std::string Stderr();
  pid_t pid() const { return pid_; }
  void Signal(int sig);

  // A channel to the handshake address: insecure, or mutual TLS with the
  // server certificate from the handshake and this client identity.
  // maxReceiveBytes > 0 raises gRPC's 4 MiB receive limit.
  std::shared_ptr<grpc::Channel> Connect(const Handshake& hs, const ClientIdentity* identity = nullptr,
                                         int maxReceiveBytes = 0);

 private:
  void readLoop();
  bool reap(bool block);  // true once exited; mu_ held
  void waitReader(std::chrono::milliseconds timeout);

  LaunchOptions options_;
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;

  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::string out_, err_, errPartial_;
  bool outClosed_ = false, readerDone_ = false;
  bool exited_ = false;
  int waitStatus_ = 0;

  bool stopReading_ = false;
  std::thread reader_;
};

// A fresh temporary directory under TMPDIR, removed by the caller.
std::string MakeTempDir(const std::string& prefix = "pluma-e2e");

}  // namespace plumahost
