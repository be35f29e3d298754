#include "hosted_plugin.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "plugin/grpc_controller.grpc.pb.h"

extern char** environ;

namespace e2ebench {

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

bool isSanitizerLine(const std::string& line) {
  for (const char* marker : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:",
                             "ThreadSanitizer", "MemorySanitizer"})
    if (line.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

HostedPlugin::HostedPlugin(std::string executable, std::map<std::string, std::string> env)
    : executable_(std::move(executable)), env_(std::move(env)) {}

HostedPlugin::~HostedPlugin() {
  if (pid_ > 0 && Alive()) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  stopReading_ = true;
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

bool HostedPlugin::Start(std::string* why, std::chrono::milliseconds timeout) {
  // The host's environment: a few basics, the magic cookie and what the
  // caller adds (socket directory, server URLs, sanitizer options).
  std::map<std::string, std::string> full;
  for (const char* k : {"PATH", "HOME", "TMPDIR", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = getenv(k)) full[k] = v;
  full["vantora_plugin_type"] = "datasource";
  for (auto& [k, v] : env_) full[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : full) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  argv.push_back(executable_.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    *why = "pipe failed";
    return false;
  }
  pid_ = fork();
  if (pid_ < 0) {
    *why = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(executable_.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  reader_ = std::thread([this] { readLoop(); });

  auto until = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (handshakeDone_) {
        line = handshake_;
        break;
      }
    }
    if (!Alive()) {
      *why = "plugin exited before its handshake";
      return false;
    }
    if (std::chrono::steady_clock::now() > until) {
      *why = "no handshake line in time";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto fields = split(line, '|');
  if (fields.size() < 5 || fields[4] != "grpc") {
    *why = "unexpected handshake line: " + line;
    return false;
  }
  std::string target = (fields[2] == "unix" ? "unix:" : "") + fields[3];
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 << 20);
  channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    *why = "cannot connect to " + target;
    return false;
  }
  return true;
}

void HostedPlugin::readLoop() {
  bool outOpen = true, errOpen = true;
  std::vector<char> buf(1 << 16);
  while ((outOpen || errOpen) && !stopReading_) {
    struct pollfd fds[2] = {{outOpen ? outFd_ : -1, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}};
    int n = poll(fds, 2, 100);
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf.data(), buf.size());
      if (r <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (i == 0) {
        if (handshakeDone_) continue;  // the framework writes nothing else that matters here
        outPartial_.append(buf.data(), static_cast<size_t>(r));
        auto nl = outPartial_.find('\n');
        if (nl != std::string::npos) {
          handshake_ = outPartial_.substr(0, nl);
          handshakeDone_ = true;
          outPartial_.clear();
        }
        continue;
      }
      stderr_.bytes += static_cast<uint64_t>(r);
      errPartial_.append(buf.data(), static_cast<size_t>(r));
      size_t start = 0;
      while (true) {
        auto nl = errPartial_.find('\n', start);
        if (nl == std::string::npos) break;
        scanLine(errPartial_.substr(start, nl - start));
        start = nl + 1;
      }
      errPartial_.erase(0, start);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!errPartial_.empty()) scanLine(errPartial_);
  errPartial_.clear();
  readerDone_ = true;
}

void HostedPlugin::scanLine(const std::string& line) {
  stderr_.lines++;
  if (line.find("panic triggered") != std::string::npos) stderr_.panicLines++;
  if (!line.empty() && line[0] == '{') return;
  stderr_.nonJsonLines++;
  if (isSanitizerLine(line)) stderr_.sanitizerLines++;
  if (stderr_.firstNonJson.size() < 40) stderr_.firstNonJson.push_back(line.substr(0, 300));
}

bool HostedPlugin::Alive(int* status) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!exited_ && pid_ > 0) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      waitStatus_ = st;
    }
  }
  if (status) *status = waitStatus_;
  return !exited_;
}

ProcSample HostedPlugin::Sample() const {
  ProcSample s;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces): state is field 3,
  // utime and stime are fields 14 and 15.
  if (auto close = text.rfind(')'); close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; i++)
      if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    s.cpuSeconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str())) {
    long n = 0;
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
    s.fds = n;
  }
  return s;
}

StderrSummary HostedPlugin::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

int HostedPlugin::Shutdown(std::chrono::milliseconds timeout) {
  if (channel_ && Alive()) {
    plugin::Empty in, out;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    plugin::GRPCController::NewStub(channel_)->Shutdown(&ctx, in, &out);
  }
  auto until = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (Alive(&st)) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid_, SIGKILL);
      while (Alive()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stopReading_ = true;
      if (reader_.joinable()) reader_.join();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Let the reader collect the last lines (sanitizer reports come at exit);
  // a leftover child holding the pipes open must not hang the driver.
  auto readerUntil = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!readerDone_ && std::chrono::steady_clock::now() < readerUntil)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stopReading_ = true;
  if (reader_.joinable()) reader_.join();
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace e2ebench
