/*
 * Starts a plugin executable as a child process, collects its output on a background thread and
 * opens a gRPC channel to the address it announces. The constructor forks and starts the reader,
 * ReadHandshake waits for the first line of standard output, and Connect turns that line's fields
 * into a channel. mu_ guards the collected output, the reader's flags and the exit state, and
 * changed_ wakes those who wait for output. Shutdown asks the plugin to stop and falls back to
 * Kill.
 */
#include "plugin_process.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "backend/tls/certificates.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "plugin/grpc_controller.grpc.pb.h"

extern char** environ;

namespace plumahost {

namespace {

std::string bioString(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller
  // frees it.
  return std::string(data, static_cast<size_t>(n));
}

std::string base64Decode(const std::string& in) {
  std::string out;
  if (!base::Base64Decode(in, out)) throw std::runtime_error("bad base64 certificate");
  return out;
}

std::string derToPem(const std::string& der) {
  // d2i_X509 moves the pointer it is given, hence a variable of its own.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) throw std::runtime_error("handshake certificate does not parse");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  std::string pem = bioString(b);
  BIO_free(b);
  X509_free(cert);
  return pem;
}

}  // namespace

ClientIdentity GenerateClientIdentity() {
  auto made = tls::NewSelfSigned({.keyUsage = "critical,digitalSignature,keyCertSign",
                                  .extKeyUsage = "clientAuth,serverAuth",
                                  .backdateSeconds = 60,
                                  .lifetimeSeconds = 3600,
                                  .serial = 7});
  if (!made.ok()) throw std::runtime_error(made.error().Message());
  return ClientIdentity{made->certPEM, made->keyPEM};
}

// The LaunchOptions values are given by position, so a field inserted or moved in that struct
// shifts them.
PluginProcess::PluginProcess(std::string executable, std::vector<std::string> args,
                             std::map<std::string, std::string> env, bool withCookie, bool inheritEnv)
    : PluginProcess(std::move(executable), LaunchOptions{std::move(args), std::move(env), inheritEnv, withCookie,
                                                         true, {}, false, nullptr, {}, 0}) {}

// The environment is layered and later entries win: the inherited one if asked for, the few named
// variables, the plugin type entry, then options_.env.
PluginProcess::PluginProcess(std::string executable, LaunchOptions options) : options_(std::move(options)) {
  std::map<std::string, std::string> full;
  if (options_.inheritEnv) {
    for (char** e = environ; *e; e++) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Passed on even when inheritEnv is off.
  for (const char* k : {"PATH", "HOME", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"})
    if (const char* v = getenv(k)) full[k] = v;
  if (options_.withCookie) full["vantora_plugin_type"] = "datasource";
  for (auto& [k, v] : options_.env) full[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : full) envStrings.push_back(k + "=" + v);
  // Both arrays point into strings owned elsewhere, so envStrings is filled completely before its
  // addresses are taken. They are built ahead of the fork because allocating in the child of a
  // threaded process can deadlock. execve needs the closing null pointers.
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  argv.push_back(executable.data());
  for (auto& a : options_.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of executed programs; the copies dup2 makes as
  // descriptors 1 and 2 lack the flag and survive.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A launcher that blocks or ignores signals for itself must not hand
    // that on: the plugin starts with the defaults, as under the host.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Limits are set before the user is changed, since raising a hard limit takes privileges that
    // are gone afterwards.
    for (const auto& [resource, value] : options_.limits) {
      rlimit lim{};
      getrlimit(resource, &lim);
      // Soft and hard alike: the plugin raises its soft descriptor limit
      // to the hard one at start, which would undo a soft limit alone.
      lim.rlim_cur = value;
      lim.rlim_max = value;
      // _exit skips the exit handlers and buffered output inherited from the parent. 126 marks a
      // failed limit or user change, 127 a failed stdin file or execve.
      if (setrlimit(resource, &lim) != 0) _exit(126);
    }
    if (options_.runAsUser != 0) {
      // Groups go first: once setuid has given up root, they can no longer be changed. The same
      // number serves as group and user id.
      if (setgroups(0, nullptr) != 0 || setgid(options_.runAsUser) != 0 || setuid(options_.runAsUser) != 0) _exit(126);
    }
    // Has to follow the user change, because Linux clears this setting when the credentials
    // change.
    if (options_.stopWithParent) prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!options_.stdinPath.empty()) {
      int in = open(options_.stdinPath.c_str(), O_RDONLY);
      if (in < 0) _exit(127);
      dup2(in, 0);
    }
    execve(executable.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held the write ends, the reader would not see end of file after the child
  // exits.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  reader_ = std::thread([this] { readLoop(); });
}

PluginProcess::~PluginProcess() {
  Kill();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Lets the reader leave even if some other process still holds the pipes open; it looks at the
    // flag between polls, at most 100 ms apart. The descriptors are closed after the join, when
    // nobody reads them any more.
    stopReading_ = true;
  }
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void PluginProcess::readLoop() {
  bool outOpen = true, errOpen = true;
  std::vector<char> buf(1 << 16);
  std::vector<std::string> lines;
  while (outOpen || errOpen) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopReading_) break;
    }
    // poll ignores negative descriptors, so a closed stream keeps its slot and index 0 still means
    // standard output.
    struct pollfd fds[2] = {{outOpen ? outFd_ : -1, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}};
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // A hang-up can come with unread data, so it leads to a read as well; the stream is closed
      // when read returns 0 or fails.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf.data(), buf.size());
      std::unique_lock<std::mutex> lock(mu_);
      if (r <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        if (i == 0) outClosed_ = true;
        changed_.notify_all();
        continue;
      }
      if (i == 0) {
        out_.append(buf.data(), static_cast<size_t>(r));
        changed_.notify_all();
        continue;
      }
      if (options_.keepStderr) err_.append(buf.data(), static_cast<size_t>(r));
      if (!options_.onStderrLine) continue;
      errPartial_.append(buf.data(), static_cast<size_t>(r));
      size_t start = 0;
      // Splits off the complete lines: "a\nb\nc" hands on "a" and "b" and keeps "c" for the next
      // read.
      for (size_t nl; (nl = errPartial_.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(errPartial_.substr(start, nl - start));
      errPartial_.erase(0, start);
      // The callback runs unlocked, so it may call methods such as Stdout that take mu_
      // themselves.
      lock.unlock();
      for (const auto& line : lines) options_.onStderrLine(line);
      lines.clear();
    }
  }
  std::string rest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rest.swap(errPartial_);
  }
  // A last line without a newline is delivered here, before readerDone_ tells waiters that the
  // output is complete.
  if (!rest.empty() && options_.onStderrLine) options_.onStderrLine(rest);
  std::lock_guard<std::mutex> lock(mu_);
  readerDone_ = true;
  changed_.notify_all();
}

// The caller must hold mu_. Once the child has been waited for, its pid may be reused, so exited_
// prevents a second wait.
bool PluginProcess::reap(bool block) {
  if (!exited_ && pid_ > 0) {
    int st;
    if (waitpid(pid_, &st, block ? 0 : WNOHANG) == pid_) {
      exited_ = true;
      waitStatus_ = st;
    }
  }
  return exited_;
}

std::optional<Handshake> PluginProcess::ReadHandshake(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  // The newline is looked for first, so a full line counts even if the plugin has closed its
  // output since.
  while (out_.find('\n') == std::string::npos) {
    if (outClosed_ || std::chrono::steady_clock::now() >= until) return std::nullopt;
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  Handshake hs;
  hs.line = out_.substr(0, out_.find('\n'));
  hs.fields = base::Split(hs.line, '|');
  // A line with fewer than six fields is returned with just line and fields set. From
  // "1|2|unix|/tmp/p|grpc|AAAA", network is "unix" and address "/tmp/p".
  if (hs.fields.size() >= 6) {
    hs.coreVersion = atoi(hs.fields[0].c_str());
    hs.appVersion = atoi(hs.fields[1].c_str());
    hs.network = hs.fields[2];
    hs.address = hs.fields[3];
    hs.protocol = hs.fields[4];
    hs.certBase64 = hs.fields[5];
  }
  return hs;
}

void PluginProcess::waitReader(std::chrono::milliseconds timeout) {
  // A leftover child holding the pipes open must not hang the caller.
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return readerDone_; });
}

// Returns -1 both on timeout and when a signal ended the plugin; Alive tells the two apart.
int PluginProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (reap(false)) break;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  waitReader(std::chrono::seconds(5));
  std::lock_guard<std::mutex> lock(mu_);
  return WIFEXITED(waitStatus_) ? WEXITSTATUS(waitStatus_) : -1;
}

