// The plugin's own response types -> protocol messages.
#pragma once

#include "backend/admission.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/resource.h"
#include "backend/stream.h"
#include "base/error.h"
#include "pluginv2/backend.pb.h"

namespace backend::convert {

// The status a data response is sent with: an invalid status is derived
// from the error when there is one; then 200 for 0, the status when valid,
// otherwise 0.
int WireStatus(const DataResponse& r);

// Fails with "frame can not be nil", "unsupported data frame format" or the
// frame encoding error. Frames without a ref id get their entry's ref id.
base::Error ToProto(QueryDataResponse& resp, DataFrameFormat format, pluginv2::QueryDataResponse* out);
// Throws std::logic_error("unsupported protobuf health status type in sdk")
// for a status outside UNKNOWN, OK, ERROR (answered as a panic).
void ToProto(const CheckHealthResult& r, pluginv2::CheckHealthResponse* out);
void ToProto(const CallResourceResponse& r, pluginv2::CallResourceResponse* out);
void ToProto(const SubscribeStreamResponse& r, pluginv2::SubscribeStreamResponse* out);
void ToProto(const PublishStreamResponse& r, pluginv2::PublishStreamResponse* out);
void ToProto(const StreamPacket& p, pluginv2::StreamPacket* out);
void ToProto(const ValidationResponse& r, pluginv2::ValidationResponse* out);
void ToProto(const MutationResponse& r, pluginv2::MutationResponse* out);
void ToProto(const ConversionResponse& r, pluginv2::ConversionResponse* out);

}  // namespace backend::convert
