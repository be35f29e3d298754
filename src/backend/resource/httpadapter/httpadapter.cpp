/*
 * Runs an HTTP handler for a resource call. CallResource builds the request from the resource
 * request, passes it with a stack-allocated writer to the handler, and flushes once more at the
 * end. The writer gathers status, headers and body, and each Flush turns what has gathered into a
 * message for the sender. Invalid URLs and methods are refused before the handler runs.
 */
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
    // NUL is refused here too, which matters because strchr would match it against the terminator
    // of the list below.
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The first "%" escape that is not followed by two hex digits (at most
// three bytes of it), or empty when every escape is whole.
std::string_view invalidEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "a%4" gives "%4" and "%zz1" gives "%zz".
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return s.substr(i, 3);
    i += 2;
  }
  return {};
}

// The raw query of the URL text (without fragment), or an error for text
// that cannot be a URL.
base::Result<std::string> rawQueryOf(const std::string& url) {
  // The unsigned type keeps bytes from 0x80 up out of the control range; as negative chars they
  // would fall below 0x20.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f)
      return base::Errorf("parse %q: net/url: invalid control character in URL", url);
  std::string_view u(url);
  std::string_view fragment;
  // The fragment is cut off before the search for "?", so in "/a#b?c" the "?c" belongs to the
  // fragment and the query is empty.
  if (auto h = u.find('#'); h != std::string_view::npos) {
    fragment = u.substr(h + 1);
    u = u.substr(0, h);
  }
  auto q = u.find('?');
  // The path and the fragment are decoded, so their escapes must be whole;
  // the query is kept raw for the handler to decode.
  for (std::string_view part : {u.substr(0, q), fragment})
    if (auto bad = invalidEscape(part); !bad.empty())
      return base::Errorf("parse %q: invalid URL escape %q", url, std::string(bad));
  if (q == std::string_view::npos) return std::string();
  return std::string(u.substr(q + 1));
}

class httpResourceHandler final : public backend::CallResourceHandler {
 public:
  explicit httpResourceHandler(std::shared_ptr<Handler> h) : handler_(std::move(h)) {}

  base::Error CallResource(const base::Context& ctx, backend::CallResourceRequest* req,
                           backend::CallResourceResponseSender* sender) override {
    Request hr;
    // An empty body is left absent instead of being stored as an empty string.
    if (!req->Body.empty()) hr.Body = req->Body;
    hr.ctx = backend::WithPluginContext(ctx, req->PluginContext);
    auto rawQuery = rawQueryOf(req->URL);
    if (!rawQuery.ok()) return rawQuery.error();
    // The path comes from req->Path and just the query from the URL. Path "a/b" with URL
    // "/x?k=1#f" gives Path "/a/b", RawQuery "k=1" and Target "/a/b?k=1".
    std::string target = req->Path;
    if (target.empty() || target[0] != '/') target = "/" + target;
    hr.Path = target;
    hr.RawQuery = *rawQuery;
    if (!rawQuery->empty()) target += "?" + *rawQuery;
    hr.Target = std::move(target);
    hr.Method = req->Method.empty() ? "GET" : req->Method;
    if (!isToken(hr.Method)) return base::Errorf("net/http: invalid method %q", hr.Method);
    for (const auto& [k, vs] : req->Headers) hr.Header[k] = vs;
    // The writer lives on this stack frame, so a handler must not keep a reference to it after
    // ServeHTTP returns.
    callResourceResponseWriter w(sender);
    handler_->ServeHTTP(w, hr);
    // Sends what the handler left unflushed; a handler that wrote nothing still produces one
    // message with status 200.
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
  // The first status wins; later calls have no effect.
  if (wroteHeader_) return;
  Code = code;
  wroteHeader_ = true;
}

size_t callResourceResponseWriter::Write(std::string_view bytes) {
  if (!wroteHeader_) {
    bool hasType = HeaderMap.count("Content-Type") > 0;
    auto te = HeaderMap.find("Transfer-Encoding");
    bool hasTE = te != HeaderMap.end() && !te->second.empty();
    // The type is guessed from the bytes of this first write alone, and just when the handler set
    // neither header. This must come before the headers go out with the first flush.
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
    // Once the first message is out, an empty flush sends nothing.
    if (Body.empty()) return;
    msg.Body = std::move(Body);
  }
  // A moved-from string has an unspecified value, so it is cleared before the next Write appends
  // to it.
  Body.clear();
  // A failed send is logged and not passed on, so CallResource returns success even then.
  if (auto err = stream_->Send(msg))
    backend::log::DefaultLogger()->Error("Failed to send resource response", {"error", err});
}

}  // namespace httpadapter
