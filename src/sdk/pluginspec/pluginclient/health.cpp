// Health checks: required variables, then each selected health-check query
// sent once (a POST definition with its JSON body, anything else as a GET);
// any 2xx answer is a success.
#include "base/format.h"
#include "base/strings.h"
#include "sdk/pluginspec/pluginclient/client.h"
#include "sdk/pluginspec/pluginclient/execute.h"
#include "sdk/pluginspec/pluginclient/macro_expander.h"

namespace pluginclient {

namespace ps = pluginspec;

namespace {

// Joins "a" and "b" to "a. b"; the separator waits until there is text before it, so leading empty
// messages leave no trace.
std::string joinMessages(const std::vector<std::string>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    if (!out.empty()) out += ". ";
    out += m;
  }
  return out;
}

backend::CheckHealthResult result(backend::HealthStatus s, std::string msg) {
  backend::CheckHealthResult r;
  r.Status = s;
  r.Message = std::move(msg);
  return r;
}

}  // namespace

// Gathers one result per selected query and goes on after a failure, so the final message covers
// them all. While a request is prepared, placed carries the first error: each later step runs only
// if placed is still ok, and the error is reported once, after the last step.
backend::CheckHealthResult ServiceClient::CheckHealth(const base::Context& ctx, const backend::CheckHealthRequest& req,
                                                      const ClientCustomizations& cz) const {
  using backend::HealthStatus;
  const ServiceDefinition& service = Definition();
  const RequestSender& sender = Sender();
  const std::map<std::string, ps::Query, std::less<>>& queryDefs = service.queryDefs;
  // A failed variable check ends the health check before anything is sent.
  if (auto err = validateVariables(service)) return result(HealthStatus::ERROR, err.Message());
  std::vector<backend::CheckHealthResult> results;
  for (const auto& id : service.serviceSpec.healthChecks) {
    auto it = queryDefs.find(id);
    // A query whose condition does not hold leaves no result at all. If that happens to all of
    // them, the service ends in the "no health check configured" answer below, which is OK.
    if (it != queryDefs.end() && !matchesHealthCheckIf(service, it->second)) continue;
    if (it == queryDefs.end()) {
      results.push_back(result(HealthStatus::ERROR, base::Sprintf("query definition not found for '%s' query", id)));
      continue;
    }
    const ps::Query& def = it->second;
    const std::string name = def.name.empty() ? id : def.name;
    const std::optional<macros::User> user = MacroUser(req.PluginContext);
    const Variables& variables = service.variablesWithDefaults;
    // No user query stands behind a health check, so there are no caller values, and macros see a
    // default-constructed time range.
    auto prepared = PrepareParams(ParamValues{}, def.params, variables, macros::TimeRange{}, user);
    base::Result<PathAndValues> placed = prepared.ok() ? HandleQueryParams(*prepared, def)
                                                       : base::Result<PathAndValues>(prepared.error());
    pluginclient::Query q;
    q.QueryType = id;
    q.ServiceId = service.id;
    if (prepared.ok()) q.Params = *prepared;
    std::string method = ps::CanonicalMethod(def.method);
    if (method.empty()) method = "GET";
    std::optional<std::string> body;
    // GET and other methods without a body leave body unset, which is different from an empty one.
    if (placed.ok() && ps::MethodHasBody(method)) {
      BodyInputs in{&q, &def, &cz.BodyComposers, &service.config, &variables};
      auto bytes = composeBody(ctx, in);
      if (bytes.ok())
        body = std::move(bytes).value();
      else
        placed = bytes.error();
    }
    RequestHeaders headers;
    if (placed.ok()) {
      // prepared can be dereferenced here because placed is ok only if prepared was.
      auto composed = ComposeHeaders(def, *prepared, variables, QueryMacros(macros::TimeRange{}, user));
      if (composed.ok())
        headers = std::move(composed).value();
      else
        placed = composed.error();
    }
    if (!placed.ok()) {
      results.push_back(result(HealthStatus::ERROR,
                               base::Sprintf("health check failed while processing request params for '%s' query (error: %s)",
                                             name, placed.error().Message())));
      continue;
    }
    // A health check asks the server itself, never the response cache.
    FetchOutcome out =
        sender.Fetch(ctx, method, placed->path, body, headers, placed->values, q, upstream::CacheUse::Bypassed);
    // The order matters: the response is read only after the transport error and the missing
    // response are ruled out. Transport errors can quote the request, so their text is redacted
    // first, with the request when there is one.
    if (out.err) {
      results.push_back(result(HealthStatus::ERROR, base::Sprintf("health check failed for '%s' query (error: %s)", name,
                                                                  sender.Redact(out.err.Message(),
                                                                                out.request ? &*out.request : nullptr))));
    } else if (!out.response) {
      results.push_back(
          result(HealthStatus::ERROR, base::Sprintf("health check failed for '%s' query (empty response received)", name)));
    } else if (IsSuccessStatus(out.response->StatusCode)) {
      results.push_back(result(HealthStatus::OK, base::Sprintf("health check succeeded for '%s' query", name)));
    } else {
      // Only the status code is reported; the body of the answer is left out.
      results.push_back(result(HealthStatus::ERROR, base::Sprintf("health check failed for '%s' query (status code: %d)",
                                                                  name, out.response->StatusCode)));
    }
  }
  if (results.empty())
    return result(HealthStatus::OK, base::Sprintf("ok: no health check configured for service '%s'", service.id));
  bool failed = false;
  std::vector<std::string> msgs;
  for (const auto& r : results) {
    // One failure fails the service but keeps the good news: results OK and 401 give ERROR with
    // "health check succeeded for 'a' query. health check failed for 'b' query (status code:
    // 401)".
    failed = failed || r.Status != HealthStatus::OK;
    msgs.push_back(r.Message);
  }
  return result(failed ? HealthStatus::ERROR : HealthStatus::OK, joinMessages(msgs));
}

// Checks each service even after one has failed, and reports ERROR if at least one did.
backend::CheckHealthResult Client::CheckHealth(const base::Context& ctx, const backend::CheckHealthRequest& req) const {
  using backend::HealthStatus;
  bool failed = false;
  std::vector<std::string> msgs;
  for (const auto& [id, sc] : Services) {
    auto r = sc->CheckHealth(ctx, req, *Customizations);
    if (r.Status != HealthStatus::OK) failed = true;
    msgs.push_back(r.Message);
  }
  if (failed) {
    // The replacement rules apply only when something failed, but then to the success messages as
    // well. They see one message at a time, before joining, so a rule cannot match across two
    // services.
    if (!Customizations->CustomErrorMessages.empty())
      for (auto& m : msgs) m = applyCustomErrorMessage(Customizations->CustomErrorMessages, m);
    return result(HealthStatus::ERROR, joinMessages(msgs));
  }
  // Without services there are no messages to join, and the answer would otherwise be an empty
  // text.
  if (Services.empty()) return result(HealthStatus::OK, "OK");
  return result(HealthStatus::OK, joinMessages(msgs));
}

}  // namespace pluginclient
