// A response writer that keeps what a handler wrote.
#pragma once

#include <string>

#include "backend/resource/httpadapter/http.h"

namespace pagingtest {

class RecordingWriter final : public httpadapter::ResponseWriter {
 public:
  // Handlers get a mutable reference, so headers they set stay readable here after the call.
  backend::HTTPHeader& Header() override { return header; }
  void WriteHeader(int c) override {
    // The first status wins; 0 means that none has been sent yet.
    if (code == 0) code = c;
  }
  size_t Write(std::string_view bytes) override {
    // A body written without a status counts as 200, as in HTTP servers.
    if (code == 0) code = 200;
    body.append(bytes);
    return bytes.size();
  }
  void Flush() override {}

  std::string headerValue(const std::string& name) const {
    auto it = header.find(name);
    return it == header.end() || it->second.empty() ? std::string() : it->second.front();
  }

  int code = 0;
  backend::HTTPHeader header;
  std::string body;
};

inline httpadapter::Request request(std::string method, std::string path, std::optional<std::string> body = {}) {
  httpadapter::Request r{base::Context::Background(), {}, {}, {}, {}, {}, {}};
  r.Method = std::move(method);
  r.Path = path;
  // Path takes its copy first, because this move empties the argument.
  r.Target = std::move(path);
  r.Body = std::move(body);
  return r;
}

}  // namespace pagingtest
