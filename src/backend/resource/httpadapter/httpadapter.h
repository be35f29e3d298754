// Serves resource calls with an HTTP handler: rebuilds the HTTP request
// from the resource request, runs the handler against a writer and turns
// what it writes into resource responses (status and headers with the
// first message, one further message per non-empty flush).
#pragma once

#include <memory>

#include "backend/handler.h"
#include "backend/resource/httpadapter/http.h"

namespace httpadapter {

// A CallResourceHandler around the HTTP handler.
std::shared_ptr<backend::CallResourceHandler> New(std::shared_ptr<Handler> handler);

// The plugin context stored in the context, or an all-empty one.
backend::PluginContext PluginConfigFromContext(const base::Context& ctx);

// The writer handed to the HTTP handler (exposed for tests).
class callResourceResponseWriter final : public ResponseWriter {
 public:
  explicit callResourceResponseWriter(backend::CallResourceResponseSender* stream) : stream_(stream) {}

  backend::HTTPHeader& Header() override { return HeaderMap; }
  void WriteHeader(int code) override;
  size_t Write(std::string_view bytes) override;
  void Flush() override;

  int Code = 200;
  backend::HTTPHeader HeaderMap;
  std::string Body;
  bool Flushed = false;

 private:
  backend::CallResourceResponseSender* stream_;
  bool wroteHeader_ = false;
  bool sentFirstStream_ = false;
};

}  // namespace httpadapter
