/*
 * Runs the helper programs that tests talk to, by fork and exec, loopback sockets and shell
 * commands. The server classes share one path: pick a port, put it in the argument list, launch
 * through Process, then poll until the port accepts. On failure they return an empty optional, and
 * the local object's destructor ends a child that was already running. On success the returned
 * object owns the child, so it must outlive the requests sent to it. TestPKI::Generate instead
 * runs openssl to completion and loads the files; TLSFront later passes their paths to its script.
 */
#include "support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace support {

// The source gives up its pid, so its destructor's Stop returns at once. Without this, moving a
// local server into the returned optional would end the child just handed over.
Process::Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child already owned must be stopped before its pid is overwritten, as nothing else could
    // signal or reap it afterwards. The self-assignment check above keeps this from ending the
    // child being kept.
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}
Process::~Process() { Stop(); }

bool Process::Start(const std::vector<std::string>& argv, const std::string& logPath) {
  // The pointers borrow argv's strings and end with the null that execv requires. The array is
  // filled before the fork because allocating in the child is unsafe when other threads exist.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Own process group (terminal signals stay with the test), and ended
    // when the test process dies without stopping it.
    setpgid(0, 0);
    // Linux keeps this setting across execv and sends the signal when the thread that forked
    // exits, so call Start from a thread that outlives the peer.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // If the log cannot be opened, the child goes on with the test's own stdout and stderr.
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execv(args[0], args.data());
    // Reached only if execv fails; _exit avoids running the test's exit handlers and flushing its
    // copied stdio buffers. Start still returns true in the parent, so a missing binary shows up
    // as a port that never opens.
    _exit(127);
  }
  pid_ = pid;
  return true;
}

bool Process::Running() const {
  if (pid_ <= 0) return false;
  int st = 0;
  // With WNOHANG, 0 means the child has not exited yet; a return of its pid (just reaped) or of -1
  // counts as not running.
  return waitpid(pid_, &st, WNOHANG) == 0;
}

void Process::Stop() {
  // Lets an explicit Stop be followed by the destructor. It also keeps -1 away from kill, where it
  // would address all processes the user may signal.
  if (pid_ <= 0) return;
  // Ended by its pid; a peer with workers (gunicorn) ends them itself.
  kill(pid_, SIGTERM);
  // 100 polls of 50 ms give the child about 5 seconds to end after SIGTERM before it is killed.
  for (int i = 0; i < 100; ++i) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  int st = 0;
  // SIGKILL cannot be caught, so this wait may block; it reaps the child so that no zombie is
  // left.
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port; getsockname below reads back which one it took.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool WaitForPort(int port, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    // Each try uses a new socket, since one whose connect failed cannot be portably reused. A
    // successful probe is a real connection closed without data, which the peer will see before
    // the test's first request.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, null-terminated buffer. On
  // failure the caller gets an empty string.
  buf.push_back('\0');
  char* d = mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so error messages can include a log
  // that was never written.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  return static_cast<bool>(out);
}

std::string SourceDir() {
  if (const char* s = std::getenv("PLUMA_SOURCE_DIR"); s && *s) return s;
  return PLUMA_DEFAULT_SOURCE_DIR;
}

std::string SystemPython() { return "/usr/bin/python3"; }

// The wait status is 0 only for a normal exit with code 0, so death by a signal also gives false.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string CurlGet(const std::string& url) {
  std::string out;
  // Single quotes keep ? and & in the URL from the shell, so the URL itself must not contain one.
  // Connection failures and timeouts yield whatever was read, often nothing, while the body of an
  // HTTP error is returned like any other.
  FILE* p = popen(("curl -s --max-time 5 '" + url + "'").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::optional<HttpbinServer> HttpbinServer::Start(std::string* why) {
  // Tries the imports in the same interpreter that will run the server, so a missing package is
  // reported at once instead of after the port timeout.
  if (!Run(SystemPython() + " -c 'import httpbin, gunicorn' >/dev/null 2>&1")) {
    if (why) *why = "python3-httpbin or gunicorn is not installed (scripts/install-deps.sh)";
    return std::nullopt;
  }
  HttpbinServer s;
  s.port_ = FreePort();
  std::string dir = TempDir("pluma-httpbin");
  if (!s.proc_.Start({SystemPython(), "-m", "gunicorn", "-b", "127.0.0.1:" + std::to_string(s.port_), "-k",
                      "gthread", "--threads", "16", "-w", "1", "--log-level", "warning", "httpbin:app"},
                     dir + "/log")) {
    if (why) *why = "cannot start gunicorn";
    return std::nullopt;
  }
  if (!WaitForPort(s.port_)) {
    if (why) *why = "gunicorn did not listen: " + ReadFile(dir + "/log");
    return std::nullopt;
  }
  return s;
}

std::optional<TestPKI> TestPKI::Generate(std::string* why) {
  TestPKI p;
  p.dir = TempDir("pluma-pki");
  const std::string& d = p.dir;
  std::string ext = d + "/server.ext";
  // The address needs an IP entry, because clients do not match it against DNS names. The list
  // goes in a file for the signing step, as openssl x509 -req does not by default copy extensions
  // from the request.
  WriteFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:pluma.test\n");
  std::string q = " >>" + d + "/openssl.log 2>&1";
  // The order matters: the CA must exist before it signs, and each request before its certificate.
  // The chain stops at the first failure, and the shared log then holds the output up to that
  // point.
  bool ok =
      Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=pluma-test-ca -keyout " + d + "/ca.key -out " +
          d + "/ca.crt" + q) &&
      Run("openssl req -newkey rsa:2048 -nodes -subj /CN=pluma.test -keyout " + d + "/server.key -out " + d +
          "/server.csr" + q) &&
      Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " +
          ext + " -out " + d + "/server.crt" + q) &&
      Run("openssl req -newkey rsa:2048 -nodes -subj /CN=pluma-client -keyout " + d + "/client.key -out " + d +
          "/client.csr" + q) &&
      Run("openssl x509 -req -in " + d + "/client.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -days 2 -out " +
          d + "/client.crt" + q) &&
      Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout " + d + "/other.key -out " + d +
          "/other.crt" + q);
  if (!ok) {
    if (why) *why = "openssl failed: " + ReadFile(d + "/openssl.log");
    return std::nullopt;
  }
  p.caCert = ReadFile(d + "/ca.crt");
  p.caKey = ReadFile(d + "/ca.key");
  p.serverCert = ReadFile(d + "/server.crt");
  p.serverKey = ReadFile(d + "/server.key");
  p.clientCert = ReadFile(d + "/client.crt");
  p.clientKey = ReadFile(d + "/client.key");
  p.otherCACert = ReadFile(d + "/other.crt");
  p.caCertPath = d + "/ca.crt";
  p.serverCertPath = d + "/server.crt";
  p.serverKeyPath = d + "/server.key";
  return p;
}

