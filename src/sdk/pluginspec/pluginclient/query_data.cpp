// The query path: decode each incoming query, pick its service, plan it and
// answer it.
#include "backend/log/logger.h"
#include "base/format.h"
#include "experimental/status/source.h"
#include "json/parse.h"
#include "sdk/pluginspec/pluginclient/client.h"
#include "sdk/pluginspec/pluginclient/pagination.h"
#include "sdk/pluginspec/pluginclient/errors.h"
#include "sdk/pluginspec/pluginclient/execute.h"
#include "sdk/pluginspec/pluginclient/macro_expander.h"

namespace pluginclient {

namespace ps = pluginspec;

namespace {

json::Value paramsJSON(const ParamValues& p) {
  json::Object o;
  for (const auto& [k, v] : p) o.set(k, v);
  return json::Value(std::move(o));
}

}  // namespace

base::Result<backend::QueryDataResponsePtr> Client::QueryData(const base::Context& ctx,
                                                              const backend::QueryDataRequest& req) const {
  // Only failures are logged here; the logger is made when one happens.
  auto logger = [&ctx] { return backend::log::DefaultLogger()->FromContext(ctx); };
  auto out = backend::NewQueryDataResponse();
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
      logger()->Error("invalid/empty service id");
      return out;
    }
    auto it = Services.find(q.ServiceId);
    if (it == Services.end() || !it->second) {
      auto err = base::Errorf("unknown service type %s in query %s", q.ServiceId, q.RefId);
      logger()->Error("error parsing query", {"err", err.Message()});
      return err;
    }
    out->Responses[dq.RefID] = it->second->Query(ctx, req, q, dq, *Customizations);
  }
  return out;
}

backend::DataResponse ServiceClient::Query(const base::Context& ctx, const backend::QueryDataRequest& req,
                                           const pluginclient::Query& q, const backend::DataQuery& dq,
                                           const ClientCustomizations& cz) const {
  auto prepared = prepareQuery(ctx, req, dq, q, cz);
  if (auto* resp = std::get_if<backend::DataResponse>(&prepared)) return std::move(*resp);
  const QueryPlan& plan = std::get<QueryPlan>(prepared);
  if (plan.queryDefinition->pagination) return collectPagesResponse(*this, ctx, req, plan, dq, cz);
  return fetchSingle(ctx, req, plan, dq, cz);
}

OrResponse<QueryPlan> ServiceClient::prepareQuery(const base::Context& ctx, const backend::QueryDataRequest& req,
                                                  const backend::DataQuery& dq, const pluginclient::Query& q,
                                                  const ClientCustomizations& cz) const {
  (void)dq;
  auto logger = [&ctx] { return backend::log::DefaultLogger()->FromContext(ctx); };
  auto fail = [&](const base::Error& err, std::optional<status::Source> source) {
    return errorResponse(err, "", source, cz, [this](std::string s) { return redactSecrets(std::move(s)); });
  };
  std::string queryType = q.QueryType;
  if (queryType.empty() && !serviceSpec.queries.empty()) queryType = serviceSpec.queries.front();
  if (queryType.empty()) {
    logger()->Error("Query: invalid/empty query type", {"refId", q.RefId, "params", paramsJSON(q.Params)});
    auto err = Tag(ErrMissingOrInvalidQueryType(), base::Error::New("invalid/empty query type for refId: " + q.RefId));
    return fail(err, errorSourceFromErr(err));
  }
  if (!queryDefs.count(queryType)) {
    logger()->Error("Query: definition not found for query",
                  {"queryType", queryType, "refId", q.RefId, "params", paramsJSON(q.Params)});
    auto err = Tag(ErrQueryDefinitionNotFound(), base::Errorf("definition not found for query %s", queryType));
    return fail(err, errorSourceFromErr(err));
  }
  std::vector<std::string> serviceQueries(serviceSpec.queries.begin(), serviceSpec.queries.end());
  PlanInputs in;
  in.serviceQueries = &serviceQueries;
  in.queryDefs = &queryDefs;
  // A ${variable} in a parameter default falls back on the variable's own default.
  const Variables variables = VariablesWithDefaults(pluginSpec->defs.variables, getVariables());
  in.variables = &variables;
  in.macros = QueryMacros(q.TimeRange, MacroUser(req));
  in.composers = &cz.BodyComposers;
  in.serviceConfig = &config;
  pluginclient::Query withType = q;
  withType.QueryType = queryType;
  auto plan = PlanQuery(ctx, withType, in);
  if (!plan.ok()) {
    const base::Error& err = plan.error();
    if (err.Message().rfind("error while processing params: ", 0) == 0) {
      logger()->Error("Query: error while processing params",
                    {"queryType", queryType, "refId", q.RefId, "params", paramsJSON(q.Params), "error", err});
    }
    return fail(err, errorSourceFromErr(err));
  }
  if (!plan->executor.empty()) {
    auto it = cz.CustomQueryExecutors.find(plan->executor);
    if (it == cz.CustomQueryExecutors.end() || !it->second)
      return fail(base::Errorf("executor not found for query %s, executor %s", queryType, plan->executor),
                  std::nullopt);
    return it->second(ctx, *plan->queryDefinition, plan->query);
  }
  return std::move(plan).value();
}

}  // namespace pluginclient
