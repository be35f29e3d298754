// Resource calls: HTTP-like requests from the host and their (streamed)
// answers.
#pragma once

#include <functional>
#include <string>

#include "backend/http_header.h"
#include "backend/plugin_context.h"
#include "base/error.h"

namespace backend {

// The member PluginContext has the same name as its type, so the type needs the backend::
// qualifier.
struct CallResourceRequest {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Method;
  std::string URL;
  HTTPHeader Headers;
  std::string Body;

  // Without backend:: the name would find this member function instead of the free function that
  // works on the header map.
  void SetHTTPHeader(std::string_view n, std::string_view v) { backend::SetHTTPHeader(Headers, n, v); }
  HTTPHeader GetHTTPHeaders() const { return backend::GetHTTPHeaders(Headers); }
  std::string GetHTTPHeader(std::string_view n) const { return backend::GetHTTPHeader(Headers, n); }
  void DeleteHTTPHeader(std::string_view n) { backend::DeleteHTTPHeader(Headers, n); }
};

struct CallResourceResponse {
  // The HTTP adapter sets status and headers on its first message; its later ones keep 0 and an
  // empty map and carry just body bytes.
  int Status = 0;
  HTTPHeader Headers;
  std::string Body;
};

class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual base::Error Send(const CallResourceResponse& resp) = 0;
};

// Lets a callable act as a sender; an empty std::function throws std::bad_function_call on Send.
class CallResourceResponseSenderFunc final : public CallResourceResponseSender {
 public:
  explicit CallResourceResponseSenderFunc(std::function<base::Error(const CallResourceResponse&)> fn)
      : fn_(std::move(fn)) {}
  base::Error Send(const CallResourceResponse& resp) override { return fn_(resp); }

 private:
  std::function<base::Error(const CallResourceResponse&)> fn_;
};

}  // namespace backend
