#include "backend/middlewares.h"

#include <chrono>

#include "backend/around_middleware.h"
#include "backend/grpcplugin/call_context.h"
#include "backend/request_context.h"
#include "backend/request_status.h"
#include "backend/tracing/context.h"
#include "backend/tracing/global.h"
#include "backend/tracing/request_span.h"
#include "base/format.h"
#include "experimental/status/classify.h"
#include "experimental/status/source.h"
#include "internal/tenant/tenant.h"
#include "metrics/plugin_metrics.h"
#include "metrics/registry.h"

namespace backend {

namespace {

base::Error bothNil() { return base::Error::New("both response and error are nil, but one must be provided"); }

// --- tenant -------------------------------------------------------------------

class tenantIDMiddleware final : public aroundMiddleware<tenantIDMiddleware> {
 public:
  using aroundMiddleware::aroundMiddleware;
  template <class F>
  auto around(const Ctx& ctx, const PluginContext&, F&& call) {
    if (auto id = tenant::IDFromIncomingGRPCContext(ctx)) return call(tenant::WithTenantID(ctx, std::move(*id)));
    return call(ctx);
  }
};

// --- contextual logger ----------------------------------------------------------

class contextualLoggerMiddleware final : public aroundMiddleware<contextualLoggerMiddleware> {
 public:
  using aroundMiddleware::aroundMiddleware;
  template <class F>
  auto around(const Ctx& ctx, const PluginContext& pc, F&& call) {
    return call(log::WithContextualAttributes(ctx, contextualLogAttributes(ctx, pc)));
  }
};

// --- logger -----------------------------------------------------------------------

class loggerMiddleware final : public aroundMiddleware<loggerMiddleware> {
 public:
  loggerMiddleware(HandlerPtr next, std::shared_ptr<log::Logger> logger, LogParamsFunc params)
      : aroundMiddleware(std::move(next)), logger_(std::move(logger)), params_(std::move(params)) {}

  template <class F>
  auto around(const Ctx& ctx, const PluginContext& pc, F&& call) {
    decltype(call(ctx)) result = base::Error::New("unset");
    logRequest(ctx, pc, [&]() {
      result = call(ctx);
      const base::Error& err = errorOf(result);
      return std::make_pair(RequestStatusFromError(err), err);
    });
    return result;
  }

  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override {
    if (!req) return next().QueryData(ctx, req);
    base::Result<QueryDataResponsePtr> result = QueryDataResponsePtr();
    std::shared_ptr<log::Logger> reqLogger;
    logRequest(ctx, req->PluginContext, [&]() {
      result = next().QueryData(ctx, req);
      if (!result.ok()) return std::make_pair(RequestStatusFromError(result.error()), result.error());
      if (!*result) {
        result = bothNil();
        return std::make_pair(RequestStatus::Error, result.error());
      }
      auto st = RequestStatusFromQueryDataResponse(result->get(), {});
      for (const auto& [refID, dr] : (*result)->Responses) {
        if (!dr.Error) continue;
        if (!reqLogger) reqLogger = logger_->FromContext(ctx);
        status::Source src(dr.ErrorSource);
        reqLogger->Error("Partial data response error", {"refID", refID, "status", static_cast<int>(dr.Status),
                                                          "error", dr.Error, "statusSource", src.String()});
      }
      return std::make_pair(st, base::Error());
    });
    return result;
  }

 private:
  template <class Run>
  void logRequest(const Ctx& ctx, const PluginContext& pc, Run&& run) {
    auto start = std::chrono::steady_clock::now();
    log::Args list;
    if (params_) list = params_(ctx, pc);
    list.reserve(list.size() + 8);  // the completion pairs
    auto reqLogger = logger_->FromContext(ctx);
    reqLogger->Debug("Plugin Request Started", list);
    auto [st, err] = run();
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    list.emplace_back("status");
    list.emplace_back(std::string(RequestStatusString(st)));
    list.emplace_back("duration");
    list.emplace_back(base::FormatDuration(elapsed.count()));
    if (err) {
      list.emplace_back("error");
      list.emplace_back(err);
    }
    list.emplace_back("statusSource");
    list.emplace_back(status::SourceFromContext(ctx).String());
    if (st == RequestStatus::Error) {
      reqLogger->Error("Plugin Request Completed", list);
    } else {
      reqLogger->Info("Plugin Request Completed", list);
    }
  }

