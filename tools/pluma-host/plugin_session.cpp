/*
 * Opens and tears down the plugin connection of one run. Opening either creates a channel to a
 * given address or launches a child with its own socket directory, waits for its handshake and
 * connects to it. While a child is open, two globals under one mutex mirror the process and its
 * directory, so the signal thread can stop the one and delete the other without touching the
 * session. Closing shuts the child down first, then clears the globals and removes the directory.
 */
#include "plugin_session.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/format.h"

namespace plumahost {

namespace {

// What the signal thread must clean up; set while a session is open.
std::mutex liveMu;
// Borrowed from the session's process_, and null with --address. Close() clears it before that
// member is destroyed, so the signal thread is not left with a dangling pointer.
PluginProcess* liveProcess = nullptr;
std::string liveSocketDir;

void removeDir(const std::string& dir) {
  std::error_code ec;
  // The error_code overload reports file-system failures instead of throwing, which matters
  // because the session's destructor gets here through Close().
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::string defaultPlugin(const char* argv0) {
  // dist/bin/pluma-host → dist/vantora-pluma-datasource/pluma
  std::string self = argv0;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) self.assign(buf, static_cast<size_t>(n));
  std::string dir = self.substr(0, self.rfind('/'));
  return dir + "/../vantora-pluma-datasource/pluma";
}

std::string millis(std::chrono::steady_clock::duration d) {
  double ms = std::chrono::duration<double, std::milli>(d).count();
  return base::FormatFloat(std::round(ms * 10) / 10);
}

}  // namespace

void InstallStopSignalHandler() {
  // A closed output pipe (pluma-host ... | head -1) must not end pluma-host
  // before it stops the plugin: writes fail instead.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  // sigwait needs the signals blocked, or their default action would end the process. Threads
  // started later inherit this mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    bool stopped = false;
    {
      std::lock_guard<std::mutex> lock(liveMu);
      if (liveProcess) {
        liveProcess->Signal(SIGTERM);
        // WaitExit gives -1 both on timeout and for death by a signal. Alive() tells them apart,
        // so a plugin that SIGTERM already ended is not killed again.
        if (liveProcess->WaitExit(std::chrono::seconds(3)) == -1 && liveProcess->Alive()) liveProcess->Kill();
        stopped = true;
      }
      removeDir(liveSocketDir);
    }
    std::cerr << "pluma-host: stopped by signal " << sig << (stopped ? "; the plugin was stopped" : "") << "\n";
    // _exit runs no destructors, so the cleanup has to be finished above. SIGINT, number 2, gives
    // status 130.
    _exit(128 + sig);
  }).detach();
}

std::unique_ptr<grpc::ClientContext> CallContext(const HostOptions& options) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() +
                    std::chrono::milliseconds(static_cast<int64_t>(options.timeoutSeconds * 1000)));
  return ctx;
}

base::Result<std::unique_ptr<PluginSession>> PluginSession::Open(const HostOptions& options, const char* argv0,
                                                                 bool quiet) {
  std::unique_ptr<PluginSession> s(new PluginSession());
  s->options_ = options;
  // 2048 MiB in bytes would overflow an int, so values from 2047 up become INT32_MAX; 2046 still
  // gives 2145386496.
  int maxBytes = options.maxMessageMiB >= 2047 ? INT32_MAX : options.maxMessageMiB * 1024 * 1024;
  if (!options.address.empty()) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(maxBytes);
    s->channel_ = grpc::CreateCustomChannel(options.address, grpc::InsecureChannelCredentials(), args);
    return s;
  }
  std::string plugin = options.plugin.empty() ? defaultPlugin(argv0) : options.plugin;
  if (access(plugin.c_str(), X_OK) != 0)
    return base::Errorf("plugin executable not found: %s (use --plugin PATH)", plugin);

  LaunchOptions launch;
  launch.inheritEnv = true;
  launch.stopWithParent = true;  // even a SIGKILL of pluma-host stops the plugin
  launch.env = options.pluginEnv;
  // Set after pluginEnv is copied, so this value replaces one the user passed.
  launch.env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
  s->socketDir_ = MakeTempDir("pluma-host");
  launch.env["PLUGIN_UNIX_SOCKET_DIR"] = s->socketDir_;
  ClientIdentity identity;
  if (options.mtls) {
    identity = GenerateClientIdentity();
    launch.env["PLUGIN_CLIENT_CERT"] = identity.certPEM;
  }
  if (options.verbose) launch.keepStderr = false;
  // The pointer stays valid when s is returned, because the session lives on the heap and only its
  // unique_ptr moves. verbose is copied, as options is the caller's reference.
  launch.onStderrLine = [log = &s->sentRequests_, verbose = options.verbose](const std::string& line) {
    log->OnLogLine(line);
    if (verbose) std::cerr << line << "\n" << std::flush;
  };
  auto t0 = std::chrono::steady_clock::now();
  {
    // Start and registration share one lock, so the signal thread cannot do its cleanup between
    // them and miss a child that is already running.
    std::lock_guard<std::mutex> lock(liveMu);
    s->process_ = std::make_unique<PluginProcess>(plugin, std::move(launch));
    liveProcess = s->process_.get();
    liveSocketDir = s->socketDir_;
  }
  auto hs = s->process_->ReadHandshake(std::chrono::seconds(30));
  if (!hs || hs->fields.size() < 6) {
    std::string log = s->process_->Stderr();
    s->Close();
    return base::Errorf("the plugin gave no handshake line%s%s", log.empty() ? "" : "; its log:\n", log);
  }
  if (!quiet) std::cerr << "plugin started in " << millis(std::chrono::steady_clock::now() - t0) << " ms: " << hs->line << "\n";
  s->handshakeLine_ = hs->line;
  s->channel_ = s->process_->Connect(*hs, options.mtls ? &identity : nullptr, maxBytes);
  return s;
}

int PluginSession::Close() {
  // The destructor calls this again after an explicit Close(); the repeat returns 0, not the
  // earlier exit status.
  if (closed_) return 0;
  closed_ = true;
  int code = 0;
  if (process_) {
    // Generous: after a large answer the plugin's gRPC runtime can take ~10 s to exit.
    code = process_->Shutdown(channel_, std::chrono::seconds(30));
    // Locked only after Shutdown returns, so a stop signal during that wait can still reach the
    // child.
    std::lock_guard<std::mutex> lock(liveMu);
    liveProcess = nullptr;
    liveSocketDir.clear();
  }
  removeDir(socketDir_);
  return code;
}

PluginSession::~PluginSession() { Close(); }

}  // namespace plumahost
