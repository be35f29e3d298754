/*
 * Opens and closes the span around one handled request: the start half names it and attaches who
 * is calling, the end half adds the outcome. Attributes are built only while the span records, but
 * End runs either way.
 */
#include "backend/tracing/request_span.h"

#include <cstring>

namespace tracing {

SpanStart StartRequestSpan(Tracer& tracer, const base::Context& ctx, const RequestSpanInfo& info) {
  // "sdk." + endpoint without a heap allocation for the usual names.
  char buf[64];
  // Declared outside the branches because name is only a view: its backing text must live until
  // Start returns.
  std::string longName;
  std::string_view name;
  // Endpoints of up to 60 characters fit after the 4-byte prefix; "queryData" takes 9 + 4 = 13
  // bytes.
  if (info.endpoint.size() + 4 <= sizeof buf) {
    std::memcpy(buf, "sdk.", 4);
    std::memcpy(buf + 4, info.endpoint.data(), info.endpoint.size());
    name = std::string_view(buf, info.endpoint.size() + 4);
  } else {
    longName = "sdk." + std::string(info.endpoint);
    name = longName;
  }
  SpanStart s = tracer.Start(ctx, name);
  if (s.span->IsRecording()) {
    s.span->SetAttribute(KeyValue("plugin_id", info.pluginId));
    s.span->SetAttribute(KeyValue("org_id", info.orgId));
    if (info.hasDataSource) {
      s.span->SetAttribute(KeyValue("datasource_name", info.dataSourceName));
      s.span->SetAttribute(KeyValue("datasource_uid", info.dataSourceUid));
    }
    if (info.hasUser) s.span->SetAttribute(KeyValue("user", info.userName));
  }
  return s;
}

void EndRequestSpan(Span& span, std::string_view requestStatus, std::string_view statusSource,
                    const base::Error& err) {
  if (span.IsRecording()) {
    span.SetAttribute(KeyValue("request_status", requestStatus));
    span.SetAttribute(KeyValue("status_source", statusSource));
    if (err) {
      span.SetStatus(StatusCode::Error, err.Message());
      span.RecordError(err);
    }
  }
  span.End();
}

}  // namespace tracing