  std::shared_ptr<log::Logger> logger_;
  LogParamsFunc params_;
};

// --- tracing --------------------------------------------------------------------------

tracing::RequestSpanInfo spanInfo(const Ctx& ctx, const PluginContext& pc) {
  tracing::RequestSpanInfo info;
  info.endpoint = EndpointFromContext(ctx).String();
  info.pluginId = pc.PluginID;
  info.orgId = pc.OrgID;
  if (pc.DataSourceInstanceSettings) {
    info.hasDataSource = true;
    info.dataSourceName = pc.DataSourceInstanceSettings->Name;
    info.dataSourceUid = pc.DataSourceInstanceSettings->UID;
  }
  if (pc.User) {
    info.hasUser = true;
    info.userName = pc.User->Name;
  }
  return info;
}

std::string statusSourceText(const Ctx& ctx) { return status::SourceFromContext(ctx).String(); }

class tracingMiddleware final : public aroundMiddleware<tracingMiddleware> {
 public:
  tracingMiddleware(HandlerPtr next, std::shared_ptr<tracing::Tracer> tracer)
      : aroundMiddleware(std::move(next)), tracer_(std::move(tracer)) {}

  template <class F>
  auto around(const Ctx& ctx, const PluginContext& pc, F&& call) {
    decltype(call(ctx)) result = base::Error::New("unset");
    tracing::TraceRequest(*tracer_, ctx, spanInfo(ctx, pc), [&](const Ctx& c) {
      result = call(c);
      const base::Error& err = errorOf(result);
      return tracing::RequestOutcome{RequestStatusString(RequestStatusFromError(err)), err};
    }, statusSourceText);
    return result;
  }

  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override {
    if (!req) return next().QueryData(ctx, req);
    base::Result<QueryDataResponsePtr> result = QueryDataResponsePtr();
    tracing::TraceRequest(*tracer_, ctx, spanInfo(ctx, req->PluginContext), [&](const Ctx& c) {
      result = next().QueryData(c, req);
      if (!result.ok()) return tracing::RequestOutcome{RequestStatusString(RequestStatusFromError(result.error())), result.error()};
      if (!*result) return tracing::RequestOutcome{"error", bothNil()};
      return tracing::RequestOutcome{RequestStatusString(RequestStatusFromQueryDataResponse(result->get(), {})), {}};
    }, statusSourceText);
    return result;
  }

 private:
  std::shared_ptr<tracing::Tracer> tracer_;
};

// --- metrics --------------------------------------------------------------------------

class metricsMiddleware final : public aroundMiddleware<metricsMiddleware> {
 public:
  metricsMiddleware(HandlerPtr next, std::shared_ptr<metrics::RequestCounter> counter)
      : aroundMiddleware(std::move(next)), counter_(std::move(counter)) {}

  template <class F>
  auto around(const Ctx& ctx, const PluginContext& pc, F&& call) {
    auto result = call(ctx);
    count(ctx, pc, RequestStatusFromError(errorOf(result)));
    return result;
  }

  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override {
    if (!req) return next().QueryData(ctx, req);
    auto result = next().QueryData(ctx, req);
    RequestStatus st = !result.ok() ? RequestStatusFromError(result.error())
                       : !*result   ? RequestStatus::Error
                                    : RequestStatusFromQueryDataResponse(result->get(), {});
    count(ctx, req->PluginContext, st);
    return result;
  }

 private:
  void count(const Ctx& ctx, const PluginContext& pc, RequestStatus st) {
    counter_->Inc(EndpointFromContext(ctx).String(), RequestStatusString(st),
                  status::SourceFromContext(ctx).String(),
                  pc.PluginID);
  }
  std::shared_ptr<metrics::RequestCounter> counter_;
};

// --- error source -----------------------------------------------------------------------

base::Error handleDownstreamError(const Ctx& ctx, const base::Error& e) {
  if (!e) return e;
  if (status::IsDownstreamError(e)) {
    if (auto err = status::WithSource(ctx, status::SourceDownstream))
      return base::Error::WithCause("failed to set downstream error source: " + base::Error::Join({err, e}).Message(),
                                    base::Error::Join({err, e}));
  }
  return e;
}

class errorSourceMiddleware final : public aroundMiddleware<errorSourceMiddleware> {
 public:
  using aroundMiddleware::aroundMiddleware;

