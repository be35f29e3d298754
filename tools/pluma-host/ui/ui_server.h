// A small HTTP/1.1 server on plain sockets for the playground page: one
// request per connection (Connection: close). One loop reads every
// connection's request; a complete, admitted request is answered on a
// thread of its own, so a slow query holds up no other request.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace plumahost::ui {

struct HttpRequest {
  std::string method, path, query;            // target split at '?'
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const;
  // The value of one query parameter (no percent decoding: the values the
  // page sends are plain).
  std::string queryParam(const std::string& name) const;
};

// The body of a streamed answer, written as it comes; closing the
// connection ends it.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // False once the client is gone (or stopped reading for long).
  virtual bool Write(const std::string& bytes) = 0;
  // Whether the client has closed its end, checked without waiting.
  virtual bool ClientGone() = 0;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the head goes out without a length and this writes the body,
  // on the request's thread, for as long as it likes.
  std::function<void(StreamSink&)> stream;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Looks at a request's head (its body is empty) before anything else is
// read: a refusal is answered at once, and the request never takes one of
// the slots for requests being served.
using HttpAdmission = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;

class HttpServer {
 public:
  // Binds host:port (an IPv4 literal; port 0 picks a free one).
  static base::Result<std::unique_ptr<HttpServer>> Listen(const std::string& host, int port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }

  // Serves until stop becomes true (checked a few times a second), then
  // waits for the requests being answered to finish.
  void Serve(const HttpHandler& handler, const std::atomic<bool>& stop, const HttpAdmission& admit = {});

 private:
  HttpServer() = default;
  int fd_ = -1, port_ = 0;
  std::string host_;
};

// Parses one request head and body from raw bytes; error for a malformed
// or oversized request. Exposed for the unit tests.
base::Result<HttpRequest> ParseHttpRequest(const std::string& raw);

}  // namespace plumahost::ui
