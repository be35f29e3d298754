/*
 * Converts data responses to JSON and back. Both marshal functions build on appendDataResponse and
 * both unmarshal functions on parseDocument and dataResponseFrom, so a single response has the
 * same form alone and inside "results". Reading is strict: unknown members and wrong types are
 * errors. DataResponse::DeepCopy is a round trip through these functions, so a change to the JSON
 * form also changes what a copy keeps.
 */
#include "backend/response_json.h"

#include <cmath>

#include "backend/convert_to_protobuf.h"
#include "base/format.h"
#include "data/json_in.h"
#include "experimental/status/classify.h"
#include "json/write.h"

namespace backend {

namespace {

// Appends straight to out, so after an error out holds a partial object; the callers then return
// the error and drop the text.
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
    // A valid status set by the caller is kept; otherwise one is derived from the error.
    if (!st.IsValid()) st = status::StatusFromError(r.Error);
  }
  // An unset status is written as 200. Any other invalid value is left out when the response has
  // no error to derive one from.
  if (st.IsValid() || st == 0) {
    key("status");
    out += std::to_string(st == 0 ? 200 : static_cast<int>(st));
  }
  // HasFrames separates an empty list, written as "frames":[], from no list, where the member is
  // omitted.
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

// The document is read with the frame reader's parser, not the generic
// one: frame values (64-bit integers above all) must keep their exact form.
base::Result<data::JsonElem> parseDocument(simdjson::dom::parser& p, const simdjson::padded_string& s) {
  // The element refers to memory owned by p, so it is valid while p lives and until p parses
  // again.
  data::JsonElem e;
  if (auto err = p.parse(s).get(e)) return base::Errorf("invalid JSON: %s", simdjson::error_message(err));
  return e;
}

base::Result<DataResponse> dataResponseFrom(data::JsonElem v) {
  if (!v.is_object()) return base::Error::New("data response must be a JSON object");
  DataResponse out;
  for (auto [key, m] : data::ObjectOf(v)) {
    std::string k(key);
    if (k == "error") {
      if (!m.is_string()) return base::Error::New("error must be a string");
      out.Error = base::Error::New(std::string(m.get_string().value()));
    } else if (k == "errorSource") {
      if (!m.is_string()) return base::Error::New("errorSource must be a string");
      out.ErrorSource = std::string(m.get_string().value());
    } else if (k == "status") {
      // A value that is not a number becomes 0.5, which fails the whole-number test below and so
      // gives the same error as 1.5 would.
      double n = m.is_number() ? m.get_double().value() : 0.5;
      // The range is symmetric, so -2147483648 is refused although an int could hold it.
      if (std::floor(n) != n || std::fabs(n) > 2147483647.0) return base::Error::New("status must be a 32-bit integer");
      out.Status = static_cast<int>(n);
    } else if (k == "frames") {
      out.HasFrames = true;
      out.Frames.clear();  // a repeated member replaces the earlier one
      // Null frames count as present but empty, and are written back as an empty list.
      if (m.is_null()) continue;
      if (!m.is_array()) return base::Error::New("frames must be an array");
      for (auto fv : data::ArrayOf(m)) {
        auto f = std::make_shared<data::Frame>();
        if (auto err = data::ReadFrameJSON(*f, fv)) return err;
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
  simdjson::dom::parser p;
  // The text is copied because simdjson needs readable padding after its input, which a
  // string_view does not promise.
  simdjson::padded_string s(text);
  auto v = parseDocument(p, s);
  if (!v.ok()) return v.error();
  // The response is built while p is still alive, and its strings are copied out of the parsed
  // document.
  return dataResponseFrom(*v);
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

base::Result<QueryDataResponse> UnmarshalQueryDataResponseJSON(std::string_view text) {
  simdjson::dom::parser p;
  simdjson::padded_string s(text);
  auto v = parseDocument(p, s);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return base::Error::New("query data response must be a JSON object");
  QueryDataResponse out;
  bool found = false;
  for (auto [key, m] : data::ObjectOf(*v)) {
    if (key != "results") return base::Error::New("unexpected field: " + std::string(key));
    // A second "results" is refused even when the first was null, since found is set before the
    // null test. An object without the member gives an empty response.
    if (found) return base::Error::New("already found results");
    found = true;
    if (m.is_null()) continue;
    if (!m.is_object()) return base::Error::New("results must be a JSON object");
    for (auto [refID, drv] : data::ObjectOf(m)) {
      auto dr = dataResponseFrom(drv);
      if (!dr.ok()) return dr.error();
      out.Responses[std::string(refID)] = std::move(dr).value();  // a repeated ref id: the last one counts
    }
  }
  return out;
}

DataResponse DataResponse::DeepCopy() const {
  // The copy holds what the JSON form carries: an error comes back with just its message, and an
  // unset status without an error as 200. If either direction fails, the result is an empty
  // response.
  auto text = MarshalDataResponseJSON(*this);
  if (!text.ok()) return DataResponse();
  auto back = UnmarshalDataResponseJSON(*text);
  if (!back.ok()) return DataResponse();
  return std::move(back).value();
}

QueryDataResponse QueryDataResponse::DeepCopy() const {
  QueryDataResponse out;
  // Copied by hand, as the JSON form of a single response does not include it.
  out.Format = Format;
  // Each response is copied on its own, so one that fails leaves an empty entry under its ref id
  // and the others stay intact.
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
  // The source is taken from the error itself, while Status keeps its default; marshalling derives
  // one from the error if that default is not valid.
  r.ErrorSource = err.Source();
  return r;
}

}  // namespace backend
