// The contextual logger middleware and the request attributes it adds to
// every log line of a request.
#include "backend/around_middleware.h"
#include "backend/grpcplugin/call_context.h"
#include "backend/middlewares.h"
#include "backend/request_context.h"
#include "backend/tracing/context.h"

namespace backend {

namespace {

// Passes the next handler a context that carries the request's log attributes, so lines logged
// further down the chain with that context include them. The result of the call is returned
// untouched.
class contextualLoggerMiddleware final : public aroundMiddleware<contextualLoggerMiddleware> {
 public:
  using aroundMiddleware::aroundMiddleware;
  template <class F>
  auto around(const Ctx& ctx, const PluginContext& pc, F&& call) {
    return call(log::WithContextualAttributes(ctx, contextualLogAttributes(ctx, pc)));
  }
};

// Appends the "key:::value" pairs of the incoming metadata to out.
void appendIncomingAttributes(const base::Context& ctx, log::Args& out) {
  const grpcplugin::Metadata* md = grpcplugin::IncomingMetadata(ctx);
  if (!md) return;
  static const std::string kKey = "loggerparamsctxmetadata";  // metadata keys are stored lower case
  auto range = md->equal_range(kKey);
  // A metadata key can occur several times; each well-formed entry adds its own pair.
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->second;
    size_t sep = v.find(":::");
    // Exactly one separator is accepted: "user:::42" gives key "user" and value "42", while "user"
    // and "a:::b:::c" are skipped.
    if (sep == std::string::npos || v.find(":::", sep + 3) != std::string::npos) continue;
    std::string_view key = v.substr(0, sep), value = v.substr(sep + 3);
    if (key.empty() || value.empty()) continue;
    out.emplace_back(key);
    out.emplace_back(value);
  }
}

}  // namespace

// Gives only the pairs sent by the caller, without the plugin and data source ones; empty when the
// context has no incoming metadata.
log::Args ContextualAttributesFromIncomingContext(const base::Context& ctx) {
  log::Args out;
  appendIncomingAttributes(ctx, out);
  return out;
}

// Builds a flat list that alternates key and value, so both must be added together.
log::Args contextualLogAttributes(const base::Context& ctx, const PluginContext& pc) {
  log::Args out;
  // The seven possible fixed pairs take 14 entries, which leaves room for one incoming pair before
  // the list reallocates.
  out.reserve(16);
  auto pair = [&out](const char* key, log::Value value) {
    out.emplace_back(key);
    out.push_back(std::move(value));
  };
  pair("pluginId", pc.PluginID);
  pair("pluginVersion", pc.PluginVersion);
  Endpoint ep = EndpointFromContext(ctx);
  if (!ep.IsEmpty()) pair("endpoint", ep.String());
  std::string traceId = tracing::TraceIdFromContext(ctx);
  if (!traceId.empty()) pair("traceId", std::move(traceId));
  if (pc.DataSourceInstanceSettings) {
    pair("dsName", pc.DataSourceInstanceSettings->Name);
    pair("dsUid", pc.DataSourceInstanceSettings->UID);
    // Nested under the data source settings: a request without them logs no uname, even when a
    // user is present.
    if (pc.User) pair("uname", pc.User->Name);
  }
  appendIncomingAttributes(ctx, out);
  return out;
}

HandlerMiddlewarePtr newContextualLoggerMiddleware() { return middlewareOf<contextualLoggerMiddleware>(); }

}  // namespace backend
