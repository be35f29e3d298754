/*
 * Translates the page's API requests into gRPC calls to the plugin and turns the answers into HTTP
 * responses. HandleApi picks the route and checks the method; spec and option requests pass
 * through as resource calls, while queries and health checks are built and summarised as JSON
 * here. Every call shares the channel in the link but gets its own context with a deadline. A call
 * that fails becomes a JSON object with an "error" member, except in a health run, where it is
 * recorded against its service.
 */
#include "ui_api.h"

#include <chrono>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/write.h"
#include "pluginv2/backend.grpc.pb.h"
#include "settings_file.h"
#include "type_names.h"
#include "ui_live.h"

namespace plumahost::ui {

namespace {

// Keeps the status even when the value cannot be written; the body is then an empty object, so the
// page still receives JSON.
HttpResponse jsonAnswer(int status, const json::Value& v) {
  HttpResponse r;
  r.status = status;
  auto text = json::Write(v);
  r.body = text.ok() ? *text : "{}";
  return r;
}

HttpResponse failure(int status, const std::string& message, const std::string& source = "") {
  json::Object o;
  o.set("error", message);
  // The member is left out when no source is given, as for requests refused here before reaching
  // the plugin.
  if (!source.empty()) o.set("errorSource", source);
  return jsonAnswer(status, json::Value(std::move(o)));
}

// gRPC does not allow a client context to be used for a second call, so each call needs a new one.
// The deadline is a fixed point in time, counted from this moment: 30 seconds gives now plus 30000
// ms. Create it right before the call.
std::unique_ptr<grpc::ClientContext> deadline(const PluginLink& link) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() +
                    std::chrono::milliseconds(static_cast<int64_t>(link.timeoutSeconds * 1000)));
  return ctx;
}

// Answers 502, since the page's request was accepted and the plugin behind this server failed.
HttpResponse rpcFailure(const char* call, const grpc::Status& st) {
  return failure(502, std::string(call) + " failed: " + st.error_message(), "plugin");
}

// One editor resource call, its status and body passed through.
HttpResponse callResource(const PluginLink& link, const std::string& method, const std::string& path,
                          const std::string& body) {
  // The path comes without a leading slash; the url field gets one added.
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = link.pluginContext();
  req.set_method(method);
  req.set_url("/" + path);
  req.set_path(path);
  req.set_body(body);
  if (!body.empty()) (*req.mutable_headers())["Content-Type"].add_values("application/json");
  // Declared before the reader, so it is destroyed after it; the context must live as long as the
  // call.
  auto ctx = deadline(link);
  auto reader = pluginv2::Resource::NewStub(link.channel)->CallResource(ctx.get(), req);
  pluginv2::CallResourceResponse msg;
  HttpResponse out;
  bool first = true;
  while (reader->Read(&msg)) {
    // Only the first message sets the status, with a code of 0 read as 200. Later messages just
    // extend the body, so an answer split into several parts is joined in order.
    if (first) out.status = msg.code() ? msg.code() : 200;
    first = false;
    out.body += msg.body();
  }
  // Finish gives the call's outcome once Read has returned false. If the stream broke, the partial
  // body is dropped and the failure is returned instead.
  grpc::Status st = reader->Finish();
  if (!st.ok()) return rpcFailure("resource call", st);
  return out;
}

// A missing or non-numeric member gives the fallback, and a fraction is cut off.
int64_t msField(const json::Value& body, const char* key, int64_t fallback) {
  const json::Value* v = body.find(key);
  return v && v->isNumber() ? static_cast<int64_t>(v->asNumber()) : fallback;
}

// A missing member and one of another type both read as empty, which runQuery treats as not given.
std::string textField(const json::Value& body, const char* key) {
  const json::Value* v = body.find(key);
  return v && v->isString() ? v->asString() : std::string();
}

