#include "sdk/pluginspec/pluginclient/dry_run.h"

#include <chrono>

#include "backend/resource/httpadapter/httpadapter.h"
#include "base/format.h"
#include "json/parse.h"
#include "json/write.h"
#include "sdk/pluginspec/pluginclient/routes.h"

namespace pluginclient {

namespace {

const base::ContextKey<std::shared_ptr<RequestRecorder>> kRequestRecorderKey{"pluginclient.requestRecorder"};

double numberAt(const json::Value& doc, std::string_view key, double fallback) {
  const json::Value* v = doc.find(key);
  return v && v->isNumber() ? v->asNumber() : fallback;
}

backend::Time timeAt(const json::Value* range, std::string_view key) {
  double ms = range ? numberAt(*range, key, 0) : 0;
  return backend::Time(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

// The route's body as the one query of a QueryData request.
base::Result<backend::DataQuery> decodeDryRunBody(std::string_view text) {
  if (json::IsBlank(text)) return base::Error::New("unexpected end of JSON input");
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  if (!doc->isObject()) return base::Error::New("the body must be a JSON object");
  backend::DataQuery dq;
  const json::Value* refId = doc->find("refId");
  dq.RefID = refId && refId->isString() ? refId->asString() : "A";
  const json::Value* range = doc->find("timeRange");
  dq.TimeRange.From = timeAt(range, "from");
  dq.TimeRange.To = timeAt(range, "to");
  dq.Interval = std::chrono::milliseconds(static_cast<int64_t>(numberAt(*doc, "intervalMs", 1000)));
  dq.MaxDataPoints = static_cast<int64_t>(numberAt(*doc, "maxDataPoints", 1000));
  const json::Value* query = doc->find("query");
  if (!query || !query->isObject()) return base::Error::New("the body has no \"query\" object");
  auto model = json::Write(*query);
  if (!model.ok()) return model.error();
  dq.JSON = std::move(model).value();
  if (const json::Value* qt = query->find("queryType"); qt && qt->isString()) dq.QueryType = qt->asString();
  return dq;
}

}  // namespace

void RequestRecorder::Record(RecordedRequest r) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(std::move(r));
}

std::vector<RecordedRequest> RequestRecorder::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

base::Context WithRequestRecorder(const base::Context& ctx, std::shared_ptr<RequestRecorder> recorder) {
  return ctx.WithValue(kRequestRecorderKey, std::move(recorder));
}

RequestRecorder* RequestRecorderFrom(const base::Context& ctx) {
  const auto* r = ctx.Value(kRequestRecorderKey);
  return r ? r->get() : nullptr;
}

const base::Error& ErrNotSent() {
  static const base::Error e = base::Error::Sentinel("request not sent (dry run)");
  return e;
}

void HandleDryRun(const Client& client, httpadapter::ResponseWriter& w, const httpadapter::Request& r,
                  const RouteParams&) {
  const base::Context& ctx = r.Context();
  auto dq = decodeDryRunBody(r.Body ? std::string_view(*r.Body) : std::string_view());
  if (!dq.ok())
    return writeResponse(ctx, base::Result<std::string>(base::Errorf("error while parsing request body: %w", dq.error())),
                         w);
  backend::QueryDataRequest req;
  req.PluginContext = httpadapter::PluginConfigFromContext(ctx);
  const std::string refId = dq->RefID;
  req.Queries.push_back(std::move(dq).value());

  auto recorder = std::make_shared<RequestRecorder>();
  auto resp = client.QueryData(WithRequestRecorder(ctx, recorder), req);
  std::vector<RecordedRequest> requests = recorder->Requests();

  json::Writer out;
  out.BeginObject().Key("requests").BeginArray();
  for (const auto& rr : requests) {
    out.BeginObject().Key("method").String(rr.method).Key("url").String(rr.url).Key("headers").BeginArray();
    for (const auto& [name, value] : rr.headers) out.BeginObject().Key("name").String(name).Key("value").String(value).EndObject();
    out.EndArray();
    if (rr.body) out.Key("body").String(*rr.body);
    out.EndObject();
  }
  out.EndArray();
  // Without a request, the query's own failure says why.
  if (requests.empty()) {
    if (!resp.ok()) {
      out.Key("error").String(resp.error().Message());
    } else if (*resp) {
      auto it = (*resp)->Responses.find(refId);
      if (it != (*resp)->Responses.end() && it->second.Error) {
        out.Key("error").String(it->second.Error.Message());
        if (!it->second.ErrorSource.empty()) out.Key("errorSource").String(it->second.ErrorSource);
      }
    }
  }
  out.EndObject();
  writeResponse(ctx, out.take(), w);
}

}  // namespace pluginclient
