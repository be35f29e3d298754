#include "sdk/pluginspec/strictcheck/strict_check.h"

#include <set>
#include <string>

#include "json/parse.h"
#include "sdk/pluginspec/strictcheck/expression_faults.h"
#include "sdk/pluginspec/strictcheck/param_faults.h"
#include "sdk/pluginspec/strictcheck/schema_faults.h"

namespace strictcheck {

namespace {

namespace ps = pluginspec;

std::string at(const std::string& path) { return path.empty() ? "at the top level" : "at " + path; }

}  // namespace

Report Check(std::string_view bytes, const ps::EnvLookup& env) {
  Report r;
  r.errors = ps::CheckAll(bytes);
  auto doc = json::Parse(bytes);
  if (!doc.ok()) return r;  // CheckAll named the syntax fault
  // A place the plugin's reader already faults (a wrong type, an empty id)
  // is not named again by the schema.
  std::set<std::string> placed;
  for (const auto& f : r.errors) placed.insert(f.where);
  for (auto& f : SchemaFaults(*doc)) {
    f.where = at(f.where);
    if (placed.count(f.where)) continue;
    r.errors.push_back(std::move(f));
  }
  auto spec = ps::Load(bytes, env);
  if (!spec.ok()) return r;
  for (auto& f : ExpressionFaults(*spec)) {
    f.where = at(f.where);
    r.errors.push_back(std::move(f));
  }
  for (auto& f : ParamFaults(*spec)) {
    f.where = at(f.where);
    r.errors.push_back(std::move(f));
  }
  r.warnings = ps::LaterFaults(*spec);
  r.spec = std::move(spec).value();
  return r;
}

}  // namespace strictcheck
