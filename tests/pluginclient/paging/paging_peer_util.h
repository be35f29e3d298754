// A spec over the local paginated API and helpers to run its queries.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "backend/data.h"
#include "config/vantora_cfg.h"
#include "sdk/pluginspec/load.h"
#include "sdk/pluginspec/pluginclient/client.h"
#include "sdk/pluginspec/pluginclient/pagination.h"
#include "sdk/pluginspec/pluginclient/query_path.h"

namespace pagingtest {

// Service "api" on base:
//   items   offset paging (limit 2, total from "total") over /items
//   linked  Link-header paging over /linked (relative query-only links)
//   cross   a first page whose next link names another host
//   loop    a page that always names itself as next (maxPages 4)
//   lookup  parameters with options from "items" (item: id/name, bad: no such value field)
inline std::string PagedSpec(const std::string& base) {
  std::string s = R"({
  "name": "Paged", "services": ["api"],
  "$defs": {
    "services": {"api": {"name": "API", "type": "rest", "servers": ["s"],
                         "queries": ["items", "linked", "cross", "loop", "lookup"], "healthChecks": []}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {
      "items": {"path": "/items",
                "params": [{"key": "total", "type": "number", "in": "query"},
                           {"key": "nullname", "type": "number", "in": "query"},
                           {"key": "texttotal", "in": "query"}],
                "parsingOptions": {"rootSelector": "$.items"},
                "pagination": {"strategy": "offset", "offsetParam": "offset", "sizeParam": "limit",
                               "pageSize": 2, "totalSelector": "total"}},
      "linked": {"path": "/linked", "params": [{"key": "pages", "type": "number", "in": "query"}],
                 "parsingOptions": {"rootSelector": "$.items"}, "pagination": {"strategy": "link_header"}},
      "cross": {"path": "/cross", "parsingOptions": {"rootSelector": "$.items"},
                "pagination": {"strategy": "link_header"}},
      "loop": {"path": "/loop", "parsingOptions": {"rootSelector": "$.items"},
               "pagination": {"strategy": "link_header", "maxPages": 4}},
      "lookup": {"path": "/items", "params": [
        {"key": "item", "fetchOptions": {"query": "items", "valueField": "id", "labelField": "name",
          "descriptionField": "missing",
          "params": {"total": {"type": "const", "value": 3}, "nullname": {"type": "const", "value": 1},
                     "ignored": {"type": "template", "value": 9}}}},
        {"key": "bad", "fetchOptions": {"query": "items", "valueField": "nope"}}]}
    }
  }
})";
  s.replace(s.find("BASE"), 4, base);
  return s;
}

inline pluginclient::ClientPtr BuildClient(const std::string& specText, const std::string& settingsJSON = "{}",
                                           const pluginspec::EnvLookup& env = {}) {
  auto spec = pluginspec::Load(specText, env ? env : [](const std::string&) { return std::optional<std::string>(); });
  EXPECT_TRUE(spec.ok()) << spec.error().Message();
  if (!spec.ok()) return nullptr;
  backend::DataSourceInstanceSettings settings;
  settings.UID = "ds";
  settings.JSONData = settingsJSON;
  auto ctx = config::WithVantoraConfig(base::Context::Background(), std::make_shared<const config::VantoraCfg>());
  auto c = pluginclient::New(ctx, *spec, settings);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

// Plans the query and gathers all its pages.
inline backend::DataResponse RunPaged(const pluginclient::Client& c, const std::string& queryType,
                                      pluginclient::ParamValues params = {}) {
  const auto& sc = *c.Services.at("api");
  pluginclient::Query q;
  q.RefId = "A";
  q.QueryType = queryType;
  q.ServiceId = "api";
  q.Params = std::move(params);
  backend::QueryDataRequest req;
  auto ctx = base::Context::Background();
  const pluginclient::QueryCall call{sc, req, *c.Customizations};
  auto prepared = pluginclient::prepareQuery(ctx, call, q);
  if (auto* resp = std::get_if<backend::DataResponse>(&prepared)) return *resp;
  return pluginclient::collectPagesResponse(ctx, call, std::get<pluginclient::QueryPlan>(prepared));
}

}  // namespace pagingtest