// Each schema field of a frame gets "typeName", the name the page shows
// for its type ("number?", "time").
void nameFieldTypes(json::Value& frame) {
  // Works in place and leaves a frame without the expected schema as it is, so an unusual frame
  // still reaches the page.
  if (!frame.isObject()) return;
  json::Value* schema = frame.mutableObject().find("schema");
  json::Value* fields = schema && schema->isObject() ? schema->mutableObject().find("fields") : nullptr;
  if (!fields || !fields->isArray()) return;
  for (json::Value& field : fields->mutableArray()) {
    const json::Value* info = field.isObject() ? field.find("typeInfo") : nullptr;
    const json::Value* frameType = info ? info->find("frame") : nullptr;
    // One field without a usable type name is skipped; the others are still named.
    if (!frameType || !frameType->isString()) continue;
    const json::Value* nullable = info->find("nullable");
    // Only a boolean true counts as nullable: "float64" with nullable true becomes "number?", and
    // without it "number".
    std::string name = ProductTypeName(frameType->asString(), nullable && nullable->isBool() && nullable->asBool());
    field.mutableObject().set("typeName", std::move(name));
  }
}

HttpResponse runQuery(const PluginLink& link, const std::string& bodyText) {
  auto body = json::Parse(bodyText);
  if (!body.ok() || !body->isObject()) return failure(400, "the query must be a JSON object");
  // The query is built afresh from the members read below, so anything else the page sends does
  // not reach the plugin.
  json::Object q;
  std::string queryType = textField(*body, "queryType"), serviceId = textField(*body, "serviceId");
  if (!queryType.empty()) q.set("queryType", queryType);
  if (!serviceId.empty()) q.set("serviceId", serviceId);
  const json::Value* params = body->find("params");
  // The plugin gets a params object in every case; a missing or wrongly typed one becomes empty.
  q.set("params", params && params->isObject() ? *params : json::Value::MakeObject());
  // Asked for live, the answer's frames name the channel to follow.
  if (const json::Value* live = body->find("live"); live && live->isBool() && live->asBool()) q.set("live", true);
  auto qText = json::Write(json::Value(std::move(q)));
  if (!qText.ok()) return failure(400, qText.error().Message());

  using namespace std::chrono;
  int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = link.pluginContext();
  req.set_format(pluginv2::JSON);
  auto* dq = req.add_queries();
  // A single query is sent, so a fixed id is enough to tell its answer.
  dq->set_refid("A");
  dq->set_querytype(queryType);
  dq->set_maxdatapoints(1000);
  dq->set_intervalms(1000);
  // Without a start time the range begins 3600 * 1000 = 3,600,000 ms, one hour, before now. Both
  // defaults use the same reading of the clock.
  dq->mutable_timerange()->set_fromepochms(msField(*body, "from", now - 3600 * 1000));
  dq->mutable_timerange()->set_toepochms(msField(*body, "to", now));
  dq->set_json(*qText);

  pluginv2::QueryDataResponse resp;
  auto ctx = deadline(link);
  // The steady clock is not moved by changes to the system time, so the duration cannot come out
  // negative.
  auto t0 = steady_clock::now();
  grpc::Status st = pluginv2::Data::NewStub(link.channel)->QueryData(ctx.get(), req, &resp);
  double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  if (!st.ok()) return rpcFailure("query", st);

  json::Object out;
  // Cuts the duration to one decimal: 12.3456 ms becomes 123.456, then 123, then 12.3.
  out.set("durationMs", static_cast<double>(static_cast<int64_t>(ms * 10)) / 10);
  json::Array results;
  // The order of a protobuf map is not defined, so each result carries its refId.
  for (const auto& [refId, dr] : resp.responses()) {
    json::Object r;
    r.set("refId", refId);
    r.set("status", static_cast<int64_t>(dr.status()));
    if (!dr.error().empty()) {
      r.set("error", dr.error());
      // An error that names no source is put down to the plugin.
      r.set("errorSource", dr.errorsource().empty() ? "plugin" : dr.errorsource());
    }
    json::Array frames;
    for (const auto& frameText : dr.frames()) {
      auto frame = json::Parse(frameText);
      // A frame that is not valid JSON is left out, and the rest of the result is kept.
      if (!frame.ok()) continue;
      nameFieldTypes(*frame);
      frames.push_back(std::move(*frame));
    }
    r.set("frames", json::Value(std::move(frames)));
    results.push_back(json::Value(std::move(r)));
  }
  out.set("results", json::Value(std::move(results)));
  // The HTTP status only says that the call went through. A query that failed inside the plugin
  // still answers 200, with its own status and error in the result.
  return jsonAnswer(200, json::Value(std::move(out)));
}

