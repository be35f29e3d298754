/*
 * Answers the editors' resource calls. CallResource builds a router over the client, and the
 * handlers here produce JSON text or an error that writeResponse turns into the HTTP answer. The
 * spec routes marshal reduced copies of the client's spec, leaving the client's own untouched. The
 * options route decodes the body, finds the parameter's fetch options by service, query and key,
 * runs the query they name for one page, and turns the rows of the first frame into option
 * objects.
 */
#include "sdk/pluginspec/pluginclient/routes.h"

#include <cmath>

#include "backend/log/logger.h"
#include "backend/resource/httpadapter/httpadapter.h"
#include "base/encoding.h"
#include "base/format.h"
#include "data/time_format.h"
#include "json/parse.h"
#include "json/write.h"
#include "sdk/pluginspec/lenient.h"
#include "sdk/pluginspec/pluginclient/dry_run.h"
#include "sdk/pluginspec/pluginclient/oauth2.h"
#include "sdk/pluginspec/pluginclient/query_path.h"
#include "sdk/pluginspec/redacted.h"
#include "sdk/pluginspec/spec_json.h"

namespace pluginclient {

namespace ps = pluginspec;

namespace {

struct OptionsRequestBody {
  ParamValues params;
  std::string cursor;
};

base::Result<OptionsRequestBody> decodeOptionsBody(std::string_view text) {
  // An empty body is not a JSON document; say so the way a decoder would.
  if (json::IsBlank(text)) return base::Error::New("unexpected end of JSON input");
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  OptionsRequestBody body;
  // Both readers report into r, so its failure is checked once after the record is read, before
  // body is handed out.
  ps::LenientReader r;
  r.record(*doc, "optionsRequest",
           {{"params", [&](const json::Value& v) { r.read(v, body.params); }},
            {"cursor", [&](const json::Value& v) { r.read(v, body.cursor); }}});
  if (r.failed()) return r.error();
  return body;
}

// A cell as the JSON value the editors receive; null for a null row.
json::Value cellJSON(const data::Field& f, size_t row) {
  auto [plain, ok] = f.ConcreteAt(row);
  if (!ok) return nullptr;
  return std::visit(
      [](const auto& v) -> json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          // bool also counts as arithmetic, so it has to be tested before the numeric branch;
          // otherwise true would go out as 1.
          return v;
        } else if constexpr (std::is_same_v<T, data::Time>) {
          return data::FormatRFC3339Nano(v);
        } else if constexpr (std::is_same_v<T, data::RawJSON>) {
          auto parsed = json::Parse(v.bytes);
          // Raw JSON is embedded as a parsed value; bytes that do not parse are sent as a plain
          // JSON string instead of failing the whole list.
          return parsed.ok() ? std::move(parsed).value() : json::Value(v.bytes);
        } else if constexpr (std::is_same_v<T, data::EnumItemIndex>) {
          // An enum cell goes out as its item index, a number, not as the item's text.
          return static_cast<double>(static_cast<uint16_t>(v));
        } else if constexpr (std::is_arithmetic_v<T>) {
          // Integers of any width become doubles, which hold whole numbers exactly up to 2^53.
          return static_cast<double>(v);
        } else {
          return nullptr;
        }
      },
      plain);
}

// The first field of that name, or null. The pointer is borrowed from the frame and is valid only
// as long as the frame keeps the field.
const data::Field* fieldNamed(const data::Frame& f, const std::string& name) {
  for (const auto& field : f.Fields)
    if (field && field->Name == name) return field.get();
  return nullptr;
}

// Wraps the error in a failed Result so that it takes writeResponse's plain-text branch; callers
// return right after it, since the answer is then complete.
void fail(const base::Context& ctx, httpadapter::ResponseWriter& w, const base::Error& err) {
  writeResponse(ctx, base::Result<std::string>(err), w);
}

}  // namespace

void writeResponse(const base::Context& ctx, const base::Result<std::string>& json, httpadapter::ResponseWriter& w) {
  std::string body;
  if (json.ok()) {
    w.Header()["Content-Type"] = {"application/json"};
    w.WriteHeader(200);
    body = *json;
  } else {
    w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
    w.Header()["X-Content-Type-Options"] = {"nosniff"};
    w.WriteHeader(500);
    body = json.error().Message() + "\n";
  }
  // The status has been given by now, so a short write can only be logged, not turned into an
  // error answer.
  if (w.Write(body) != body.size())
    backend::log::DefaultLogger()->FromContext(ctx)->Error("error writing resource call response",
                                                           {"message", "short write of the response body"});
}

