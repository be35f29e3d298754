#include "backend/response_json.h"

#include <cmath>

#include "backend/convert_to_protobuf.h"
#include "experimental/status/classify.h"
#include "json/parse.h"
#include "json/reader.h"
#include "json/write.h"

namespace backend {

namespace {

base::Error appendDataResponse(std::string& out, const DataResponse& r) {
  out += '{';
  bool comma = false;
  auto key = [&](std::string_view k) {
    if (comma) out += ',';
    comma = true;
    json::AppendString(out, k);
    out += ':';
  };
  Status st = r.Status;
  if (r.Error) {
    key("error");
    json::AppendString(out, r.Error.Message());
    key("errorSource");
    json::AppendString(out, r.ErrorSource);
    if (!st.IsValid()) st = status::StatusFromError(r.Error);
  }
  if (st.IsValid() || st == 0) {
    key("status");
    out += std::to_string(st == 0 ? 200 : static_cast<int>(st));
  }
  if (r.HasFrames || !r.Frames.empty()) {
    key("frames");
    out += '[';
    for (size_t i = 0; i < r.Frames.size(); ++i) {
      if (!r.Frames[i]) return base::Error::New("frame can not be nil");
      auto f = data::FrameToJSON(*r.Frames[i], data::FrameIncludeAll);
      if (!f.ok()) return f.error();
      if (i) out += ',';
      out += *f;
    }
    out += ']';
  }
  out += '}';
  return {};
}

base::Result<DataResponse> dataResponseFromValue(const json::Value& v) {
  if (!v.isObject()) return base::Error::New("data response must be a JSON object");
  DataResponse out;
  for (const auto& [k, m] : v.asObject()) {
    if (k == "error") {
      if (!m.isString()) return base::Error::New("error must be a string");
      out.Error = base::Error::New(m.asString());
    } else if (k == "errorSource") {
      if (!m.isString()) return base::Error::New("errorSource must be a string");
      out.ErrorSource = m.asString();
    } else if (k == "status") {
      if (!m.isNumber() || std::floor(m.asNumber()) != m.asNumber() || std::fabs(m.asNumber()) > 2147483647.0)
        return base::Error::New("status must be a 32-bit integer");
      out.Status = static_cast<int>(m.asNumber());
    } else if (k == "frames") {
      out.HasFrames = true;
      if (m.isNull()) continue;
      if (!m.isArray()) return base::Error::New("frames must be an array");
      for (const auto& fv : m.asArray()) {
        auto text = json::Write(fv);
        if (!text.ok()) return text.error();
        auto f = std::make_shared<data::Frame>();
        if (auto err = f->UnmarshalJSON(*text)) return err;
        out.Frames.push_back(std::move(f));
      }
    } else {
      return base::Error::New("unexpected field: " + k);
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> MarshalDataResponseJSON(const DataResponse& r) {
  std::string out;
  if (auto err = appendDataResponse(out, r)) return err;
  return out;
}

base::Result<DataResponse> UnmarshalDataResponseJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  return dataResponseFromValue(*v);
}

base::Result<std::string> MarshalQueryDataResponseJSON(const QueryDataResponse& r) {
  std::string out = "{\"results\":{";
  bool first = true;
  for (const auto& [refID, dr] : r.Responses) {  // std::map: ascending byte order
    if (!first) out += ',';
    first = false;
    json::AppendString(out, refID);
    out += ':';
    if (auto err = appendDataResponse(out, dr)) return err;
  }
  out += "}}";
  return out;
}

namespace {

// The member names of a top-level JSON object in document order, duplicates
// included (the generic value keeps one member per name). text must already
// be known to be valid JSON.
std::vector<std::string> topLevelKeys(std::string_view text) {
  std::vector<std::string> keys;
  json::detail::Cursor c(text, /*validateOnly=*/true);
  c.skipWs();
  if (!c.consume('{')) return keys;
  c.skipWs();
  if (c.consume('}')) return keys;
  while (true) {
    c.skipWs();
    std::string key;
    if (c.readString(&key)) return keys;
    keys.push_back(std::move(key));
    c.skipWs();
    if (!c.consume(':')) return keys;
    c.skipWs();
    if (c.readValue(nullptr)) return keys;
    c.skipWs();
    if (!c.consume(',')) return keys;
  }
}

}  // namespace

base::Result<QueryDataResponse> UnmarshalQueryDataResponseJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->isObject()) return base::Error::New("query data response must be a JSON object");
  // The parsed object holds one member per name, so the names and their
  // repeats are checked on the text itself, in document order.
  bool found = false;
  for (const auto& k : topLevelKeys(text)) {
    if (k != "results") return base::Error::New("unexpected field: " + k);
    if (found) return base::Error::New("already found results");
    found = true;
  }
  QueryDataResponse out;
  for (const auto& [k, m] : v->asObject()) {
    if (m.isNull()) continue;
    if (!m.isObject()) return base::Error::New("results must be a JSON object");
    for (const auto& [refID, drv] : m.asObject()) {
      auto dr = dataResponseFromValue(drv);
      if (!dr.ok()) return dr.error();
      out.Responses[refID] = std::move(dr).value();
    }
  }
  return out;
}

DataResponse DataResponse::DeepCopy() const {
  auto text = MarshalDataResponseJSON(*this);
  if (!text.ok()) return DataResponse();
  auto back = UnmarshalDataResponseJSON(*text);
  if (!back.ok()) return DataResponse();
  return std::move(back).value();
}

QueryDataResponse QueryDataResponse::DeepCopy() const {
  QueryDataResponse out;
  out.Format = Format;
  for (const auto& [k, v] : Responses) out.Responses[k] = v.DeepCopy();
  return out;
}

DataResponse ErrDataResponse(Status status, const std::string& message) {
  DataResponse r;
  r.Status = status;
  r.Error = base::Error::New(message);
  return r;
}

DataResponse ErrorResponseWithErrorSource(const base::Error& err) {
  DataResponse r;
  r.Error = err;
  r.ErrorSource = err.Source();
  return r;
}

}  // namespace backend
