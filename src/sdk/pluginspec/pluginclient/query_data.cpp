// The query path: decode each incoming query, pick its service, plan it and
// answer it.
#include "backend/log/logger.h"
#include "base/format.h"
#include "experimental/status/source.h"
#include "json/parse.h"
#include "sdk/pluginspec/pluginclient/client.h"
#include "sdk/pluginspec/pluginclient/errors.h"
#include "sdk/pluginspec/pluginclient/execute.h"
#include "sdk/pluginspec/pluginclient/macro_expander.h"
#include "sdk/pluginspec/pluginclient/query_path.h"
#include "sdk/pluginspec/pluginclient/side_by_side.h"

namespace pluginclient {

namespace {

// Gathers the parameters into one JSON value for the log lines below, with keys in the map's
// ascending order.
json::Value paramsJSON(const ParamValues& p) {
  json::Object o;
  for (const auto& [k, v] : p) o.set(k, v);
  return json::Value(std::move(o));
}

// Queries of one request that wait on their upstreams at the same time.
constexpr size_t kQueriesAtOnce = 8;

// The context the queries of a request run under. With several queries the
// request answers a little before the caller's deadline: the queries still
// running then end with a deadline error and the answered ones reach the
// caller, instead of the whole call failing at the deadline.
base::Context answerByContext(const base::Context& ctx, size_t queries) {
  auto deadline = ctx.Deadline();
  if (queries < 2 || !deadline) return ctx;
  using namespace std::chrono;
  auto remaining = *deadline - base::Context::Clock::now();
  auto margin = std::min<base::Context::Clock::duration>(milliseconds(200), remaining / 10);
  // The earlier deadline ends with the call: cancelling the call cancels it.
  return ctx.WithDeadline(*deadline - margin).first;
}

}  // namespace

base::Result<backend::QueryDataResponsePtr> Client::QueryData(const base::Context& ctx,
                                                              const backend::QueryDataRequest& req) const {
  // Only failures are logged here; the logger is made when one happens.
  auto logger = [&ctx] { return backend::log::DefaultLogger()->FromContext(ctx); };
  auto out = backend::NewQueryDataResponse();
  // Every query is decoded and matched to its service before any is sent:
  // a request that cannot be read fails as a whole, without upstream work.
  struct Planned {
    const ServiceClient* service;
    Query query;
  };
  std::vector<Planned> planned;
  planned.reserve(req.Queries.size());
  for (const auto& dq : req.Queries) {
    auto decoded = DecodeQuery(dq.JSON);
    if (!decoded.ok()) {
      logger()->Error("error parsing query", {"err", decoded.error().Message()});
      return status::ErrorWithSource(
          base::Errorf("%v: %w", "error while parsing the query json", decoded.error()), status::SourceDownstream);
    }
    Query q = std::move(decoded).value();
    q.RefId = dq.RefID;
    q.TimeRange = MacroTimeRange(dq.TimeRange);
    q.IntervalNanos = dq.Interval.count();
    q.MaxDataPoints = dq.MaxDataPoints;
    if (q.ServiceId.empty() && Spec && !Spec->services.empty()) q.ServiceId = Spec->services.front();
    if (q.ServiceId.empty()) {
      // The queries before it are still answered; it and the rest are not.
      logger()->Error("invalid/empty service id");
      break;
    }
    auto it = Services.find(q.ServiceId);
    if (it == Services.end() || !it->second) {
      auto err = base::Errorf("unknown service type %s in query %s", q.ServiceId, q.RefId);
      logger()->Error("error parsing query", {"err", err.Message()});
      return err;
    }
    planned.push_back({it->second.get(), std::move(q)});
  }
  // One query (the common case) is answered on this thread, straight into
  // the response.
  if (planned.size() == 1) {
    out->Responses[planned[0].query.RefId] = planned[0].service->Query(ctx, req, planned[0].query, *Customizations);
    return out;
  }
  std::vector<backend::DataResponse> answers(planned.size());
  const base::Context queryCtx = answerByContext(ctx, planned.size());
  RunSideBySide(planned.size(), kQueriesAtOnce, [&](size_t i) {
    answers[i] = planned[i].service->Query(queryCtx, req, planned[i].query, *Customizations);
  });
  for (size_t i = 0; i < planned.size(); ++i) out->Responses[planned[i].query.RefId] = std::move(answers[i]);
  return out;
}

backend::DataResponse ServiceClient::Query(const base::Context& ctx, const backend::QueryDataRequest& req,
                                           const pluginclient::Query& q, const ClientCustomizations& cz) const {
  const QueryCall call{*this, req, cz};
  auto prepared = prepareQuery(ctx, call, q);
  if (auto* resp = std::get_if<backend::DataResponse>(&prepared)) return std::move(*resp);
  const QueryPlan& plan = std::get<QueryPlan>(prepared);
  if (plan.queryDefinition->pagination) return collectPagesResponse(ctx, call, plan);
  return fetchSingle(ctx, call, plan);
}

OrResponse<QueryPlan> prepareQuery(const base::Context& ctx, const QueryCall& call, const Query& q) {
  const ServiceDefinition& service = call.service.Definition();
  const RequestSender& sender = call.service.Sender();
  auto logger = [&ctx] { return backend::log::DefaultLogger()->FromContext(ctx); };
  auto fail = [&](const base::Error& err, std::optional<status::Source> source) {
    return errorResponse(err, "", source, call.customizations,
                         [&sender](std::string s) { return sender.Redact(std::move(s)); });
  };
  PlanInputs in;
  in.serviceQueries = &service.queryIds;
  in.queryDefs = &service.queryDefs;
  // A ${variable} in a parameter default falls back on the variable's own default.
  in.variables = &service.variablesWithDefaults;
  // The expander refers to the query's range and user, which outlive the
  // planning (small enough to need no allocation of its own).
  const std::optional<macros::User> user = MacroUser(call.request);
  in.macros = [range = &q.TimeRange, who = &user](std::string_view text) -> base::Result<std::string> {
    return macros::ApplyMacros(text, *range, *who ? &**who : nullptr);
  };
  in.composers = &call.customizations.BodyComposers;
  in.serviceConfig = &service.config;
  auto plan = PlanQuery(ctx, q, in);
  if (!plan.ok()) {
    const PlanError& failed = plan.failure();
    switch (failed.step) {
      case PlanStep::QueryType:
        logger()->Error("Query: invalid/empty query type", {"refId", q.RefId, "params", paramsJSON(q.Params)});
        break;
      case PlanStep::Definition:
        logger()->Error("Query: definition not found for query",
                        {"queryType", failed.queryType, "refId", q.RefId, "params", paramsJSON(q.Params)});
        break;
      case PlanStep::Params:
        logger()->Error("Query: error while processing params", {"queryType", failed.queryType, "refId", q.RefId,
                                                                 "params", paramsJSON(q.Params), "error", failed.err});
        break;
      case PlanStep::Placement:
      case PlanStep::Body:
        break;
    }
    return fail(failed.err, errorSourceFromErr(failed.err));
  }
  if (!plan->executor.empty()) {
    auto it = call.customizations.CustomQueryExecutors.find(plan->executor);
    if (it == call.customizations.CustomQueryExecutors.end() || !it->second)
      return fail(base::Errorf("executor not found for query %s, executor %s", plan->query.QueryType, plan->executor),
                  std::nullopt);
    return it->second(ctx, *plan->queryDefinition, plan->query);
  }
  return std::move(plan).value();
}

}  // namespace pluginclient