ps::Spec specForConfigEditor(const ps::Spec& spec) {
  ps::Spec out = ps::WithURLPasswordsMasked(spec);
  out.defs.queries = ps::Map<ps::Query>::Empty();
  return out;
}

// Starts from an empty spec and copies only the services and queries, so a field added to Spec
// later stays out of this view until it is copied here.
ps::Spec specForQueryEditor(const ps::Spec& spec) {
  ps::Spec out;
  out.services = spec.services;
  out.defs.services = spec.defs.services;
  out.defs.queries = spec.defs.queries;
  for (auto& [id, q] : out.defs.queries) {
    // The list view drops each query's parameters and parsing options; handleGetQueryDef serves a
    // single definition with both still in place.
    q = ps::WithSecretHeadersMasked(std::move(q));
    q.params = ps::List<ps::QueryParam>::Empty();
    q.parsingOptions = ps::QueryParsingOption{};
  }
  return out;
}

void handleGetSpecForConfigEditor(const Client& client, httpadapter::ResponseWriter& w,
                                  const httpadapter::Request& r) {
  writeResponse(r.Context(), ps::Marshal(specForConfigEditor(*client.Spec)), w);
}

void handleGetSpecForQueryEditor(const Client& client, httpadapter::ResponseWriter& w,
                                 const httpadapter::Request& r) {
  writeResponse(r.Context(), ps::Marshal(specForQueryEditor(*client.Spec)), w);
}

void handleGetQueryDef(const Client& client, httpadapter::ResponseWriter& w, const httpadapter::Request& r,
                       const RouteParams& params) {
  auto it = params.find("query_id");
  // An unknown id is not an error: the answer is a 200 with an empty definition.
  const ps::Query* def = it == params.end() ? nullptr : client.Spec->defs.queries.get(it->second);
  writeResponse(r.Context(), ps::Marshal(def ? ps::WithSecretHeadersMasked(*def) : ps::Query{}), w);
}

void HandleFetchOptions(const Client& client, httpadapter::ResponseWriter& w, const httpadapter::Request& r,
                        const RouteParams& params) {
  const base::Context& ctx = r.Context();
  auto param = [&](std::string_view name) {
    auto it = params.find(name);
    // A segment missing from the match becomes an empty text and goes through the same lookups as
    // any other id.
    return it == params.end() ? std::string() : it->second;
  };
  const std::string serviceId = param("service_id"), queryId = param("query_id"), paramKey = param("param_key");

  // A request without a body is decoded as empty text, which decodeOptionsBody rejects, so callers
  // must send at least a JSON document.
  auto body = decodeOptionsBody(r.Body ? std::string_view(*r.Body) : std::string_view());
  if (!body.ok()) return fail(ctx, w, base::Errorf("error while parsing request body: %w", body.error()));

  auto sit = client.Services.find(serviceId);
  if (sit == client.Services.end() || !sit->second)
    return fail(ctx, w, base::Errorf("service client not found for service id `%s`", serviceId));
  const ServiceClient& sc = *sit->second;
  const auto& queryDefs = sc.Definition().queryDefs;
  auto qit = queryDefs.find(queryId);
  if (qit == queryDefs.end()) return fail(ctx, w, base::Errorf("definition not found for query `%s`", queryId));
  const ps::FetchOptions* fo = nullptr;
  for (const auto& p : qit->second.params) {
    // An entry with the right key but no fetch options does not end the search. The pointer kept
    // in fo refers into the service's definition, which the client owns.
    if (p.key == paramKey && p.fetchOptions) {
      fo = &*p.fetchOptions;
      break;
    }
  }
  if (!fo) return fail(ctx, w, base::Errorf("fetch options definition not found for param `%s`", paramKey));

  Query q;
  q.RefId = "FetchOptions";
  q.QueryType = fo->query;
  q.ServiceId = serviceId;
  q.Params = body->params;
  // Constants only fill gaps. With constants env=prod and region=eu, a body that sends env=dev
  // yields env=dev and region=eu. Parameters of other types are not filled in here.
  for (const auto& [key, p] : fo->params)
    if (!q.Params.count(key) && p.type == ps::kFetchOptionsParamTypeConst) q.Params[key] = p.value;

  backend::QueryDataRequest req;
  req.PluginContext = httpadapter::PluginConfigFromContext(ctx);
  // One call reads one page, starting at the cursor from the body; next is the cursor of the
  // following page and is empty when there is none.
  auto [resp, next] = QueryPage(ctx, QueryCall{sc, req, *client.Customizations}, q, body->cursor);
  if (resp.Error) return fail(ctx, w, base::Error::New(resp.Error.Message()));

  json::Writer out(ps::EditorWriteOptions());
  out.BeginArray();
  // A selection that found nothing is a frame without fields: no options.
  if (!resp.Frames.empty() && resp.Frames.front() && !resp.Frames.front()->Fields.empty()) {
    const data::Frame& frame = *resp.Frames.front();
    const data::Field* valueField = fieldNamed(frame, fo->valueField);
    if (!valueField)
      return fail(ctx, w, base::Errorf("no value field found in the fetch options response for param `%s`", paramKey));
    const data::Field* labelField = fo->labelField.empty() ? nullptr : fieldNamed(frame, fo->labelField);
    // A label field that is not configured, or not found in the frame, falls back to the value
    // field; a missing description field just leaves descriptions out.
    if (!labelField) labelField = valueField;
    const data::Field* descField = fo->descriptionField.empty() ? nullptr : fieldNamed(frame, fo->descriptionField);
    // The value field sets the number of options, and the other two are bounds-checked against
    // their own lengths. With three values and two labels, the third option is labelled with its
    // value.
    for (size_t i = 0; i < valueField->Len(); ++i) {
      json::Value value = cellJSON(*valueField, i);
      json::Value label = i < labelField->Len() ? cellJSON(*labelField, i) : json::Value();
      if (label.isNull()) label = value;
      json::Value desc = descField && i < descField->Len() ? cellJSON(*descField, i) : json::Value();
      out.BeginObject();
      // Null parts are omitted rather than written as null, so a row with a null value but a label
      // gives an object with no "value" key.
      if (!label.isNull()) out.Key("label").Val(label);
      if (!value.isNull()) out.Key("value").Val(value);
      if (!desc.isNull()) out.Key("description").Val(desc);
      out.EndObject();
    }
    // The cursor is escaped because it sits inside a query string: a=b&c becomes
    // <?cursor=a%3Db%26c>. The header is set before writeResponse gives the status.
    if (!next.empty()) w.Header()["Link"] = {"<?cursor=" + base::QueryEscape(next) + ">; rel=\"next\""};
  }
  out.EndArray();
  // Nothing has been written to w yet, as the list was built in memory, so a writer error can
  // still become a 500.
  if (out.error()) return fail(ctx, w, out.error());
  writeResponse(ctx, out.take(), w);
}

