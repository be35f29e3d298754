// Fuzz target: trace propagation headers of an incoming call (traceparent
// and tracestate, baggage, the Jaeger uber-trace-id and uberctx-* forms)
// are extracted by each propagator and the composite one, and injected
// again. The input is split at line feeds into header values. Any outcome
// but a crash, a hang or a sanitizer report is fine.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "backend/tracing/propagation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kKeys[] = {"traceparent", "tracestate", "baggage", "uber-trace-id", "uberctx-user", "uberctx-%41"};
  static const tracing::PropagatorPtr kPropagators[] = {
      tracing::TraceContextPropagator(), tracing::BaggagePropagator(), tracing::JaegerPropagator(),
      tracing::CompositePropagator(
          {tracing::TraceContextPropagator(), tracing::BaggagePropagator(), tracing::JaegerPropagator()})};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> headers;
  for (const char* key : kKeys) {
    size_t nl = in.find('\n');
    headers[key] = std::string(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  tracing::MapCarrier carrier(headers);
  for (const auto& p : kPropagators) {
    base::Context ctx = p->Extract(base::Context::Background(), carrier);
    std::map<std::string, std::string> out;
    tracing::MapCarrier sink(out);
    p->Inject(ctx, sink);
  }
  std::string decoded;
  (void)tracing::PercentDecode(in, &decoded);
  (void)tracing::PercentEncodeBaggage(in);
  return 0;
}
