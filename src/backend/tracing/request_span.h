// The body of the request tracing middleware: one span per handled request,
// named "sdk.<endpoint>", with the plugin, organisation, data source, user,
// request status and status source as attributes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "backend/tracing/tracer.h"

namespace tracing {

struct RequestSpanInfo {
  std::string_view endpoint = {};  // "queryData", "checkHealth", ...
  std::string_view pluginId = {};
  int64_t orgId = 0;
  bool hasDataSource = false;  // the plugin context carries data source settings
  std::string_view dataSourceName = {};
  std::string_view dataSourceUid = {};
  bool hasUser = false;
  std::string_view userName = {};
};

// What the next handler produced, as the logger middleware classifies it.
struct RequestOutcome {
  std::string_view status;  // "ok", "cancelled" or "error"
  base::Error error;
};

// Starts the request span and returns the context to run the next handler with.
SpanStart StartRequestSpan(Tracer& tracer, const base::Context& ctx, const RequestSpanInfo& info);
// Sets "request_status" and "status_source"; on error marks the span failed
// with the error text and records the error as an event. Ends the span.
void EndRequestSpan(Span& span, std::string_view requestStatus, std::string_view statusSource,
                    const base::Error& err);

// The whole middleware body. next(ctx) -> RequestOutcome runs the next
// handler; statusSource(ctx) -> string reads the call's error source. The
// handler's error is returned unchanged; the span ends on every way out,
// also when next throws.
template <class Next, class StatusSource>
base::Error TraceRequest(Tracer& tracer, const base::Context& ctx, const RequestSpanInfo& info, Next&& next,
                         StatusSource&& statusSource) {
  SpanStart s = StartRequestSpan(tracer, ctx, info);
  struct guard {
    Span* span;
    ~guard() {
      if (span) span->End();
    }
  } g{s.span.get()};
  RequestOutcome out = next(static_cast<const base::Context&>(s.ctx));
  g.span = nullptr;
  if (s.span->IsRecording()) {
    EndRequestSpan(*s.span, out.status, statusSource(static_cast<const base::Context&>(s.ctx)), out.error);
  } else {
    s.span->End();
  }
  return out.error;
}

}  // namespace tracing
