/*
 * Builds the request for one query without sending it. PlanQuery settles the query type and its
 * definition, prepares the parameters and stores them in the plan, then derives path, URL values,
 * headers and body from that stored copy. HandleQueryParams places path and query parameters,
 * while composeBody gathers the body ones. The first failing step ends planning and is reported
 * with its PlanStep.
 */
#include "sdk/pluginspec/pluginclient/plan.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "experimental/status/source.h"
#include "json/write.h"
#include "sdk/pluginspec/pluginclient/errors.h"
#include "sdk/pluginspec/pluginclient/path_query.h"
#include "sdk/pluginspec/pluginclient/placeholders.h"
#include "sdk/pluginspec/pluginclient/value_text.h"

namespace pluginclient {

namespace {

namespace ps = pluginspec;

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position without advancing, so the loop would not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continue behind the inserted text, so a value that itself contains the placeholder is not
    // replaced again.
    pos += to.size();
  }
}

// A path value may hold slashes (it names a sub-path on purpose) but no
// "." or ".." segment: those would let a query climb out of the
// definition's path to anywhere on the server, with the data source's
// credentials. Encoded forms count too, however often they were encoded,
// and a backslash counts as a separator since some servers read it so.
bool hasDotSegment(std::string_view value) {
  std::string text(value);
  for (int round = 0; round < 8; ++round) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find_first_of("/\\", start);
      if (end == std::string::npos) end = text.size();
      std::string_view seg = std::string_view(text).substr(start, end - start);
      if (seg == "." || seg == "..") return true;
      start = end + 1;
    }
    // Each round checks the text as it stands, then peels off one layer of encoding: "%252e%252e"
    // becomes "%2e%2e", then "..", which the third round rejects.
    std::string decoded = base::PercentDecode(text);
    if (decoded == text) break;
    text = std::move(decoded);
  }
  return false;
}

// Adds one finished text to the request. A query parameter appends to its key's values; a path
// parameter replaces every {key} in the path, after the dot segment check. Callers skip empty
// texts beforehand.
base::Error place(PathAndValues& out, const ps::QueryParam& def, const std::string& key,
                  const std::string& text) {
  if (def.in == ps::kParamInQuery) {
    out.values[key].push_back(text);
  } else {
    if (hasDotSegment(text))
      return status::DownstreamError(
          base::Errorf("path parameter \"%s\" must not contain \".\" or \"..\" segments", key));
    replaceAll(out.path, "{" + key + "}", text);
  }
  return {};
}

// The pairs of the query string written in the definition's path, with
// their placeholders filled. A pair whose value was only placeholders of
// parameters without a value is left out, like an empty parameter.
UrlValues writtenQueryValues(const std::string& query, const ParamValues& prepared, const ps::Query& definition) {
  UrlValues written;
  // The pairs are split and decoded before filling, so a parameter value such as "a&b=c" stays one
  // value and cannot add pairs of its own.
  for (const auto& [rawKey, rawValue] : ParseQueryString(query)) {
    std::string key = FillPlaceholders(rawKey, definition.params, prepared);
    std::string value = FillPlaceholders(rawValue, definition.params, prepared);
    // The raw value tells the two empty cases apart: "db={db}" without a value for db is dropped,
    // while a literal "flag=" is kept with its empty value.
    if (key.empty() || (value.empty() && !rawValue.empty())) continue;
    written[key].push_back(std::move(value));
  }
  return written;
}

}  // namespace

base::Result<PathAndValues> HandleQueryParams(const ParamValues& prepared,
                                              const ps::Query& definition) {
  PathAndValues out;
  SplitPath split = SplitPathQuery(definition.path);
  out.path = std::move(split.path);
  for (const auto& [key, value] : prepared) {
    auto def = std::find_if(definition.params.begin(), definition.params.end(),
                            [&key = key](const ps::QueryParam& p) { return p.key == key; });
    if (def == definition.params.end()) continue;
    if (def->in != ps::kParamInQuery && def->in != ps::kParamInPath) continue;
    if (def->type == ps::kParamTypeArray) {
      if (!value.isArray())
        return base::Errorf("error parsing parameter \"%s\" as array, value: %v", key,
                            FormatValue(value));
      std::vector<std::string> items;
      for (const auto& item : value.asArray())
        if (item.isString() && !item.asString().empty()) items.push_back(item.asString());
      // A list without a non-empty string item places nothing, like an empty scalar below.
      if (items.empty()) continue;
      // Exploded, ["a","b"] becomes two values under the key; otherwise, and for path parameters
      // regardless of explode, it becomes the single text "a,b".
      if (def->explode && def->in == ps::kParamInQuery) {
        for (auto& item : items) out.values[key].push_back(std::move(item));
        continue;
      }
      std::string joined;
      // The items are non-empty, so an empty joined text reliably marks the first one and no
      // leading comma appears.
      for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
      if (auto err = place(out, *def, key, joined)) return err;
    } else if (def->type == ps::kParamTypeObject) {
      return base::Errorf("handling parameter \"%s\" as object not supported yet", key);
    } else {
      std::string text = FormatValue(value);
      if (text.empty()) continue;
      if (auto err = place(out, *def, key, text)) return err;
    }
  }
  UrlValues values = writtenQueryValues(split.query, prepared, definition);
  // The written values must be the target of the merge, since the source wins: "/q?db=x" with a
  // query parameter db of "y" ends up with only "y".
  MergeQueryValues(values, std::move(out.values));
  out.values = std::move(values);
  return out;
}