std::optional<TLSFront> TLSFront::Start(const TestPKI& pki, int backendPort, bool requireClientCert,
                                        std::string* why) {
  TLSFront f;
  f.port_ = FreePort();
  std::vector<std::string> argv{SystemPython(), SourceDir() + "/tests/support/tls_front.py",
                                std::to_string(f.port_), std::to_string(backendPort), pki.serverCertPath,
                                pki.serverKeyPath};
  if (requireClientCert) argv.push_back(pki.caCertPath);
  // The port in the log name keeps several fronts on one PKI apart. The directory must still exist
  // here, both for the log and for the certificate files.
  if (!f.proc_.Start(argv, pki.dir + "/tls_front_" + std::to_string(f.port_) + ".log") || !WaitForPort(f.port_)) {
    if (why) *why = "TLS front did not start";
    return std::nullopt;
  }
  return f;
}

std::optional<TestServer> TestServer::Start(const TestServerOptions& o, std::string* why) {
  TestServer s;
  s.port_ = FreePort();
  std::string dir = TempDir("pluma-testserver");
  // The list reaches execv without a shell, so scopes such as "a b" stay one argument and an empty
  // value still holds its place.
  std::vector<std::string> argv{SystemPython(), SourceDir() + "/tests/support/test_server.py",
                                "--port", std::to_string(s.port_),
                                "--client-id", o.clientId,
                                "--client-secret", o.clientSecret,
                                "--scopes", o.scopes,
                                "--expires-in", std::to_string(o.expiresIn)};
  if (o.formCredentialsOnly) argv.push_back("--form-only");
  if (!s.proc_.Start(argv, dir + "/log") || !WaitForPort(s.port_)) {
    if (why) *why = "test server did not start: " + ReadFile(dir + "/log");
    return std::nullopt;
  }
  return s;
}

std::optional<SocksProxy> SocksProxy::Start(const std::string& user, const std::string& pass, std::string* why) {
  if (!Run("test -x /usr/bin/microsocks")) {
    if (why) *why = "microsocks is not installed (scripts/install-deps.sh)";
    return std::nullopt;
  }
  SocksProxy p;
  p.port_ = FreePort();
  std::string dir = TempDir("pluma-socks");
  if (!p.proc_.Start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(p.port_), "-u", user, "-P", pass,
                      "-b", "127.0.0.2"},
                     dir + "/log") ||
      !WaitForPort(p.port_)) {
    if (why) *why = "microsocks did not start";
    return std::nullopt;
  }
  return p;
}

std::string TestServer::Stats() const { return CurlGet(URL() + "/stats"); }

}  // namespace support
