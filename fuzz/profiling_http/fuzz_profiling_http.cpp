// Fuzz target: raw request bytes sent to the profiling HTTP server over a
// loopback connection (request line, query string, headers, body); the
// server's answer is read to the end. The handlers are trivial, so only the
// server's own reading and dispatch run. Any outcome but a crash, a hang or
// a sanitizer report is fine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "profiling/http_server.h"

namespace {

profiling::HttpServer& server() {
  static auto* s = [] {
    auto* srv = new profiling::HttpServer();  // lives as long as the process
    auto echo = [](const profiling::HttpRequest& req, const base::Context&) {
      profiling::HttpResponse r;
      r.body = req.method + " " + req.path + " " + std::to_string(req.query.size()) + " " + req.body;
      return r;
    };
    srv->Handle("/debug/pprof/", echo);
    srv->Handle("/debug/pprof/cmdline", echo);
    srv->SetRequestReadTimeout(std::chrono::milliseconds(200));
    if (srv->Listen("127.0.0.1:0")) __builtin_trap();
    std::thread([srv] { srv->Serve(); }).detach();
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server().Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char buf[4096];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  close(fd);
  return 0;
}