// The plugin context with every service but `only` disabled; its own
// update time makes the plugin build a fresh instance for it.
pluginv2::PluginContext onlyService(const pluginv2::PluginContext& given, const std::vector<std::string>& all,
                                    const std::string& only, int64_t variant) {
  // Works on a copy, so the context given can be reused for the next service.
  pluginv2::PluginContext pc = given;
  auto* ds = pc.mutable_datasourceinstancesettings();
  // Empty settings are read as an empty object; text that does not parse to an object is replaced
  // by one as well.
  auto parsed = json::Parse(ds->jsondata().empty() ? "{}" : ds->jsondata());
  json::Object data = parsed.ok() && parsed->isObject() ? parsed->asObject() : json::Object();
  const json::Value* existing = data.find("services");
  // Copies the existing entries before data is changed, so the pointer into data is not needed
  // after the set below.
  json::Object services = existing && existing->isObject() ? existing->asObject() : json::Object();
  for (const auto& id : all) {
    if (id == only) continue;
    const json::Value* cfg = services.find(id);
    // Keeps the service's other settings and overrides only the flag: {"x":1} becomes
    // {"x":1,"disabled":true}. A service without an entry gets one holding just the flag.
    json::Object c = cfg && cfg->isObject() ? cfg->asObject() : json::Object();
    c.set("disabled", json::Value(true));
    services.set(id, json::Value(std::move(c)));
  }
  data.set("services", json::Value(std::move(services)));
  auto text = json::Write(json::Value(std::move(data)));
  ds->set_jsondata(text.ok() ? *text : "{}");
  // Variants must differ between services: from an update time of 1000, variants 100 and 101 give
  // 1100 and 1101, so no two checks carry the same time.
  ds->set_lastupdatedms(given.datasourceinstancesettings().lastupdatedms() + variant);
  return pc;
}

// The spec's services that the settings leave enabled, in spec order.
base::Result<std::vector<std::string>> enabledServices(const PluginLink& link, const pluginv2::PluginContext& given) {
  HttpResponse spec = callResource(link, "GET", "spec/query", "");
  auto doc = json::Parse(spec.body);
  // A failed call arrives here as status 502, so this one test covers both a broken connection and
  // an answer that is not JSON. doc may be read only after it.
  if (spec.status != 200 || !doc.ok()) return base::Error::New("the plugin did not describe its services");
  auto settings = json::Parse(given.datasourceinstancesettings().jsondata().empty()
                                  ? "{}"
                                  : given.datasourceinstancesettings().jsondata());
  std::vector<std::string> all;
  if (const json::Value* ids = doc->find("services"); ids && ids->isArray())
    for (size_t i = 0; i < ids->size(); i++)
      if (ids->at(i)->isString()) all.push_back(ids->at(i)->asString());
  // Settings that do not parse count as empty, so the choice then rests on the spec's list alone.
  return EnabledServices(all, settings.ok() ? *settings : json::Value::MakeObject());
}

