/*
 * Wraps one gRPC call in a server span whose parent comes from the call metadata, and closes it
 * with the call's status code.
 */
#include "backend/tracing/server_span.h"

#include "backend/tracing/global.h"

namespace tracing {

SpanStart StartServerSpan(const base::Context& parent, const TextMapCarrier& metadata, std::string_view fullMethod) {
  base::Context ctx = GetTextMapPropagator()->Extract(parent, metadata);
  std::string_view name = fullMethod;
  // "/pkg.Service/Method" becomes "pkg.Service/Method", which then splits into service and method
  // at its first slash.
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  StartOptions opts;
  opts.kind = SpanKind::Server;
  SpanStart s = ServerTracer()->Start(ctx, name, opts);
  if (s.span->IsRecording()) {
    size_t slash = name.find('/');
    s.span->SetAttribute(KeyValue("rpc.system", "grpc"));
    // A name without a slash gets neither attribute.
    if (slash != std::string_view::npos) {
      s.span->SetAttribute(KeyValue("rpc.service", name.substr(0, slash)));
      s.span->SetAttribute(KeyValue("rpc.method", name.substr(slash + 1)));
    }
  }
  return s;
}

void EndServerSpan(Span& span, int code, std::string_view message) {
  if (span.IsRecording()) {
    span.SetAttribute(KeyValue("rpc.grpc.status_code", static_cast<int64_t>(code)));
    // Other codes, such as 5, are kept as an attribute but leave the span's status untouched.
    switch (code) {
      case 2: case 4: case 12: case 13: case 14: case 15:
        span.SetStatus(StatusCode::Error, message);
        break;
      default:
        break;
    }
  }
  span.End();
}

}  // namespace tracing
