/*
 * Turns batches of spans into OTLP trace requests and sends each with one blocking gRPC call.
 * Export hands its batch to BuildExportRequest, which sorts the spans into resource and scope
 * groups and lets the toProto overloads copy the fields into the message. A failed call and a
 * partial rejection both come back as base::Error; nothing is retried here. Shutdown only sets an
 * atomic flag that Export reads on entry, so later batches are refused without a call.
 */
#include "backend/tracing/otlp_exporter.h"

#include <grpcpp/grpcpp.h>

#include <map>

#include "base/format.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace tracing {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace otrace = opentelemetry::proto::trace::v1;
namespace common = opentelemetry::proto::common::v1;

void toProto(const KeyValue& kv, common::KeyValue* out) {
  out->set_key(kv.key);
  auto* v = out->mutable_value();
  // The branch is picked per alternative at compile time. Whatever is not bool, int64_t or double
  // goes to set_string_value, so a new variant type that is no string needs its own branch.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) v->set_bool_value(x);
        else if constexpr (std::is_same_v<T, int64_t>) v->set_int_value(x);
        else if constexpr (std::is_same_v<T, double>) v->set_double_value(x);
        else v->set_string_value(x);
      },
      kv.value);
}

template <class R>
void toProto(const Attributes& attrs, R* repeated) {
  for (const auto& kv : attrs) toProto(kv, repeated->Add());
}

void toProto(const SpanData& s, otrace::Span* out) {
  out->set_trace_id(s.spanContext.traceId.bytes.data(), s.spanContext.traceId.bytes.size());
  out->set_span_id(s.spanContext.spanId.bytes.data(), s.spanContext.spanId.bytes.size());
  out->set_trace_state(s.spanContext.traceState);
  // An invalid parent id leaves the field unset, which is how OTLP marks a root span.
  if (s.parentSpanId.IsValid()) out->set_parent_span_id(s.parentSpanId.bytes.data(), s.parentSpanId.bytes.size());
  out->set_flags(s.spanContext.flags);
  out->set_name(s.name);
  // The cast carries the number over unchanged, so the values of s.kind must be numbered like the
  // protobuf enum.
  out->set_kind(static_cast<otrace::Span::SpanKind>(static_cast<int>(s.kind)));
  out->set_start_time_unix_nano(static_cast<uint64_t>(s.startUnixNano));
  out->set_end_time_unix_nano(static_cast<uint64_t>(s.endUnixNano));
  toProto(s.attributes, out->mutable_attributes());
  out->set_dropped_attributes_count(s.droppedAttributes);
  for (const auto& e : s.events) {
    auto* pe = out->add_events();
    pe->set_time_unix_nano(static_cast<uint64_t>(e.timeUnixNano));
    pe->set_name(e.name);
    toProto(e.attributes, pe->mutable_attributes());
  }
  out->set_dropped_events_count(s.droppedEvents);
  for (const auto& l : s.links) {
    auto* pl = out->add_links();
    pl->set_trace_id(l.spanContext.traceId.bytes.data(), l.spanContext.traceId.bytes.size());
    pl->set_span_id(l.spanContext.spanId.bytes.data(), l.spanContext.spanId.bytes.size());
    pl->set_trace_state(l.spanContext.traceState);
    pl->set_flags(l.spanContext.flags);
    toProto(l.attributes, pl->mutable_attributes());
  }
  out->set_dropped_links_count(s.droppedLinks);
  // An Unset status leaves the whole submessage out, and statusMessage with it.
  if (s.statusCode != StatusCode::Unset) {
    auto* st = out->mutable_status();
    st->set_code(static_cast<otrace::Status::StatusCode>(static_cast<int>(s.statusCode)));
    st->set_message(s.statusMessage);
  }
}

class otlpGrpcExporter final : public SpanExporter {
 public:
  otlpGrpcExporter(std::shared_ptr<grpc::Channel> channel, std::chrono::milliseconds timeout)
      : stub_(collector::TraceService::NewStub(channel)), timeout_(timeout) {}

  base::Error Export(std::vector<SpanDataPtr>& batch) override {
    if (shutDown_) return base::Error::New("exporter is shut down");
    collector::ExportTraceServiceRequest req;
    BuildExportRequest(batch, &req);
    collector::ExportTraceServiceResponse resp;
    grpc::ClientContext ctx;
    // The deadline is an absolute time, so it is computed anew for each call; without it an
    // unresponsive collector could block this thread with no limit.
    ctx.set_deadline(std::chrono::system_clock::now() + timeout_);
    grpc::Status st = stub_->Export(&ctx, req, &resp);
    if (!st.ok())
      return base::Errorf("traces export: rpc error: code = %d desc = %s", static_cast<int>(st.error_code()),
                          st.error_message());
    // An OK rpc can still report refused spans. A partial_success with zero rejected spans counts
    // as success, whatever its message says.
    if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0)
      return base::Errorf("traces export: %d spans rejected: %s", resp.partial_success().rejected_spans(),
                          resp.partial_success().error_message());
    return {};
  }

  base::Error Shutdown() override {
    shutDown_ = true;
    return {};
  }

 private:
  std::unique_ptr<collector::TraceService::Stub> stub_;
  std::chrono::milliseconds timeout_;
  std::atomic<bool> shutDown_{false};
};

}  // namespace

void BuildExportRequest(const std::vector<SpanDataPtr>& batch, collector::ExportTraceServiceRequest* out) {
  // Both maps compare pointers, not contents, so equal resources held in two objects make two
  // groups. Spans A(r1,s1), B(r2,s1), C(r1,s1) give r1 with A and C, then r2 with B. The stored
  // pointers stay good while the message grows, because a repeated message field keeps its
  // elements at fixed addresses.
  std::map<const Resource*, otrace::ResourceSpans*> byResource;
  std::map<std::pair<const Resource*, const InstrumentationScope*>, otrace::ScopeSpans*> byScope;
  for (const auto& s : batch) {
    if (!s) continue;
    const Resource* res = s->resource.get();
    auto& rs = byResource[res];
    if (!rs) {
      rs = out->add_resource_spans();
      if (res) toProto(res->attributes, rs->mutable_resource()->mutable_attributes());
    }
    // The resource is part of the key because scope groups nest inside resource groups: one scope
    // used under two resources needs two entries.
    auto& ss = byScope[{res, s->scope.get()}];
    if (!ss) {
      ss = rs->add_scope_spans();
      if (s->scope) {
        ss->mutable_scope()->set_name(s->scope->name);
        ss->mutable_scope()->set_version(s->scope->version);
      }
    }
    toProto(*s, ss->add_spans());
  }
}

base::Result<std::shared_ptr<SpanExporter>> NewOtlpGrpcExporter(const OtlpExporterOptions& opts) {
  std::string target = opts.endpoint;
  // Accept an address written as a URL, as collectors are often configured.
  for (std::string_view scheme : {"http://", "https://"})
    if (target.rfind(scheme, 0) == 0) target = target.substr(scheme.size());
  if (target.empty()) return base::Error::New("exporter endpoint is empty");
  if (target.find_first_of(" \t\r\n") != std::string::npos)
    return base::Errorf("invalid exporter endpoint %q", opts.endpoint);
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!channel) return base::Errorf("cannot create a channel to %q", opts.endpoint);
  return std::shared_ptr<SpanExporter>(std::make_shared<otlpGrpcExporter>(channel, opts.timeout));
}

}  // namespace tracing