// The health check of each enabled service on its own, so every result
// names its service.
HttpResponse runHealth(const PluginLink& link) {
  // Taken once, so the service list and all the checks start from the same context.
  const pluginv2::PluginContext given = link.pluginContext();
  auto ids = enabledServices(link, given);
  if (!ids.ok()) return failure(502, ids.error().Message(), "plugin");
  json::Array results;
  bool allOK = true;
  // Raised by one per service, which gives each check its own update time.
  int64_t variant = 100;
  for (const auto& id : *ids) {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = onlyService(given, *ids, id, variant++);
    pluginv2::CheckHealthResponse resp;
    // Checks run one after another, each with a full deadline, so a run can last up to the timeout
    // times the number of services.
    auto ctx = deadline(link);
    grpc::Status st = pluginv2::Diagnostics::NewStub(link.channel)->CheckHealth(ctx.get(), req, &resp);
    json::Object r;
    r.set("service", id);
    // A failed call marks only its own service, and the loop goes on to the others.
    if (!st.ok()) {
      r.set("status", "ERROR");
      r.set("message", "health check failed: " + st.error_message());
    } else {
      r.set("status", pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status()));
      r.set("message", resp.message());
    }
    // One service that fails or answers anything but OK turns the overall status to ERROR. With no
    // enabled services the list is empty and the status stays OK.
    allOK = allOK && st.ok() && resp.status() == pluginv2::CheckHealthResponse::OK;
    results.push_back(json::Value(std::move(r)));
  }
  json::Object out;
  out.set("status", allOK ? "OK" : "ERROR");
  out.set("services", json::Value(std::move(results)));
  return jsonAnswer(200, json::Value(std::move(out)));
}

// Ids as specs name them (letters, digits, _ - .), joined by single
// slashes: nothing that could step to another of the plugin's routes.
bool plainSegments(const std::string& path) {
  // The path must not be empty, because back() is called on it; callers keep at least the route
  // name before it. The cast is needed since isalnum is undefined for negative char values.
  // "spec/query/" is refused for its last slash and "spec/query/../x" for the two dots.
  for (char c : path)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '/')) return false;
  return path.find("//") == std::string::npos && path.find("..") == std::string::npos && path.back() != '/';
}

}  // namespace

// Does no access check of its own: serve asks the guard before calling it. Exact routes are
// compared whole and those with ids by prefix, and a known route with the wrong method gives 405,
// not 404.
HttpResponse HandleApi(const PluginLink& link, const HttpRequest& req) {
  const std::string& p = req.path;
  if (p == "/api/spec/query") {
    if (req.method != "GET") return failure(405, "GET only");
    return callResource(link, "GET", "spec/query", "");
  }
  if (p.rfind("/api/spec/query/", 0) == 0) {
    if (req.method != "GET") return failure(405, "GET only");
    // Dropping the five characters of "/api/" leaves the plugin's own route:
    // "/api/spec/query/orders" becomes "spec/query/orders".
    std::string rest = p.substr(5);  // spec/query/QUERY
    if (!plainSegments(rest)) return failure(400, "bad query path");
    return callResource(link, "GET", rest, "");
  }
  if (p.rfind("/api/options/", 0) == 0) {
    if (req.method != "POST") return failure(405, "POST only");
    std::string rest = p.substr(5);  // options/SERVICE/QUERY/PARAM
    if (!plainSegments(rest)) return failure(400, "bad options path");
    // An empty body is sent as "{}", which also makes callResource add the JSON content type.
    return callResource(link, "POST", rest, req.body.empty() ? "{}" : req.body);
  }
  if (p == "/api/query") {
    if (req.method != "POST") return failure(405, "POST only");
    return runQuery(link, req.body);
  }
  if (p == "/api/live") {
    if (req.method != "POST") return failure(405, "POST only");
    return FollowLiveForPage(link, req.body);
  }
  if (p == "/api/health") {
    if (req.method != "POST") return failure(405, "POST only");
    return runHealth(link);
  }
  return failure(404, "no such API route");
}

}  // namespace plumahost::ui
