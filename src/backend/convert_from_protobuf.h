// Protocol messages -> the plugin's own request types.
#pragma once

#include "backend/admission.h"
#include "backend/capabilities.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/resource.h"
#include "backend/stream.h"
#include "pluginv2/backend.pb.h"

namespace backend::convert {

PluginContext FromProto(const pluginv2::PluginContext& pc);
User FromProto(const pluginv2::User& u);
AppInstanceSettings FromProto(const pluginv2::AppInstanceSettings& s);
DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& s, const std::string& pluginID);
TimeRange FromProto(const pluginv2::TimeRange& tr);
DataQuery FromProto(const pluginv2::DataQuery& q);
// One per request type of capabilities.h (a type that two operations share
// is declared twice, which is allowed).
#define PLUMA_REQUEST_FROM_PROTO(Cap, Op, Ret, Req, ...) Req FromProto(const pluginv2::Req& r);
PLUMA_HANDLER_OPERATIONS(PLUMA_REQUEST_FROM_PROTO)
#undef PLUMA_REQUEST_FROM_PROTO
// The same, from a message the caller gives up: its strings are moved into
// the request instead of copied (the message is left valid but unspecified).
QueryDataRequest FromProto(pluginv2::QueryDataRequest&& r);

}  // namespace backend::convert
