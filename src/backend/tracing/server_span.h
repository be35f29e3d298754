// Per-call tracing of the gRPC server: continues the caller's trace from
// the call metadata and opens the server span of the call. With tracing
// disabled the span is non-recording but keeps the incoming span context,
// so the call's log lines still carry the caller's trace id.
#pragma once

#include <string_view>

#include "backend/tracing/propagation.h"
#include "backend/tracing/tracer.h"

namespace tracing {

// Starts the server span for fullMethod ("/pkg.Service/Method") using the
// process-wide propagator and provider. The returned context holds the span
// and any extracted baggage.
SpanStart StartServerSpan(const base::Context& parent, const TextMapCarrier& metadata,
                          std::string_view fullMethod);

// Records the call's gRPC status code and ends the span. Codes that mean a
// server fault (UNKNOWN, DEADLINE_EXCEEDED, UNIMPLEMENTED, INTERNAL,
// UNAVAILABLE, DATA_LOSS) mark the span as failed with message.
void EndServerSpan(Span& span, int grpcStatusCode, std::string_view message = {});

}  // namespace tracing