int PluginProcess::Shutdown(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds timeout) {
  if (channel && Alive()) {
    plugin::Empty in, out;
    grpc::ClientContext ctx;
    // A timeout of 30 s gives the call 10 s, one of 5 s gives it 5. The call's status is ignored,
    // as the exit awaited next is what counts.
    ctx.set_deadline(std::chrono::system_clock::now() + std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10)));
    plugin::GRPCController::NewStub(channel)->Shutdown(&ctx, in, &out);
  }
  int code = WaitExit(timeout);
  if (Alive()) {
    Kill();
    return -1;
  }
  return code;
}

void PluginProcess::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  // The pid check matters because kill with 0 or -1 would reach whole groups of processes. The
  // blocking reap leaves no zombie.
  if (pid_ > 0 && !reap(false)) {
    kill(pid_, SIGKILL);
    reap(true);
  }
}

bool PluginProcess::Alive(int* waitStatus) {
  std::lock_guard<std::mutex> lock(mu_);
  reap(false);
  // The raw wait status, meaningful once the method returns false.
  if (waitStatus) *waitStatus = waitStatus_;
  return !exited_;
}

std::string PluginProcess::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string PluginProcess::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

void PluginProcess::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  // Reaping first keeps the signal from reaching a pid that has been given to another process.
  if (!reap(false)) kill(pid_, sig);
}

std::shared_ptr<grpc::Channel> PluginProcess::Connect(const Handshake& hs, const ClientIdentity* identity,
                                                     int maxReceiveBytes) {
  std::string target = (hs.network == "unix" ? "unix:" : "") + hs.address;
  grpc::ChannelArguments args;
  if (maxReceiveBytes > 0) args.SetMaxReceiveMessageSize(maxReceiveBytes);
  if (hs.certBase64.empty()) return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  grpc::SslCredentialsOptions ssl;
  // The certificate from the handshake is the sole trust root, so a server has to present that one
  // or one signed by it.
  ssl.pem_root_certs = derToPem(base64Decode(hs.certBase64));
  if (identity) {
    ssl.pem_cert_chain = identity->certPEM;
    ssl.pem_private_key = identity->keyPEM;
  }
  // The name is checked against "localhost" because the target may be a socket path.
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl), args);
}

std::string MakeTempDir(const std::string& prefix) {
  // mkdtemp overwrites the X characters in place, so tmpl holds the final path afterwards.
  std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace plumahost
