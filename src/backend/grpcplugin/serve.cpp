// The framework serve loop exactly as the host sees it: magic cookie,
// protocol negotiation, Unix socket, automatic mutual TLS, handshake line,
// stdio forwarding, and the controller's Shutdown.
#include <fcntl.h>
#include <grp.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "backend/grpcplugin/auto_mtls.h"
#include "backend/grpcplugin/call_context.h"
#include "backend/grpcplugin/framework_services.h"
#include "backend/grpcplugin/handshake.h"
#include "backend/grpcplugin/multiplex_listener.h"
#include "backend/grpcplugin/reflection_v1.h"
#include "backend/grpcplugin/servers.h"
#include "backend/log/json_logger.h"
#include "backend/log/logger.h"
#include "backend/tls/certificates.h"
#include "base/format.h"
#include "base/strings.h"

namespace grpcplugin {

namespace {

// Threads kept waiting for calls between calls (see the server set-up).
constexpr int kMaxWaitingCallThreads = 256;

void writeStderr(std::string_view text) {
  ssize_t n = ::write(2, text.data(), text.size());
  (void)n;
}

// An error that the serve loop has already logged or written out.
base::Error reported(const base::Error& err) { return err.WithMarker(backend::log::ErrReported()); }
base::Error reported(std::string message) { return reported(base::Error::New(std::move(message))); }

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Reserves a unique path "plugin<digits>" in dir: the file is created,
// closed and removed so the socket can be bound there.
base::Result<std::string> reserveSocketPath(const std::string& dir) {
  std::random_device rd;
  std::mt19937_64 rng(rd());
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = dir + "/plugin" + std::to_string(rng() % 4294967295ULL);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
      return path;
    }
    if (errno != EEXIST) return base::Error::New("createtemp " + dir + "/plugin*: " + base::ErrnoText(errno));
  }
  return base::Error::New("createtemp " + dir + "/plugin*: too many attempts");
}

// Gives the socket file to the configured group with mode 0660.
base::Error applySocketGroup(const std::string& path, const std::string& group) {
  gid_t gid;
  char* end = nullptr;
  errno = 0;
  long numeric = strtol(group.c_str(), &end, 10);
  if (!group.empty() && end && *end == '\0' && errno == 0) {
    gid = static_cast<gid_t>(numeric);
  } else {
    struct group* g = getgrnam(group.c_str());
    if (!g) {
      return base::Errorf("failed to find gid from %q: %w", group,
                          base::Error::New("group: unknown group " + group));
    }
    gid = g->gr_gid;
  }
  if (chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0)
    return base::Error::New("chown " + path + ": " + base::ErrnoText(errno));
  if (chmod(path.c_str(), 0660) != 0) return base::Error::New("chmod " + path + ": " + base::ErrnoText(errno));
  return {};
}

// While serving, SIGINT is ignored (each one is logged) and SIGTERM stops
// the plugin as the controller's Shutdown does, so the socket file is
// removed. The handler only writes the signal number to a pipe; a helper
// thread does the rest.
std::atomic<int> gInterrupts{0};
int gSignalPipe[2] = {-1, -1};

void onSignal(int sig) {
  if (sig == SIGINT) gInterrupts.fetch_add(1);
  char c = static_cast<char>(sig);
  ssize_t n = ::write(gSignalPipe[1], &c, 1);
  (void)n;
}

void watchSignals(const std::shared_ptr<backend::log::JSONLogger>& logger, std::shared_ptr<ShutdownSignal> shutdown) {
  if (pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::thread([logger, shutdown] {
    char c;
    int seen = 0;
    while (true) {
      ssize_t n = ::read(gSignalPipe[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (c == SIGTERM) {
        logger->Debug("plugin received terminate signal, stopping");
        shutdown->Trigger();
        continue;
      }
      seen++;
      logger->Trace("plugin received interrupt signal, ignoring", {"count", seen});
    }
  }).detach();
}

void routeGRPCLog(gpr_log_func_args* args) {
  auto logger = backend::log::FrameworkLogger();
  backend::log::Args kv = {"file", args->file ? args->file : "", "line", args->line};
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: logger->Debug(args->message, kv); break;
    case GPR_LOG_SEVERITY_INFO: logger->Info(args->message, kv); break;
    default: logger->Error(args->message, kv); break;
  }
}

}  // namespace

void RouteGRPCLogs() { gpr_set_log_function(routeGRPCLog); }

int NegotiateProtocolVersion(const std::string& hostVersions, const std::vector<int>& served) {
  std::vector<int> offered;
  for (const std::string& entry : hostVersions.empty() ? std::vector<std::string>() : base::Split(hostVersions, ',')) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(entry.c_str(), &end, 10);
    bool valid = !entry.empty() && *end == '\0' && errno == 0 && !isspace(static_cast<unsigned char>(entry[0]));
    if (valid) {
      offered.push_back(static_cast<int>(v));
    } else {
      writeStderr(base::Sprintf("server sent invalid plugin version %q", entry));
    }
  }
  std::vector<int> sorted = served;
  std::sort(sorted.rbegin(), sorted.rend());
  for (int v : sorted)
    for (int o : offered)
      if (o == v) return v;
  return *std::min_element(served.begin(), served.end());
}

