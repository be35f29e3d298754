// Request planning: from prepared parameters to the path, the URL query
// values and the JSON body of one request. Nothing here sends anything.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "json/value.h"
#include "sdk/pluginspec/pluginclient/params.h"
#include "sdk/pluginspec/pluginclient/query.h"
#include "sdk/pluginspec/pluginclient/request_headers.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient {

struct ServiceConfig;  // the service's settings, defined with the client

// URL query values: an ordered list of values per key, keys ascending.
using UrlValues = std::map<std::string, std::vector<std::string>, std::less<>>;

struct BodyComposerParams {
  json::Object DefaultBody;  // built from the "body" parameters
  const Query* query = nullptr;
  const ServiceConfig* serviceConfig = nullptr;
  const Variables* variables = nullptr;
};
// Returns the body object of a POST in place of the default body.
using BodyComposerFunc =
    std::function<base::Result<json::Object>(const base::Context&, const BodyComposerParams&)>;
using BodyComposers = std::map<std::string, BodyComposerFunc, std::less<>>;

struct PathAndValues {
  std::string path;
  UrlValues values;
};

// Places "query" and "path" parameters: URL query values and path
// placeholders {key} (inserted unescaped).
base::Result<PathAndValues> HandleQueryParams(const ParamValues& prepared,
                                              const pluginspec::Query& definition);

// What composeBody needs besides the prepared parameters.
struct BodyInputs {
  const Query* query = nullptr;  // with the prepared params
  const pluginspec::Query* definition = nullptr;
  const BodyComposers* composers = nullptr;
  const ServiceConfig* serviceConfig = nullptr;
  const Variables* variables = nullptr;
};

// The JSON body of a POST: the "body" parameters (or a custom composer's
// object) with keys ascending, no white space, "<>&" escaped.
base::Result<std::string> composeBody(const base::Context& ctx, const BodyInputs& in);

// One planned request.
struct QueryPlan {
  Query query;  // Params replaced by the prepared parameters
  const pluginspec::Query* queryDefinition = nullptr;
  // Set when the definition names a custom executor: the caller hands the
  // query to it and the request fields below stay empty.
  std::string executor;
  std::string method;  // GET, HEAD, POST, PUT or PATCH
  std::string urlPath;
  UrlValues urlParams;
  std::optional<std::string> bodyBytes;  // POST, PUT and PATCH only
  RequestHeaders headers;  // the definition's headers and header parameters
};

// Everything planning needs from the service client.
struct PlanInputs {
  const std::vector<std::string>* serviceQueries = nullptr;  // the service's query ids
  const std::map<std::string, pluginspec::Query, std::less<>>* queryDefs = nullptr;
  const Variables* variables = nullptr;
  MacroExpander macros;
  const BodyComposers* composers = nullptr;
  const ServiceConfig* serviceConfig = nullptr;
};

// Where planning stopped; callers log and classify by this, never by the
// error's text.
enum class PlanStep {
  QueryType,   // no query type, and the service lists no query
  Definition,  // the service has no definition of the query type
  Params,      // PrepareParams failed
  Placement,   // HandleQueryParams or ComposeHeaders failed
  Body,        // composeBody failed
};

struct PlanError {
  PlanStep step;
  std::string queryType;  // after defaulting ("" at PlanStep::QueryType)
  base::Error err;
};

// A plan, or where and why planning failed.
class PlanResult {
 public:
  PlanResult(QueryPlan plan) : v_(std::move(plan)) {}  // NOLINT: implicit like base::Result
  PlanResult(PlanError failure) : v_(std::move(failure)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<QueryPlan>(v_); }
  // The failure's error (the nil error for a plan).
  const base::Error& error() const;
  const PlanError& failure() const { return std::get<PlanError>(v_); }
  QueryPlan& value() & { return std::get<QueryPlan>(v_); }
  QueryPlan&& value() && { return std::get<QueryPlan>(std::move(v_)); }
  QueryPlan* operator->() { return &std::get<QueryPlan>(v_); }
  const QueryPlan* operator->() const { return &std::get<QueryPlan>(v_); }
  QueryPlan& operator*() { return std::get<QueryPlan>(v_); }

 private:
  std::variant<QueryPlan, PlanError> v_;
};

// Plans one query: query type (the service's first query when empty),
// definition lookup, parameters, placement, body. The one place where the
// query type is defaulted and its definition looked up. Errors carry the
// markers "missing/invalid query type" and "query definition not found";
// parameter errors are wrapped as "error while processing params: %w".
PlanResult PlanQuery(const base::Context& ctx, const Query& query, const PlanInputs& in);

}  // namespace pluginclient
