/*
 * Builds the context message sent along with plugin requests, reads the service list from the
 * running plugin and splits KEY=VALUE arguments. FetchSpecServices puts the result of
 * BuildPluginContext into its own request, as the health and metrics commands do, so these calls
 * present the same user and organisation. It needs an open session in ctx, whereas
 * BuildPluginContext reads just the settings and ctx.config.
 */
#include "base/format.h"
#include "command.h"
#include "json/parse.h"
#include "json/write.h"
#include "pluginv2/backend.grpc.pb.h"
#include "rpc_failure.h"

namespace plumahost {

pluginv2::PluginContext BuildPluginContext(const RunContext& ctx, const DataSourceSettings& settings,
                                           int64_t lastUpdatedMs) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("vantora-pluma-datasource");
  pc.set_useragent("Vantora/12.0.0 (linux; amd64)");
  auto* user = pc.mutable_user();
  user->set_login("admin");
  user->set_name("pluma-host");
  user->set_role("Admin");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(settings.id);
  ds->set_uid(settings.uid);
  ds->set_name(settings.name);
  ds->set_lastupdatedms(lastUpdatedMs);
  auto text = json::Write(settings.jsonData);
  // Settings that cannot be written as JSON are sent as an empty object.
  ds->set_jsondata(text.ok() ? *text : "{}");
  for (const auto& [k, v] : settings.secure) (*ds->mutable_decryptedsecurejsondata())[k] = v;
  for (const auto& [k, v] : ctx.config) (*pc.mutable_vantoraconfig())[k] = v;
  return pc;
}

base::Result<std::vector<std::string>> FetchSpecServices(RunContext& ctx) {
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = BuildPluginContext(ctx, ctx.settings);
  req.set_method("GET");
  req.set_url("/spec/config");
  req.set_path("spec/config");
  auto call = CallContext(ctx.options);
  auto reader = pluginv2::Resource::NewStub(ctx.session->channel())->CallResource(call.get(), req);
  pluginv2::CallResourceResponse msg;
  std::string body;
  int code = 0;
  // The answer is a stream: bodies are joined in order and the first non-zero code counts. Finish
  // gives the final status once Read has returned false.
  while (reader->Read(&msg)) {
    if (code == 0) code = msg.code();
    body += msg.body();
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) return base::Error::New(DescribeRpcFailure("reading the plugin's spec", st, ctx.options));
  auto doc = json::Parse(body);
  const json::Value* services = doc.ok() ? doc->find("services") : nullptr;
  // A body that does not parse leaves services null, so it ends in this error as well, with the
  // body shown.
  if (code != 200 || !services || !services->isArray())
    return base::Errorf("reading the plugin's spec failed: status %d: %s", code, body);
  std::vector<std::string> ids;
  for (size_t i = 0; i < services->size(); i++)
    if (services->at(i)->isString()) ids.push_back(services->at(i)->asString());
  return ids;
}

base::Result<std::pair<std::string, std::string>> SplitKeyValue(const std::string& text, const char* flag) {
  auto eq = text.find('=');
  // Only the first '=' separates: "token=a=b" gives "token" and "a=b", and "k=" gives an empty
  // value. "=v" and "v" are refused.
  if (eq == std::string::npos || eq == 0) return base::Errorf("%s wants KEY=VALUE, got \"%s\"", flag, text);
  return std::pair{text.substr(0, eq), text.substr(eq + 1)};
}

}  // namespace plumahost