std::string HandshakeLine(int appVersion, const std::string& address, const std::string& certBase64,
                          bool multiplexFieldSet) {
  std::string line = base::Sprintf("%d|%d|%s|%s|%s|%s", kCoreProtocolVersion, appVersion, "unix", address, "grpc",
                                   certBase64);
  if (multiplexFieldSet) line += base::Sprintf("|%v", true);
  return line + "\n";
}

void KeepGRPCForProcessLifetime() {
  static bool kept = [] {
    grpc_init();
    return true;
  }();
  (void)kept;
}

base::Error Serve(const ServeOpts& opts) {
  RouteGRPCLogs();
  KeepGRPCForProcessLifetime();

  // 1. Magic cookie.
  if (std::string(kMagicCookieKey).empty() || std::string(kMagicCookieValue).empty()) {
    writeStderr(
        "Misconfigured ServeConfig given to serve this plugin: no magic cookie\n"
        "key or value was set. Please notify the plugin author and report\n"
        "this as a bug.\n");
    return reported("no magic cookie key or value was set");
  }
  if (env(kMagicCookieKey) != kMagicCookieValue) {
    writeStderr(
        "This binary is a plugin. These are not meant to be executed directly.\n"
        "Please execute the program that consumes these plugins, which will\n"
        "load any plugins automatically\n");
    return reported(base::Sprintf("the magic cookie %s is not %q", kMagicCookieKey, kMagicCookieValue));
  }

  // 2. Protocol version.
  int version = NegotiateProtocolVersion(env("PLUGIN_PROTOCOL_VERSIONS"), {kAppProtocolVersion});

  // 3. The framework logger.
  auto logger = backend::log::FrameworkLogger();

  // The plugin set, announced before the serve loop starts; its entries are
  // checked here, ahead of the server they are registered on (step 8).
  PluginSet plugins = NewPluginSet(opts);
  std::vector<std::string> names;
  for (const auto& [name, entry] : plugins) names.push_back(name);
  backend::log::DefaultLogger()->Debug("Serving plugin", {"plugins", names});
  struct exitedLine {
    ~exitedLine() { backend::log::DefaultLogger()->Debug("Plugin server exited"); }
  } exited;
  for (const auto& [name, entry] : plugins) {
    if (!entry->IsGRPC()) {
      base::Error err = base::Error::New(base::Sprintf("%q is not a GRPC-compatible plugin", name));
      logger->Error("protocol init", {"error", err});
      return reported(err);
    }
  }

  // 4. Listener path.
  std::string dir = env("PLUGIN_UNIX_SOCKET_DIR");
  if (dir.empty()) dir = env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  auto path = reserveSocketPath(dir);
  if (!path.ok()) {
    logger->Error("plugin init error", {"error", path.error()});
    return reported(path.error());
  }

  // 5. Automatic mutual TLS.
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  std::string certField;
  std::string clientCert = env("PLUGIN_CLIENT_CERT");
  if (!clientCert.empty()) {
    logger->Debug("configuring server automatic mTLS");
    std::string pool = tls::ParseCertificatePool(clientCert);
    if (pool.empty()) {
      logger->Error("client cert provided but failed to parse", {"cert", clientCert});
    }
    auto cert = GenerateServerCertificate();
    if (!cert.ok()) {
      logger->Error("failed to generate server certificate", {"error", cert.error()});
      abort();
    }
    if (pool.empty()) {
      // No host certificate parsed: trust only a certificate whose key is
      // discarded, so no client can authenticate (never the system roots).
      auto unusable = GenerateServerCertificate();
      if (!unusable.ok()) abort();
      pool = unusable->certPEM;
    }
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = pool;
    ssl.pem_key_cert_pairs.push_back({cert->keyPEM, cert->certPEM});
    creds = grpc::SslServerCredentials(ssl);
    certField = cert->derBase64;
  }

  // 6. Pipes for the replaced standard output and error.
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    std::string why = base::ErrnoText(errno);
    writeStderr(base::Sprintf("Error preparing plugin: %s\n", why));
    return reported("Error preparing plugin: " + why);
  }

  // 7. Multiplexing: the public socket speaks yamux and relays each stream
  // to the gRPC server on a private socket.
  std::string multiplex = env("PLUGIN_MULTIPLEX_GRPC");
  std::unique_ptr<MultiplexListener> mux;
  std::string grpcAddress = "unix:" + *path;
  if (MultiplexRequested(multiplex)) {
    auto listener = MultiplexListener::Listen(*path);
    if (!listener.ok()) {
      logger->Error("plugin init error", {"error", listener.error()});
      return reported(listener.error());
    }
    mux = std::move(*listener);
    grpcAddress = mux->ServerAddress();
  }

  // 8. The server with the program's and the framework's services.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  auto shutdown = std::make_shared<ShutdownSignal>();
  // Owned for the life of the process: its reader threads outlive serving.
  auto* stdio = new StdioService(outPipe[0], errPipe[0]);
  ControllerService controller(shutdown.get());
  BrokerService broker;
  std::vector<std::string> serviceNames = {"grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
                                           "grpc.reflection.v1alpha.ServerReflection", "plugin.GRPCBroker",
                                           "plugin.GRPCController", "plugin.GRPCStdio"};
  for (const auto& [name, entry] : plugins)
    if (!entry->ServiceName().empty()) serviceNames.push_back(entry->ServiceName());
  std::sort(serviceNames.begin(), serviceNames.end());
  ReflectionV1Service reflection(serviceNames);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(grpcAddress, creds);
  // A call's thread goes back to waiting for the next call instead of
  // exiting while fewer than this many wait: with the library's default of
  // two (or any bound below the host's concurrency), a steady stream of
  // concurrent calls makes and ends a thread for every few calls (stack
  // mappings, TLB flushes on every core, a fresh allocator cache). The
  // threads grow to the highest concurrency seen, up to this bound, and
  // stay; beyond it they end after the queue's idle timeout. None is made
  // before calls arrive.
  builder.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, kMaxWaitingCallThreads);
  if (opts.GRPCServer) opts.GRPCServer(builder);
  for (const auto& [name, entry] : plugins) entry->GRPCServer(builder);
  builder.RegisterService(&controller);
  builder.RegisterService(&broker);
  builder.RegisterService(stdio);
  builder.RegisterService(&reflection);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    base::Error err = base::Error::New("failed to start the gRPC server on " + *path);
    logger->Error("protocol init", {"error", err});
    unlink(path->c_str());
    return reported(err);
  }
  server->GetHealthCheckService()->SetServingStatus(true);
  server->GetHealthCheckService()->SetServingStatus("plugin", true);

  // 4, continued: the socket's group, once the server has bound the socket.
  std::string group = env("PLUGIN_UNIX_SOCKET_GROUP");
  if (!group.empty()) {
    if (base::Error e = applySocketGroup(*path, group)) {
      logger->Error("plugin init error", {"error", e});
      server->Shutdown(std::chrono::system_clock::now());
      unlink(path->c_str());
      return reported(e);
    }
  }

  // 11. Interrupts are ignored from now on (set up before the handshake so
  // that a host interrupting right after reading it cannot stop the plugin).
  watchSignals(logger, shutdown);

  // 9-10. Address and handshake.
  logger->Debug("plugin address", {"network", "unix", "address", *path});
  std::string line = HandshakeLine(version, *path, certField, !multiplex.empty());
  fflush(stdout);
  ssize_t written = ::write(1, line.data(), line.size());
  (void)written;

  // 12. Standard output and error now go to the host through StreamStdio;
  // the loggers keep their own descriptor of the original standard error.
  fflush(stdout);
  fflush(stderr);
  dup2(outPipe[1], 1);
  dup2(errPipe[1], 2);

  // 13-14. Serve until Shutdown or SIGTERM, then stop at once: open calls
  // are cancelled (their outbound requests abort), not drained.
  std::thread waiter([&] {
    shutdown->Wait();
    CancelAllCalls();
    stdio->Close();
    // A moment's grace lets the answer to Shutdown itself reach the host
    // (on a loaded machine its thread may need a while to be scheduled);
    // the server stops as soon as the cancelled calls have ended, which is
    // well within it.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  });
  server->Wait();
  shutdown->Trigger();
  waiter.join();
  if (mux) mux->Close();
  unlink(path->c_str());
  // Once serving has ended a second SIGTERM ends the process as usual.
  signal(SIGTERM, SIG_DFL);
  return {};
}

}  // namespace grpcplugin
