#include "sdk/pluginspec/pluginclient/request_headers.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "sdk/pluginspec/pluginclient/errors.h"
#include "sdk/pluginspec/pluginclient/value_text.h"

namespace pluginclient {

namespace ps = pluginspec;

namespace {

// The text a parameter value is sent as: arrays as their non-empty text
// items joined with ",", like in the query string.
std::string paramText(const json::Value& v) {
  if (!v.isArray()) return FormatValue(v);
  std::string out;
  for (const auto& item : v.asArray()) {
    if (!item.isString() || item.asString().empty()) continue;
    if (!out.empty()) out += ',';
    out += item.asString();
  }
  return out;
}

// Replaces {key} by the prepared value of each parameter; other braces stay.
std::string substituteParams(std::string text, const ParamValues& prepared) {
  if (text.find('{') == std::string::npos) return text;
  for (const auto& [key, value] : prepared) {
    const std::string placeholder = "{" + key + "}";
    size_t pos = 0;
    std::string replacement;
    bool made = false;
    while ((pos = text.find(placeholder, pos)) != std::string::npos) {
      if (!made) replacement = paramText(value), made = true;
      text.replace(pos, placeholder.size(), replacement);
      pos += replacement.size();
    }
  }
  return text;
}

base::Error checkValue(const std::string& name, const std::string& value) {
  // A line break would end the header and start another one of the
  // value's choosing.
  if (value.find_first_of("\r\n", 0) != std::string::npos || value.find('\0') != std::string::npos)
    return base::Errorf("header %q must not contain line breaks", name);
  return {};
}

}  // namespace

base::Result<RequestHeaders> ComposeHeaders(const ps::Query& definition, const ParamValues& prepared,
                                            const Variables& variables, const MacroExpander& macros) {
  RequestHeaders out;
  for (const auto& [name, header] : definition.headers) {
    if (!ps::ValidHeaderName(name)) return base::Errorf("invalid header name %q", name);
    auto [text, err] = substituteVariablesInDefault(header.value, variables, true);
    if (err)
      return Tag(ErrMissingVariable(), base::Errorf("error substituting variables in header \"%s\": %w", name, err));
    if (macros) {
      auto expanded = macros(text);
      if (!expanded.ok()) return expanded.error();
      text = std::move(expanded).value();
    }
    // Last, so that a parameter's value is sent as it is.
    text = substituteParams(std::move(text), prepared);
    if (auto bad = checkValue(name, text)) return bad;
    if (!text.empty()) out.push_back({name, std::move(text), header.secret});
  }
  for (const auto& def : definition.params) {
    if (def.in != ps::kParamInHeader) continue;
    auto it = prepared.find(def.key);
    if (it == prepared.end()) continue;
    if (!ps::ValidHeaderName(def.key)) return base::Errorf("invalid header name %q", def.key);
    if (def.type == ps::kParamTypeObject)
      return base::Errorf("handling parameter \"%s\" as object not supported yet", def.key);
    std::string text = paramText(it->second);
    if (auto bad = checkValue(def.key, text)) return bad;
    if (!text.empty()) out.push_back({def.key, std::move(text), false});
  }
  // Some services answer in another format unless JSON is asked for.
  if (std::none_of(out.begin(), out.end(), [](const RequestHeader& h) { return base::EqualFoldASCII(h.name, "Accept"); }))
    out.push_back({"Accept", DefaultAccept(definition), false});
  return out;
}

std::string DefaultAccept(const ps::Query& definition) {
  const std::string& type = definition.parsingOptions.responseType;
  if (type == "csv") return "text/csv";
  if (type == "tsv") return "text/tab-separated-values";
  if (type == "ndjson") return "application/x-ndjson";
  if (type == "xml") return "application/xml, text/xml";
  if (type == "auto") return "application/json, */*;q=0.5";
  return "application/json";
}

}  // namespace pluginclient
