/*
 * Turns the JSON text of query requests into QueryDataRequest values and writes converted queries
 * back as raw JSON objects. QueryRequestsFromObjects checks each object's content type, hands its
 * raw text to QueryDataRequestFromJSON and then attaches the plugin context. The parser reads
 * members through small helpers that treat a missing or null member as a zero value. The first
 * failure ends the whole conversion, so callers get either complete results or an error.
 */
#include "backend/query_conversion.h"

#include <cmath>
#include <strings.h>

#include "base/format.h"
#include "json/parse.h"
#include "json/write.h"

namespace backend {

namespace {

// An exact name wins over one that differs just in case: with both "refid" and "refId" present,
// asking for "refId" gives the latter. Otherwise the first case-insensitive match in the object's
// iteration order is taken. The result points into obj and lives no longer than it does.
const json::Value* member(const json::Value& obj, std::string_view name) {
  if (!obj.isObject()) return nullptr;
  if (auto* v = obj.find(name)) return v;
  for (const auto& [k, v] : obj.asObject())
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  return nullptr;
}

base::Result<int64_t> intMember(const json::Value& obj, std::string_view name) {
  auto* v = member(obj, name);
  if (!v || v->isNull()) return int64_t{0};
  // 100 and 100.0 pass, 1.5 fails. The bound stays just under the int64_t maximum of about
  // 9.22e18, so the cast below cannot overflow.
  if (!v->isNumber() || std::floor(v->asNumber()) != v->asNumber() || std::fabs(v->asNumber()) > 9.2e18)
    return base::Errorf("%s must be an integer", name);
  return static_cast<int64_t>(v->asNumber());
}

// Epoch milliseconds as a number, or a decimal text of them.
base::Result<Time> timeMember(const json::Value& obj, std::string_view name) {
  auto* v = member(obj, name);
  if (!v || v->isNull()) return Time{};
  if (v->isNumber()) return TimeFromEpochMS(static_cast<int64_t>(v->asNumber()));
  if (v->isString()) {
    try {
      size_t used = 0;
      long long ms = std::stoll(v->asString(), &used);
      // stoll stops at the first non-digit, so "12abc" gives used == 2 against a size of 5 and is
      // refused. Text without a number or out of range throws and reaches the same error.
      if (used == v->asString().size()) return TimeFromEpochMS(ms);
    } catch (...) {
    }
  }
  return base::Errorf("timeRange.%s must be epoch milliseconds", name);
}

}  // namespace

base::Result<QueryDataRequest> QueryDataRequestFromJSON(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  const json::Value& root = *parsed;
  if (!root.isObject()) return base::Error::New("query request must be a JSON object");
  QueryDataRequest out;
  if (auto* h = member(root, "headers"); h && h->isObject()) {
    // Headers whose value is not a string are skipped without an error.
    for (const auto& [k, v] : h->asObject())
      if (v.isString()) out.Headers[k] = v.asString();
  }
  if (auto* qs = member(root, "queries"); qs && !qs->isNull()) {
    if (!qs->isArray()) return base::Error::New("queries must be an array");
    for (const auto& q : qs->asArray()) {
      if (!q.isObject()) return base::Error::New("a query must be a JSON object");
      DataQuery dq;
      // A refId or queryType of another type leaves the field at its default, whereas a malformed
      // number below fails the request.
      if (auto* r = member(q, "refId"); r && r->isString()) dq.RefID = r->asString();
      if (auto* t = member(q, "queryType"); t && t->isString()) dq.QueryType = t->asString();
      auto mdp = intMember(q, "maxDataPoints");
      if (!mdp.ok()) return mdp.error();
      dq.MaxDataPoints = *mdp;
      auto iv = intMember(q, "intervalMs");
      if (!iv.ok()) return iv.error();
      dq.Interval = std::chrono::milliseconds(*iv);
      if (auto* tr = member(q, "timeRange"); tr && tr->isObject()) {
        auto from = timeMember(*tr, "from");
        if (!from.ok()) return from.error();
        auto to = timeMember(*tr, "to");
        if (!to.ok()) return to.error();
        dq.TimeRange = TimeRange{*from, *to};
      }
      // The query is written back whole, known members included, so model members without a field
      // of their own stay available in dq.JSON.
      auto raw = json::Write(q);
      if (!raw.ok()) return raw.error();
      dq.JSON = std::move(raw).value();
      out.Queries.push_back(std::move(dq));
    }
  }
  return out;
}

base::Result<std::vector<QueryDataRequest>> QueryRequestsFromObjects(const ConversionRequest& req) {
  std::vector<QueryDataRequest> out;
  for (const auto& o : req.Objects) {
    if (o.ContentType != "application/json") return base::Errorf("unsupported content type %s", o.ContentType);
    auto q = QueryDataRequestFromJSON(o.Raw);
    if (!q.ok()) return base::Errorf("unmarshal: %w", q.error());
    // Set after parsing, because the parser does not fill the plugin context from the JSON.
    q->PluginContext = req.PluginContext;
    out.push_back(std::move(q).value());
  }
  return out;
}

base::Result<RawObject> QueryToRawObject(const json::Value& query) {
  auto text = json::Write(query);
  if (!text.ok()) return base::Errorf("marshal: %w", text.error());
  return RawObject{std::move(text).value(), "application/json"};
}

}  // namespace backend
