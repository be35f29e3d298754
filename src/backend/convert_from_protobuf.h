// Protocol messages -> the plugin's own request types.
#pragma once

#include "backend/admission.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/resource.h"
#include "backend/stream.h"
#include "pluginv2/backend.pb.h"

namespace backend::convert {

// The result owns its data. User, the two instance settings and the user agent can be null; the
// config pointer is set in each result.
PluginContext FromProto(const pluginv2::PluginContext& pc);
User FromProto(const pluginv2::User& u);
AppInstanceSettings FromProto(const pluginv2::AppInstanceSettings& s);
// pluginID becomes the Type of the settings, since the conversion reads no type from the message.
DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& s, const std::string& pluginID);
TimeRange FromProto(const pluginv2::TimeRange& tr);
DataQuery FromProto(const pluginv2::DataQuery& q);
// Queries keep their message order, and the format is not validated here.
QueryDataRequest FromProto(const pluginv2::QueryDataRequest& r);
QueryChunkedDataRequest FromProto(const pluginv2::QueryChunkedDataRequest& r);
CallResourceRequest FromProto(const pluginv2::CallResourceRequest& r);
// Headers are copied as single values per key, unlike those of CallResourceRequest, which hold a
// list.
CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& r);
CollectMetricsRequest FromProto(const pluginv2::CollectMetricsRequest& r);
SubscribeStreamRequest FromProto(const pluginv2::SubscribeStreamRequest& r);
PublishStreamRequest FromProto(const pluginv2::PublishStreamRequest& r);
RunStreamRequest FromProto(const pluginv2::RunStreamRequest& r);
// The operation number is cast unchecked, so it may lie outside the named enumerators.
AdmissionRequest FromProto(const pluginv2::AdmissionRequest& r);
ConversionRequest FromProto(const pluginv2::ConversionRequest& r);

}  // namespace backend::convert
