#include "backend/resource/httpadapter/httpadapter.h"

#include "backend/log/logger.h"
#include "backend/request_context.h"
#include "base/format.h"
#include <cctype>
#include <cstring>

namespace httpadapter {

namespace {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

// The raw query of the URL text (without fragment), or an error for text
// that cannot be a URL.
base::Result<std::string> rawQueryOf(const std::string& url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f)
      return base::Errorf("parse %q: net/url: invalid control character in URL", url);
  std::string_view u(url);
  if (auto h = u.find('#'); h != std::string_view::npos) u = u.substr(0, h);
  auto q = u.find('?');
  if (q == std::string_view::npos) return std::string();
  std::string_view query = u.substr(q + 1);
  return std::string(query);
}

class httpResourceHandler final : public backend::CallResourceHandler {
 public:
  explicit httpResourceHandler(std::shared_ptr<Handler> h) : handler_(std::move(h)) {}

  base::Error CallResource(const base::Context& ctx, backend::CallResourceRequest* req,
                           backend::CallResourceResponseSender* sender) override {
    Request hr;
    if (!req->Body.empty()) hr.Body = req->Body;
    hr.ctx = backend::WithPluginContext(ctx, req->PluginContext);
    auto rawQuery = rawQueryOf(req->URL);
    if (!rawQuery.ok()) return rawQuery.error();
    std::string target = req->Path;
    if (target.empty() || target[0] != '/') target = "/" + target;
    hr.Path = target;
    hr.RawQuery = *rawQuery;
    if (!rawQuery->empty()) target += "?" + *rawQuery;
    hr.Target = std::move(target);
    hr.Method = req->Method.empty() ? "GET" : req->Method;
    if (!isToken(hr.Method)) return base::Errorf("net/http: invalid method %q", hr.Method);
    for (const auto& [k, vs] : req->Headers) hr.Header[k] = vs;
    callResourceResponseWriter w(sender);
    handler_->ServeHTTP(w, hr);
    w.Flush();
    return {};
  }

 private:
  std::shared_ptr<Handler> handler_;
};

}  // namespace

std::shared_ptr<backend::CallResourceHandler> New(std::shared_ptr<Handler> handler) {
  return std::make_shared<httpResourceHandler>(std::move(handler));
}

backend::PluginContext PluginConfigFromContext(const base::Context& ctx) { return backend::PluginConfigFromContext(ctx); }

void callResourceResponseWriter::WriteHeader(int code) {
  if (wroteHeader_) return;
  Code = code;
  wroteHeader_ = true;
}

size_t callResourceResponseWriter::Write(std::string_view bytes) {
  if (!wroteHeader_) {
    bool hasType = HeaderMap.count("Content-Type") > 0;
    auto te = HeaderMap.find("Transfer-Encoding");
    bool hasTE = te != HeaderMap.end() && !te->second.empty();
    if (!hasType && !hasTE) HeaderMap["Content-Type"] = {DetectContentType(bytes)};
    WriteHeader(200);
  }
  Body.append(bytes);
  return bytes.size();
}

void callResourceResponseWriter::Flush() {
  if (!wroteHeader_) WriteHeader(200);
  backend::CallResourceResponse msg;
  if (!sentFirstStream_) {
    msg.Status = Code;
    msg.Headers = HeaderMap;
    msg.Body = std::move(Body);
    sentFirstStream_ = true;
  } else {
    if (Body.empty()) return;
    msg.Body = std::move(Body);
  }
  Body.clear();
  if (auto err = stream_->Send(msg))
    backend::log::DefaultLogger()->Error("Failed to send resource response", {"error", err});
}

}  // namespace httpadapter
