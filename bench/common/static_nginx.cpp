/*
 * Writes an nginx configuration and answer file into a directory, runs nginx on them as a child
 * process and stops it again. Start forks only after both files are complete, then waits for the
 * port. Stop signals the child and reaps it, and the destructor calls it too.
 */
#include "common/static_nginx.h"

#include "support/peers.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace benchsupport {

std::string EchoAnswer1K() {
  std::string head =
      R"({"headers":{"Accept-Encoding":"gzip","Host":"127.0.0.1","User-Agent":"pluma-http-client/1.1","X-Pad":")";
  std::string tail = R"("}})";
  // The padding fills whatever head and tail leave of 1024 bytes, so editing either keeps the
  // total.
  return head + std::string(1024 - head.size() - tail.size(), 'x') + tail;
}

StaticNginx::StaticNginx(std::string dir, std::string body) : dir_(std::move(dir)), body_(std::move(body)) {}

StaticNginx::~StaticNginx() { Stop(); }

bool StaticNginx::Start() {
  port_ = support::FreePort();
  std::string conf = dir_ + "/nginx.conf";
  // The temporary stream closes at the end of this statement, so the body is on file before nginx
  // starts.
  std::ofstream(dir_ + "/get.json") << body_;
  std::ofstream c(conf);
  c << "worker_processes 4;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
    << "events { worker_connections 4096; }\n"
    << "http {\n access_log off;\n keepalive_requests 1000000;\n"
    << " client_body_temp_path " << dir_ << "; proxy_temp_path " << dir_ << "; fastcgi_temp_path " << dir_
    << "; uwsgi_temp_path " << dir_ << "; scgi_temp_path " << dir_ << ";\n"
    << " server {\n  listen 127.0.0.1:" << port_ << (cert_.empty() ? "" : " ssl") << ";\n";
  if (!cert_.empty()) c << "  ssl_certificate " << cert_ << ";\n  ssl_certificate_key " << key_ << ";\n";
  c << "  location = /get { default_type application/json; alias " << dir_ << "/get.json; }\n }\n}\n";
  // Closing flushes the text; nginx could otherwise read a cut-off configuration.
  c.close();
  pid_ = fork();
  if (pid_ == 0) {
    // Asks the kernel to send SIGTERM to this child when its parent dies, which covers a driver
    // that ends without calling Stop.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // With the daemon mode off nginx stays the direct child, so pid_ is the process to signal and
    // wait for.
    execl("/usr/sbin/nginx", "nginx", "-c", conf.c_str(), "-p", dir_.c_str(), "-g", "daemon off;", nullptr);
    // Reached only if execl fails; _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  return pid_ > 0 && support::WaitForPort(port_, 5000);
}

void StaticNginx::Stop() {
  // Makes a second Stop harmless, and keeps -1 from kill, where it would address every process the
  // caller may signal.
  if (pid_ <= 0) return;
  // SIGQUIT asks nginx for a graceful shutdown.
  kill(pid_, SIGQUIT);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::unique_ptr<StaticNginx> StartEchoNginx() {
  // A writable array, because mkdtemp replaces the X characters in place and returns a pointer to
  // it.
  char tmpl[] = "/tmp/pluma-nginx-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) {
    std::perror("mkdtemp");
    return nullptr;
  }
  auto nginx = std::make_unique<StaticNginx>(dir, EchoAnswer1K());
  if (!nginx->Start()) {
    std::fprintf(stderr, "nginx did not start\n");
    // Leaving here destroys the object, whose destructor stops a child that was forked but never
    // answered.
    return nullptr;
  }
  return nginx;
}

}  // namespace benchsupport