// Collects the body parameters into one object, lets a named composer replace it, and writes the
// result as JSON. The parameters in the query must already be prepared; a body parameter without a
// prepared value is left out.
base::Result<std::string> composeBody(const base::Context& ctx, const BodyInputs& in) {
  json::Object body;
  if (in.definition && in.query) {
    for (const auto& def : in.definition->params) {
      if (def.in != ps::kParamInBody) continue;
      auto it = in.query->Params.find(def.key);
      if (it == in.query->Params.end()) continue;
      // Texts in the body may hold {key} placeholders of the other parameters.
      json::Value value = it->second;
      // Works on a copy and reads from the unfilled prepared values, so the result does not depend
      // on definition order. Passing the parameter's own key keeps its text from being inserted
      // into itself.
      FillPlaceholdersIn(value, in.definition->params, in.query->Params, def.key);
      body.set(def.key, std::move(value));
    }
  }
  if (in.definition && !in.definition->bodyComposer.empty()) {
    const std::string& name = in.definition->bodyComposer;
    const BodyComposerFunc* composer = nullptr;
    if (in.composers) {
      auto it = in.composers->find(name);
      if (it != in.composers->end() && it->second) composer = &it->second;
    }
    // A name with no entry and an entry holding an empty function both end here, before anything
    // is called.
    if (!composer) return base::Errorf("custom body composer `%s` not defined", name);
    BodyComposerParams params{std::move(body), in.query, in.serviceConfig, in.variables};
    auto composed = (*composer)(ctx, params);
    if (!composed.ok()) return composed.error();
    // The composer's object replaces the default one entirely; default members survive only if the
    // composer returns them.
    body = std::move(composed).value();
  }
  json::WriteOptions opts;
  opts.sortKeys = true;
  opts.escapeHtml = true;
  auto text = json::Write(json::Value(std::move(body)), opts);
  if (!text.ok()) return base::Errorf("unable to marshal request body: %w", text.error());
  return std::move(text).value();
}

const base::Error& PlanResult::error() const {
  // The function returns a reference, so the nil error needs an object that outlives the call.
  static const base::Error kNil;
  return ok() ? kNil : std::get<PlanError>(v_).err;
}

PlanResult PlanQuery(const base::Context& ctx, const Query& query, const PlanInputs& in) {
  QueryPlan plan;
  plan.query = query;
  // A reference into the plan, so defaulting below changes the query the plan carries while the
  // caller's query stays as it was.
  std::string& queryType = plan.query.QueryType;
  if (queryType.empty() && in.serviceQueries && !in.serviceQueries->empty())
    queryType = in.serviceQueries->front();
  if (queryType.empty())
    return PlanError{PlanStep::QueryType, "",
                     Tag(ErrMissingOrInvalidQueryType(),
                         base::Error::New("invalid/empty query type for refId: " + query.RefId))};

  const ps::Query* def = nullptr;
  if (in.queryDefs) {
    auto it = in.queryDefs->find(queryType);
    if (it != in.queryDefs->end()) def = &it->second;
  }
  if (!def)
    return PlanError{PlanStep::Definition, queryType,
                     Tag(ErrQueryDefinitionNotFound(), base::Errorf("definition not found for query %s", queryType))};
  // The plan points into the caller's definition map, which must therefore outlive the plan.
  plan.queryDefinition = def;

  static const Variables kNoVariables;
  const Variables& variables = in.variables ? *in.variables : kNoVariables;
  auto prepared = PrepareParams(query.Params, def->params, variables, in.macros, ExpressionScope{&query.TimeRange, &ctx});
  if (!prepared.ok())
    return PlanError{PlanStep::Params, queryType, base::Errorf("error while processing params: %w", prepared.error())};
  // Has to happen before placement, headers and body, which all read the parameters from the plan.
  plan.query.Params = std::move(prepared).value();

  // An executor definition ends planning here, after preparation, so the executor receives typed
  // parameters but no path, headers or body.
  if (!def->executor.empty()) {
    plan.executor = def->executor;
    return plan;
  }

  auto placed = HandleQueryParams(plan.query.Params, *def);
  if (!placed.ok()) return PlanError{PlanStep::Placement, queryType, placed.error()};
  plan.urlPath = std::move(placed->path);
  plan.urlParams = std::move(placed->values);

  auto headers = ComposeHeaders(*def, plan.query.Params, variables, in.macros);
  if (!headers.ok()) return PlanError{PlanStep::Placement, queryType, headers.error()};
  plan.headers = std::move(headers).value();

  // The loader refuses other methods; a definition built in code that names
  // one is sent as GET.
  plan.method = ps::CanonicalMethod(def->method);
  if (plan.method.empty()) plan.method = "GET";
  // For these methods the body is set even without body parameters, as "{}"; for others bodyBytes
  // stays without a value.
  if (ps::MethodHasBody(plan.method)) {
    BodyInputs body{&plan.query, def, in.composers, in.serviceConfig, &variables};
    auto bytes = composeBody(ctx, body);
    if (!bytes.ok()) return PlanError{PlanStep::Body, queryType, bytes.error()};
    plan.bodyBytes = std::move(bytes).value();
  }
  return plan;
}

}  // namespace pluginclient
