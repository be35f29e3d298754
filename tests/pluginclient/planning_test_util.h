// Helpers for the planning tests: parameter definitions and values from JSON
// text, prepared values back to JSON text, a stand-in macro expander.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/parse.h"
#include "json/write.h"
#include "sdk/pluginspec/pluginclient/params.h"
#include "sdk/pluginspec/spec_json.h"

namespace pluginclient::testing {

inline json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) ADD_FAILURE() << "bad test JSON " << text << ": " << v.error().Message();
  return v.ok() ? *v : json::Value();
}

inline pluginspec::List<pluginspec::QueryParam> defs(std::string_view text) {
  pluginspec::LenientReader r;
  pluginspec::List<pluginspec::QueryParam> out;
  r.read(parse(text), out);
  if (r.failed()) ADD_FAILURE() << r.error().Message();
  return out;
}

inline ParamValues values(std::string_view text) {
  ParamValues out;
  json::Value doc = parse(text);
  for (const auto& [k, v] : doc.asObject()) out[k] = v;
  return out;
}

inline std::string toJSON(const ParamValues& p) {
  json::Object o;
  for (const auto& [k, v] : p) o.set(k, v);
  auto text = json::WriteSorted(json::Value(std::move(o)));
  return text.ok() ? *text : "<" + text.error().Message() + ">";
}

// Expands the two from-time macros of a range starting 2024-01-01T00:00:00Z
// and trims white space, like the real expander does for these texts.
inline MacroExpander fakeMacros() {
  return [](std::string_view text) -> base::Result<std::string> {
    std::string s(text);
    auto replace = [&s](const std::string& from, const std::string& to) {
      for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
    };
    replace("${__from:date:seconds}", "1704067200");
    replace("${__from}", "1704067200000");
    if (s.find("${__fail}") != std::string::npos) return base::Error::New("macro failed");
    size_t b = s.find_first_not_of(" \t\n\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\n\r");
    return s.substr(b, e - b + 1);
  };
}

}  // namespace pluginclient::testing