std::shared_ptr<Router> NewRouter(const Client& client) {
  auto router = std::make_shared<Router>();
  // The handlers capture this plain pointer, so the router does not keep the client alive.
  const Client* c = &client;
  router->Handle("GET", "/ping", [c](httpadapter::ResponseWriter& w, const httpadapter::Request& r, const RouteParams&) {
    json::Writer out;
    out.BeginObject().Key("message").String("pong from " + c->Name).EndObject();
    writeResponse(r.Context(), out.take(), w);
  });
  router->Handle("GET", "/spec", [](httpadapter::ResponseWriter& w, const httpadapter::Request&, const RouteParams&) {
    w.WriteHeader(501);
  });
  router->Handle("GET", "/spec/config",
                 [c](httpadapter::ResponseWriter& w, const httpadapter::Request& r, const RouteParams&) {
                   handleGetSpecForConfigEditor(*c, w, r);
                 });
  router->Handle("GET", "/spec/query",
                 [c](httpadapter::ResponseWriter& w, const httpadapter::Request& r, const RouteParams&) {
                   handleGetSpecForQueryEditor(*c, w, r);
                 });
  // No two patterns registered here match the same path, so their order does not matter; this one
  // needs a third segment and leaves /spec/query to the route above.
  router->Handle("GET", "/spec/query/{query_id}",
                 [c](httpadapter::ResponseWriter& w, const httpadapter::Request& r, const RouteParams& p) {
                   handleGetQueryDef(*c, w, r, p);
                 });
  router->Handle("POST", "/options/{service_id}/{query_id}/{param_key}",
                 [c](httpadapter::ResponseWriter& w, const httpadapter::Request& r, const RouteParams& p) {
                   HandleFetchOptions(*c, w, r, p);
                 });
  router->Handle("POST", "/dry-run",
                 [c](httpadapter::ResponseWriter& w, const httpadapter::Request& r, const RouteParams& p) {
                   HandleDryRun(*c, w, r, p);
                 });
  return router;
}

base::Error CallResource(const Client& client, const base::Context& ctx, backend::CallResourceRequest* req,
                         backend::CallResourceResponseSender* sender) {
  return httpadapter::New(NewRouter(client))->CallResource(ctx, req, sender);
}

}  // namespace pluginclient
