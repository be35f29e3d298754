// A small HTTP/1.1 server for the profiling endpoints: one request per
// connection, a thread per connection (at most 16 at once), bounded header
// and body sizes, and a deadline for reading the whole request so that idle
// or trickling clients cannot hold the connection slots.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace profiling {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;  // decoded; the first value of each key
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// ctx is cancelled when the server stops.
using HttpHandler = std::function<HttpResponse(const HttpRequest&, const base::Context& ctx)>;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();

  // Exact path, or every path below prefix when it ends with '/' and no
  // exact path matches.
  void Handle(std::string path, HttpHandler handler);

  // "host:port"; an empty host listens on all interfaces (IPv6 and IPv4).
  base::Error Listen(const std::string& address);
  int Port() const { return port_; }
  // Time a client has to send its whole request (default 5 s); set before
  // Serve.
  void SetRequestReadTimeout(std::chrono::milliseconds t) { requestReadTimeout_ = t; }
  // Accepts connections until Stop.
  void Serve();
  void Stop();

 private:
  void serveConnection(int fd);
  HttpResponse dispatch(const HttpRequest& req);

  std::map<std::string, HttpHandler> handlers_;
  int listenFd_ = -1;
  int port_ = 0;
  std::chrono::milliseconds requestReadTimeout_{5000};
  std::atomic<bool> stopping_{false};
  base::Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;  // guards active_, serving_
  std::condition_variable idle_;
  int active_ = 0;
  bool serving_ = false;
};

}  // namespace profiling
