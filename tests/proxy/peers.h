// Real peers for the proxy tests and benchmarks, all on 127.0.0.1: a CA and
// certificates made with the openssl tool, a SOCKS5 server behind stunnel
// (TLS 1.3, verified client certificate required), a small keep-alive HTTP
// target that answers with the address it was reached from, and the
// process handling around them (started and ended by pid).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace proxytest {

inline std::string Which(const std::string& tool) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/usr/local/bin/"}) {
    std::string p = std::string(dir) + tool;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pluma-proxy-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A port that was free a moment ago (bound and released).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (PortOpen(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A child process with its output in a log file; ended by its pid.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::string& logPath) { Start(argv, logPath); }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // extraEnv entries ("NAME=value") are added to this process's environment.
  void Start(const std::vector<std::string>& argv, const std::string& logPath,
             const std::vector<std::string>& extraEnv = {}) {
    // Everything the child needs is built before fork: a threaded parent's
    // child may only make async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A CA with a server certificate for "proxy.test" and a client certificate,
// plus a second, unrelated CA with its own client certificate.
struct Certs {
  std::string dir;
  std::string ca, server, serverKey, client, clientKey;
  std::string otherCa, otherClient, otherClientKey;

  static bool Make(const std::string& dir, Certs& c) {
    c.dir = dir;
    auto p = [&](const char* n) { return dir + "/" + n; };
    WriteFile(p("srv.ext"), "subjectAltName=DNS:proxy.test\n");
    WriteFile(p("cli.ext"), "extendedKeyUsage=clientAuth\n");
    const std::string q = " >/dev/null 2>&1";
    auto ca = [&](const std::string& name) {
      return Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + p("") +
                 name + ".key -out " + p("") + name + ".pem -days 2 -subj /CN=" + name + q);
    };
    auto leaf = [&](const std::string& name, const std::string& caName, const std::string& cn, const char* ext) {
      return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + p("") + name +
                 ".key -out " + p("") + name + ".csr -subj /CN=" + cn + q) &&
             Run("openssl x509 -req -in " + p("") + name + ".csr -CA " + p("") + caName + ".pem -CAkey " + p("") +
                 caName + ".key -CAcreateserial -out " + p("") + name + ".pem -days 2 -extfile " + p(ext) + q);
    };
    if (!ca("ca") || !ca("otherca") || !leaf("server", "ca", "proxy.test", "srv.ext") ||
        !leaf("client", "ca", "pluma-client", "cli.ext") || !leaf("otherclient", "otherca", "pluma-client", "cli.ext"))
      return false;
    c.ca = p("ca.pem");
    c.server = p("server.pem");
    c.serverKey = p("server.key");
    c.client = p("client.pem");
    c.clientKey = p("client.key");
    c.otherCa = p("otherca.pem");
    c.otherClient = p("otherclient.pem");
    c.otherClientKey = p("otherclient.key");
    return true;
  }
};

