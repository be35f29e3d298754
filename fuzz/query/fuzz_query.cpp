// Fuzz target: a query's JSON as the host sends it is decoded and, when it
// decodes, its parameters are prepared against the definitions of a spec
// that uses every parameter form (types, places, defaults with variables
// and macros, placeholders of other parameters, expressions, a query string
// in the path, repeated keys), then placed in the path and URL query. Any
// outcome but a crash, a hang or a sanitizer report is fine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/pluginspec/load.h"
#include "sdk/pluginspec/pluginclient/macro_expander.h"
#include "sdk/pluginspec/pluginclient/params.h"
#include "sdk/pluginspec/pluginclient/plan.h"
#include "sdk/pluginspec/pluginclient/query.h"

namespace {

const char* kSpec = R"spec({
  "name": "Fuzz", "services": ["svc"],
  "$defs": {
    "services": {"svc": {"name": "Svc", "type": "rest", "servers": ["s"], "queries": ["q"], "healthChecks": []}},
    "servers": {"s": {"name": "S", "url": "http://127.0.0.1:1", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {"q": {"path": "/{p}?a={e}&{k}=1&c={list}", "params": [
      {"key": "p", "in": "path", "required": true, "default": "${region}"},
      {"key": "n", "type": "number", "in": "query", "default": 5},
      {"key": "b", "type": "boolean", "in": "query"},
      {"key": "from", "in": "query", "default": "${__from:date:iso}"},
      {"key": "to", "in": "body", "default": "$__to"},
      {"key": "list", "type": "list", "itemType": "string", "in": "query"},
      {"key": "u", "type": "colour", "in": "header"},
      {"key": "e", "in": "query", "expression": "$string(n) & p & $count(ex)"},
      {"key": "k", "default": "x{p}{e}{none}"},
      {"key": "o", "type": "object", "in": "body", "default": {"q": ["{k}", {"r": "{e}"}]}},
      {"key": "ex", "type": "array", "in": "query", "explode": true}]}}
  }
})spec";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pluginspec::Spec spec = *pluginspec::Load(kSpec, [](const std::string&) {
    return std::optional<std::string>();
  });
  static const pluginclient::Variables variables = {{"region", "eu"}, {"other", "x"}};
  auto q = pluginclient::DecodeQuery(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!q.ok()) return 0;
  const auto& defs = spec.defs.queries.at("q").params;
  macros::TimeRange range{utils::Instant::FromUnix(1700000000, 0), utils::Instant::FromUnix(1700003600, 0)};
  auto prepared = pluginclient::PrepareParams(q->Params, defs, variables, pluginclient::QueryMacros(range, std::nullopt));
  if (prepared.ok()) (void)pluginclient::HandleQueryParams(*prepared, spec.defs.queries.at("q"));
  return 0;
}
