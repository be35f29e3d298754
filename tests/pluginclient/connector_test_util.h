// Helpers for the connector tests against local peers: a test spec, client
// construction from settings, running queries, reading frames.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "backend/data.h"
#include "base/context.h"
#include "config/vantora_cfg.h"
#include "data/field.h"
#include "data/frame.h"
#include "sdk/pluginspec/load.h"
#include "sdk/pluginspec/pluginclient/client.h"

namespace pluginclient::testing {

// One service "svc" on base, with every auth method, and query definitions:
//   get       GET /get, frames $.headers
//   path      GET {p} (path parameter p, unescaped), frames $.headers
//   errsel    GET {p} with errorSelector error.message
//   post      POST /post with body parameters a and b, frames $.json
//   params    GET /get with a required number "n" and an unknown-type "u"
//   strict    GET /get whose required default names an unknown variable
//   exec      GET /exec (tests hand it to a custom executor)
inline std::string TestSpec(const std::string& base) {
  std::string s = R"({
  "name": "Test", "services": ["svc"],
  "$defs": {
    "services": {"svc": {"name": "Svc", "type": "rest", "servers": ["s"],
                         "queries": ["get", "path", "errsel", "post", "params", "strict", "exec"], "healthChecks": ["get"]}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["none", "basic", "bearer", "keys", "oauth"]}},
    "authMethods": {
      "none": {"type": "none"},
      "basic": {"type": "basic", "user": {"label": "Login"}},
      "bearer": {"type": "bearer"},
      "keys": {"type": "api_keys", "keys": [{"key": "x-api-key", "prefix": "Key "}, {"key": "x-other-key", "suffix": "-end"}]},
      "oauth": {"type": "oauth2_client_credentials", "tokenUrl": "{tokenBase}/token", "clientId": "pluma-client",
                "scopes": ["read", "write"], "variables": [{"ref": "tokenBase"}]}
    },
    "variables": {"tokenBase": {"name": "Token base"}, "region": {"name": "Region", "default": "us"}},
    "queries": {
      "get": {"name": "GET", "method": "GET", "path": "/get", "parsingOptions": {"rootSelector": "$.headers"}},
      "path": {"path": "{p}", "params": [{"key": "p", "in": "path"}], "parsingOptions": {"rootSelector": "$.headers"}},
      "errsel": {"path": "{p}", "params": [{"key": "p", "in": "path"}], "errorHandler": {"errorSelector": "error.message"}},
      "post": {"method": "post", "path": "/post", "params": [{"key": "a", "in": "body"}, {"key": "b", "in": "body", "type": "number"}],
               "parsingOptions": {"rootSelector": "$.json"}},
      "params": {"path": "/get", "params": [{"key": "n", "type": "number", "in": "query", "required": true},
                                            {"key": "u", "type": "colour", "in": "query"}]},
      "strict": {"path": "/get", "params": [{"key": "v", "in": "query", "required": true, "default": "${nope}"}]},
      "exec": {"path": "/exec"}
    }
  }
})";
  auto at = s.find("BASE");
  s.replace(at, 4, base);
  return s;
}

inline pluginspec::Spec LoadSpec(const std::string& text) {
  auto spec = pluginspec::Load(text, [](const std::string&) { return std::optional<std::string>(); });
  EXPECT_TRUE(spec.ok()) << spec.error().Message();
  return spec.ok() ? *spec : pluginspec::Spec{};
}

inline backend::DataSourceInstanceSettings Settings(const std::string& json,
                                                   std::map<std::string, std::string> secure = {}) {
  backend::DataSourceInstanceSettings s;
  s.UID = "ds-uid";
  s.Name = "test";
  s.JSONData = json;
  for (auto& [k, v] : secure) s.DecryptedSecureJSONData[k] = v;
  return s;
}

// A request context carrying a host configuration.
inline base::Context HostContext(config::ConfigMap cfg = {}) {
  return config::WithVantoraConfig(base::Context::Background(),
                                   std::make_shared<const config::VantoraCfg>(std::move(cfg)));
}

inline ClientPtr Build(const std::string& specText, const std::string& settingsJSON,
                       std::map<std::string, std::string> secure = {}, std::vector<ClientOption> options = {}) {
  auto c = New(HostContext(), LoadSpec(specText), Settings(settingsJSON, std::move(secure)), options);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

inline backend::QueryDataRequest Request(const std::vector<std::pair<std::string, std::string>>& queries) {
  backend::QueryDataRequest r;
  for (const auto& [ref, json] : queries) {
    backend::DataQuery q;
    q.RefID = ref;
    q.JSON = json;
    r.Queries.push_back(q);
  }
  return r;
}

// Runs one query "A" and returns its response.
inline backend::DataResponse RunQuery(const Client& c, const std::string& queryJSON,
                                      const base::Context& ctx = HostContext()) {
  auto resp = c.QueryData(ctx, Request({{"A", queryJSON}}));
  EXPECT_TRUE(resp.ok()) << resp.error().Message();
  if (!resp.ok()) return backend::DataResponse();
  return (*resp)->Responses["A"];
}

inline std::string ErrorText(const backend::DataResponse& r) { return r.Error ? r.Error.Message() : std::string(); }

// The text in row 0 of the named field of frame 0, or "<missing>".
inline std::string Cell(const backend::DataResponse& r, const std::string& field) {
  if (r.Frames.empty() || !r.Frames[0]) return "<no frame>";
  auto [f, idx] = r.Frames[0]->FieldByName(field);
  if (!f || f->Len() == 0) return "<missing>";
  return data::ValueToString(f->At(0));
}

}  // namespace pluginclient::testing
