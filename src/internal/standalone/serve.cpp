// The standalone server, the dummy locator and removing stale copies.
#include <fcntl.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <vector>
#include <thread>

#include "backend/grpcplugin/call_context.h"
#include "backend/log/logger.h"
#include "base/format.h"
#include "internal/standalone/standalone.h"

namespace standalone {

namespace {

// Global because a signal handler receives no context pointer. It is shared by every StopSignals
// object, so only one may exist at a time.
int gSignalPipe[2] = {-1, -1};

// Does nothing but write one byte, since write is among the few calls allowed in a signal handler.
// GracefulStandaloneServe also calls it directly to wake its waiter thread.
void onStopSignal(int) {
  char c = 1;
  ssize_t n = write(gSignalPipe[1], &c, 1);
  (void)n;
}

// SIGINT and SIGTERM end the standalone server; the previous handlers come
// back when the server has stopped.
class StopSignals {
 public:
  StopSignals() {
    // The pipe has to exist before the handlers are installed, because a signal may arrive right
    // after sigaction.
    if (pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~StopSignals() {
    // The old handlers go back before the pipe is closed, so a later signal does not write to a
    // closed descriptor.
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    close(gSignalPipe[0]);
    close(gSignalPipe[1]);
  }
  void Wait() {
    char c;
    // A signal can interrupt the read itself, which is then retried until a byte arrives.
    while (read(gSignalPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  struct sigaction oldInt_ {}, oldTerm_ {};
};

// ":40123" becomes "[::]:40123"; an address with a host passes through unchanged.
std::string listenAddress(const std::string& address) {
  // ":40123" listens on all interfaces.
  if (!address.empty() && address[0] == ':') return "[::]" + address;
  return address;
}

// The running processes of this user whose executable is the file exe
// (same device and inode), other than this process. Another install or a
// copy of the plugin elsewhere is a different file and is left alone, as is
// a process of another user.
base::Result<std::vector<pid_t>> copiesOf(const std::string& exe) {
  struct stat target {};
  if (stat(exe.c_str(), &target) != 0) return base::Error::New("stat " + exe + ": " + strerror(errno));
  DIR* proc = opendir("/proc");
  if (!proc) return base::Error::New(std::string("open /proc: ") + strerror(errno));
  std::vector<pid_t> out;
  uid_t me = geteuid();
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Entries such as "self" or "meminfo" are not numbers and are skipped. Leaving out the own pid
    // keeps the caller from killing itself.
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    std::string base = std::string("/proc/") + e->d_name;
    struct stat owner {}, image {};
    if (stat(base.c_str(), &owner) != 0 || owner.st_uid != me) continue;
    // A process may exit during the scan, so a failed stat skips the entry and does not fail the
    // listing.
    if (stat((base + "/exe").c_str(), &image) != 0) continue;
    if (image.st_dev == target.st_dev && image.st_ino == target.st_ino) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return out;
}

}  // namespace

// Reports problems and returns, so a failed search does not stop the server from starting or
// cleaning up. SIGKILL gives the other copies no chance to run their own cleanup, which would
// delete the address and pid files this server has just written.
void FindAndKillCurrentPlugin(const std::string& dir) {
  try {
    auto exe = GetExecutableFromPluginJSON(dir);
    if (!exe.ok()) {
      fputs("missing executable in plugin.json (standalone)", stdout);
      fflush(stdout);
      return;
    }
    auto found = copiesOf(dir + "/" + *exe);
    if (!found.ok()) {
      fputs(base::Sprintf("error listing processes: %s (%s)", found.error().Message(), *exe).c_str(), stdout);
      fflush(stdout);
      return;
    }
    for (pid_t pid : *found) {
      backend::log::PlainStderr(base::Sprintf("Killing process: %d", static_cast<int64_t>(pid)));
      if (kill(pid, SIGKILL) != 0)
        backend::log::PlainStderr(base::Sprintf("Error: %s", std::string(strerror(errno))));
    }
  } catch (const std::exception& e) {
    fputs((std::string("Error finding processes") + e.what()).c_str(), stdout);
    fflush(stdout);
  }
}

// Writes the address and pid files, kills other copies, builds and starts the gRPC server, and
// blocks until a stop signal arrives or serving ends. Both arguments must be non-empty. A stop by
// signal returns success.
base::Error GracefulStandaloneServe(const std::string& address, const std::string& dir, const BuildServeOpts& build) {
  if (address.empty()) return base::Error::New("standalone address must be specified");
  if (dir.empty()) return base::Error::New("directory must be specified");
  auto logger = backend::log::DefaultLogger();
  logger->Info("Creating standalone address and pid files", {"dir", dir});
  if (base::Error e = CreateStandaloneAddressFile(address, dir)) return base::Errorf("create standalone address file: %w", e);
  if (base::Error e = CreateStandalonePIDFile(getpid(), dir)) {
    // The cleanup guard does not exist yet, so the address file is removed by hand.
    CleanupStandaloneAddressFile(dir);
    return base::Errorf("create standalone pid file: %w", e);
  }
  // From here on every return removes both files, including failures to build the options or to
  // listen. Being declared before the server and the signal object, it is destroyed after them, so
  // the files go only once serving has ended.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      auto logger = backend::log::DefaultLogger();
      logger->Info("Cleaning up standalone address and pid files");
      if (base::Error e = CleanupStandaloneAddressFile(dir))
        logger->Error("Error while cleaning up standalone address file", {"error", e});
      if (base::Error e = CleanupStandalonePIDFile(dir))
        logger->Error("Error while cleaning up standalone pid file", {"error", e});
      FindAndKillCurrentPlugin(dir);
    }
  } cleanup{dir};
  FindAndKillCurrentPlugin(dir);

  grpcplugin::KeepGRPCForProcessLifetime();
  auto opts = build();
  if (!opts.ok()) return opts.error();
  grpcplugin::ServeOpts served = *opts;
  // Works on the copy, leaving the result of build as it was.
  served.ExtraPlugins.clear();
  grpcplugin::PluginSet plugins = grpcplugin::NewPluginSet(served);

  grpc::ServerBuilder builder;
  // gRPC fills this in during BuildAndStart; it stays 0 if the address could not be bound, which
  // the check after the start relies on.
  int port = 0;
  builder.AddListeningPort(listenAddress(address), grpc::InsecureServerCredentials(), &port);
  if (served.GRPCServer) served.GRPCServer(builder);
  std::vector<std::string> capabilities;
  const std::pair<const char*, const char*> names[] = {
      {grpcplugin::kDiagnostics, "diagnostics"}, {grpcplugin::kResource, "resources"},
      {grpcplugin::kData, "data"},               {grpcplugin::kStream, "stream"},
      {grpcplugin::kAdmission, "admission"},     {grpcplugin::kConversion, "conversion"}};
  // Services have to be registered before BuildAndStart. Entries absent from the set are skipped,
  // and the collected capability names serve only the log line.
  for (const auto& [entry, capability] : names) {
    auto it = plugins.find(entry);
    if (it == plugins.end()) continue;
    it->second->GRPCServer(builder);
    capabilities.emplace_back(capability);
  }
  logger->Debug("Standalone plugin server", {"capabilities", capabilities});
  // Installed before the server starts, so a signal during startup waits in the pipe until the
  // waiter reads it. It must outlive the waiter thread, which the join below ensures.
  StopSignals signals;
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return base::Errorf("listen tcp %s: %s", address, "address unavailable");

  // Shutdown is not allowed inside a signal handler, so this thread does it once the pipe has a
  // byte. The deadline of now cancels open calls instead of waiting for them.
  std::thread waiter([&] {
    signals.Wait();
    grpcplugin::CancelAllCalls();  // outbound requests of open calls abort at once
    server->Shutdown(std::chrono::system_clock::now());
  });
  server->Wait();
  // Without this byte the join would block forever if no signal had come. After a signal the extra
  // byte is simply left unread.
  onStopSignal(0);  // lets the waiter finish when serving ended on its own
  waiter.join();
  logger->Debug("Plugin server exited");
  return {};
}

// Never returns: it announces the address once, then keeps the process alive and repeats it every
// 10 seconds. The flush matters because standard output is fully buffered when it is a pipe, and a
// reader would otherwise not see the line.
void RunDummyPluginLocator(const std::string& address) {
  printf("1|2|tcp|%s|grpc\n", address.c_str());
  fflush(stdout);
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    printf("[%s] using address: %s\n", stamp, address.c_str());
    fflush(stdout);
  }
}

}  // namespace standalone
