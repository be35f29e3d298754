// A minimal HTTP request / response-writer pair for serving resource calls
// with ordinary HTTP handlers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http_header.h"
#include "base/context.h"

namespace httpadapter {

struct Request {
  base::Context ctx;
  std::string Method;
  std::string Target;    // path, then "?" and the raw query when non-empty
  std::string Path;
  std::string RawQuery;
  backend::HTTPHeader Header;  // names as given by the caller
  std::optional<std::string> Body;  // absent when the call carried none

  const base::Context& Context() const { return ctx; }
  // The first value of the header (name compared in canonical form).
  std::string HeaderValue(std::string_view name) const { return backend::GetHTTPHeader(Header, name); }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual backend::HTTPHeader& Header() = 0;
  virtual void WriteHeader(int code) = 0;
  virtual size_t Write(std::string_view bytes) = 0;
  virtual void Flush() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};

class HandlerFunc final : public Handler {
 public:
  explicit HandlerFunc(std::function<void(ResponseWriter&, const Request&)> fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, const Request& r) override { fn_(w, r); }

 private:
  std::function<void(ResponseWriter&, const Request&)> fn_;
};

// The content type of the first bytes of a body (at most 512 are looked
// at), following the WHATWG MIME sniffing rules for HTML, XML, PDF,
// PostScript, text with byte-order marks, images, audio/video containers,
// archives, fonts, WebAssembly, plain text and binary data.
std::string DetectContentType(std::string_view data);

}  // namespace httpadapter