  template <class F>
  auto around(const Ctx& ctx, const PluginContext&, F&& call) {
    auto result = call(ctx);
    if (errorOf(result)) {
      using R = decltype(result);
      return R(handleDownstreamError(ctx, errorOf(result)));
    }
    return result;
  }

  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override {
    auto result = next().QueryData(ctx, req);
    if (!result.ok()) return handleDownstreamError(ctx, result.error());
    QueryDataResponsePtr resp = *result;
    if (!resp || resp->Responses.empty()) return result;
    bool anyDownstream = false, anyOther = false;
    for (auto& [refID, dr] : resp->Responses) {
      if (!dr.Error) continue;
      if (dr.ErrorSource != "downstream" && dr.ErrorSource != "plugin")
        dr.ErrorSource = status::IsDownstreamError(dr.Error) ? "downstream" : "plugin";
      if (!dr.Status.IsValid()) dr.Status = status::StatusFromError(dr.Error);
      if (dr.ErrorSource == "downstream") anyDownstream = true;
      else anyOther = true;
    }
    if (anyDownstream && !anyOther) {
      if (auto err = status::WithSource(ctx, status::SourceDownstream))
        return base::Errorf("failed to set downstream status source: %w", err);
    }
    return resp;
  }
};

template <class M, class... A>
HandlerMiddlewarePtr middlewareOf(A... args) {
  return MiddlewareFunc([=](HandlerPtr next) -> HandlerPtr { return std::make_shared<M>(std::move(next), args...); });
}

}  // namespace

namespace {

// Appends the "key:::value" pairs of the incoming metadata to out.
void appendIncomingAttributes(const base::Context& ctx, log::Args& out) {
  const grpcplugin::Metadata* md = grpcplugin::IncomingMetadata(ctx);
  if (!md) return;
  static const std::string kKey = "loggerparamsctxmetadata";  // metadata keys are stored lower case
  auto range = md->equal_range(kKey);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->second;
    size_t sep = v.find(":::");
    if (sep == std::string::npos || v.find(":::", sep + 3) != std::string::npos) continue;
    std::string_view key = v.substr(0, sep), value = v.substr(sep + 3);
    if (key.empty() || value.empty()) continue;
    out.emplace_back(key);
    out.emplace_back(value);
  }
}

}  // namespace

log::Args ContextualAttributesFromIncomingContext(const base::Context& ctx) {
  log::Args out;
  appendIncomingAttributes(ctx, out);
  return out;
}

log::Args contextualLogAttributes(const base::Context& ctx, const PluginContext& pc) {
  log::Args out;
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
    if (pc.User) pair("uname", pc.User->Name);
  }
  appendIncomingAttributes(ctx, out);
  return out;
}

HandlerMiddlewarePtr newTenantIDMiddleware() { return middlewareOf<tenantIDMiddleware>(); }
HandlerMiddlewarePtr newContextualLoggerMiddleware() { return middlewareOf<contextualLoggerMiddleware>(); }
HandlerMiddlewarePtr NewTracingMiddleware(std::shared_ptr<tracing::Tracer> tracer) {
  return middlewareOf<tracingMiddleware>(std::move(tracer));
}
HandlerMiddlewarePtr NewLoggerMiddleware(std::shared_ptr<log::Logger> logger, LogParamsFunc params) {
  return middlewareOf<loggerMiddleware>(std::move(logger), std::move(params));
}
HandlerMiddlewarePtr NewErrorSourceMiddleware() { return middlewareOf<errorSourceMiddleware>(); }

base::Result<HandlerMiddlewarePtr> NewMetricsMiddleware(metrics::Registerer& registerer, const std::string& ns,
                                                        bool includePluginID) {
  auto counter = metrics::RequestCounter::Register(registerer, ns, includePluginID);
  if (!counter.ok()) return counter.error();
  return middlewareOf<metricsMiddleware>(std::make_shared<metrics::RequestCounter>(std::move(counter).value()));
}

base::Result<std::vector<HandlerMiddlewarePtr>> defaultHandlerMiddlewares() {
  // The request counter can be registered only once per registry.
  static const base::Result<HandlerMiddlewarePtr> metricsMW =
      NewMetricsMiddleware(metrics::DefaultRegistry(), "vantora", false);
  if (!metricsMW.ok()) return metricsMW.error();
  return std::vector<HandlerMiddlewarePtr>{
      newTenantIDMiddleware(),
      newContextualLoggerMiddleware(),
      NewTracingMiddleware(tracing::DefaultTracer()),
      *metricsMW,
      NewLoggerMiddleware(log::DefaultLogger()),
      NewErrorSourceMiddleware(),
  };
}

}  // namespace backend