// A SOCKS5 server with user/password authentication whose outgoing
// connections are bound to 127.0.0.2 (so a target can tell proxied from
// direct traffic), behind stunnel (TLS 1.3 only, client certificate
// required and verified). The SOCKS5 server is dante when it and the NSS
// wrapper (which gives dante a private user database in the temporary
// directory, so nothing of the system's users is touched) are installed,
// else microsocks. microsocks copies in 1 KiB pieces with Nagle's algorithm
// on, which stalls small answers for the peer's delayed-ACK time (~40 ms):
// fine for behaviour, useless for throughput figures.
class SecureProxy {
 public:
  static std::string NSSWrapper() {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/", "/usr/lib/aarch64-linux-gnu/", "/usr/lib/", "/usr/lib64/"}) {
      std::string p = std::string(dir) + "libnss_wrapper.so";
      if (::access(p.c_str(), R_OK) == 0) return p;
    }
    return "";
  }
  static bool DanteAvailable() { return !Which("danted").empty() && !NSSWrapper().empty(); }
  static std::string MissingTool() {
    for (const char* t : {"stunnel4", "openssl"})
      if (Which(t).empty()) return t;
    if (!DanteAvailable() && Which("microsocks").empty()) return "dante-server or microsocks";
    return "";
  }
  // "dante" or "microsocks" once started.
  const std::string& SocksServer() const { return server_; }

  bool Start(const Certs& certs, const std::string& user, const std::string& pass, bool withTLS = true) {
    dir_ = certs.dir;
    socksPort_ = FreePort();
    if (DanteAvailable()) {
      server_ = "dante";
      startDante(user, pass);
    } else {
      server_ = "microsocks";
      socks_.Start({Which("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(socksPort_), "-u", user, "-P", pass,
                    "-b", "127.0.0.2"},
                   SocksLog());
    }
    if (!WaitForPort(socksPort_)) return false;
    if (!withTLS) return true;
    tlsPort_ = FreePort();
    std::string conf = dir_ + "/stunnel.conf";
    WriteFile(conf, "foreground = yes\npid =\ndebug = info\noutput = " + TLSLog() +
                        "\n[socks]\naccept = 127.0.0.1:" + std::to_string(tlsPort_) +
                        "\nconnect = 127.0.0.1:" + std::to_string(socksPort_) + "\ncert = " + certs.server +
                        "\nkey = " + certs.serverKey + "\nCAfile = " + certs.ca +
                        "\nverifyChain = yes\nrequireCert = yes\nsslVersionMin = TLSv1.3\n");
    tls_.Start({Which("stunnel4"), conf}, dir_ + "/stunnel.out");
    return WaitForPort(tlsPort_);
  }
  void Stop() {
    tls_.Stop();
    socks_.Stop();
  }

  int SocksPort() const { return socksPort_; }
  int TLSPort() const { return tlsPort_; }
  std::string TLSAddress() const { return "127.0.0.1:" + std::to_string(tlsPort_); }
  std::string SocksAddress() const { return "127.0.0.1:" + std::to_string(socksPort_); }
  std::string SocksLog() const { return dir_ + "/socks.log"; }
  std::string TLSLog() const { return dir_ + "/stunnel.log"; }
  // The TLS terminator's and the SOCKS server's (main) process ids.
  std::vector<pid_t> Pids() const { return {tls_.pid(), socks_.pid()}; }

  // Connections the SOCKS server's log shows it made to 127.0.0.1:port
  // (microsocks names the target as asked, dante as resolved).
  size_t ConnectionsTo(int port) const {
    std::istringstream in(ReadFile(SocksLog()));
    size_t n = 0;
    std::string p = std::to_string(port);
    for (std::string line; std::getline(in, line);) {
      bool micro = line.find("connected to localhost:" + p) != std::string::npos ||
                   line.find("connected to 127.0.0.1:" + p) != std::string::npos;
      std::string tail = " 127.0.0.1." + p;
      bool dante = line.find("tcp/connect [") != std::string::npos && line.size() >= tail.size() &&
                   line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
      n += micro || dante;
    }
    return n;
  }

 private:
  void startDante(const std::string& user, const std::string& pass) {
    // The password is checked with crypt(3) against this private database.
    WriteFile(dir_ + "/pass", pass + "\n");
    Run("openssl passwd -6 -in " + dir_ + "/pass > " + dir_ + "/hash 2>/dev/null");
    std::string hash = ReadFile(dir_ + "/hash");
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    WriteFile(dir_ + "/passwd", user + ":" + hash + ":4242:4242:socks user:/nonexistent:/bin/false\n");
    WriteFile(dir_ + "/shadow", user + ":" + hash + ":19000:0:99999:7:::\n");
    WriteFile(dir_ + "/group", user + ":x:4242:\n");
    std::string conf = dir_ + "/danted.conf";
    WriteFile(conf, "logoutput: " + SocksLog() + "\ninternal: 127.0.0.1 port = " + std::to_string(socksPort_) +
                        "\nexternal: 127.0.0.2\nsocksmethod: username\nclientmethod: none\n"
                        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect error }\n");
    socks_.Start({Which("danted"), "-f", conf, "-p", dir_ + "/danted.pid"}, dir_ + "/danted.out",
                 {"LD_PRELOAD=" + NSSWrapper(), "NSS_WRAPPER_PASSWD=" + dir_ + "/passwd",
                  "NSS_WRAPPER_GROUP=" + dir_ + "/group", "NSS_WRAPPER_SHADOW=" + dir_ + "/shadow"});
  }

  std::string dir_;
  std::string server_;
  int socksPort_ = 0, tlsPort_ = 0;
  Process socks_, tls_;
};

// A keep-alive HTTP/1.1 server on 127.0.0.1: every request is answered with
// 200 and a body "peer=<address>" padded to bodySize bytes. Remembers the
// peer addresses it saw.
class HttpTarget {
 public:
  explicit HttpTarget(size_t bodySize = 0)
      : bodySize_(bodySize), listener_(256, [this](int c, const std::string& who) {
          {
            std::lock_guard lock(mu_);
            peers_.insert(who);
          }
          serve(c, who);
        }) {}
  int Port() const { return listener_.Port(); }
  std::set<std::string> Peers() const {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  void serve(int c, const std::string& who) {
    std::string buf;
    char tmp[16384];
    std::string body = "peer=" + who;
    if (body.size() < bodySize_) body.append(bodySize_ - body.size(), 'x');
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body;
    while (true) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;  // closed by the destructor
        buf.append(tmp, static_cast<size_t>(n));
      }
      buf.erase(0, end + 4);
      size_t off = 0;
      while (off < resp.size()) {
        ssize_t n = ::send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  }

  size_t bodySize_;
  mutable std::mutex mu_;  // guards peers_
  std::set<std::string> peers_;
  support::LoopbackListener listener_;  // last: its workers use the members above
};

}  // namespace proxytest
