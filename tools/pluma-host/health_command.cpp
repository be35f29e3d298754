// pluma-host health: the data source's health check, one line per enabled
// service (each checked on its own, so every line names its service).
#include <iostream>

#include "command.h"
#include "pluginv2/backend.grpc.pb.h"
#include "rpc_failure.h"

namespace plumahost {

namespace {

// The settings with every service but `only` disabled.
DataSourceSettings onlyService(const DataSourceSettings& s, const std::vector<std::string>& all, const std::string& only) {
  // Changes are made on a copy. A jsonData or "services" value that is not an object is replaced
  // by an empty object, so there is a place for the flags below.
  DataSourceSettings out = s;
  json::Object data = s.jsonData.isObject() ? s.jsonData.asObject() : json::Object();
  const json::Value* existing = data.find("services");
  json::Object services = existing && existing->isObject() ? existing->asObject() : json::Object();
  // The loop walks the spec's ids, not the configured ones, because a service without a settings
  // entry must be switched off too. With all = {a, b}, only = a and no services configured, the
  // result is {"b":{"disabled":true}}.
  for (const auto& id : all) {
    if (id == only) continue;
    json::Value* cfg = services.find(id);
    // The other keys of the service's entry are kept; just "disabled" is overwritten.
    json::Object c = cfg && cfg->isObject() ? cfg->asObject() : json::Object();
    c.set("disabled", json::Value(true));
    services.set(id, json::Value(std::move(c)));
  }
  data.set("services", json::Value(std::move(services)));
  out.jsonData = json::Value(std::move(data));
  return out;
}

class HealthCommand : public Command {
 public:
  explicit HealthCommand(CLI::App& parent)
      : Command(parent.add_subcommand("health", "test the data source: one line per enabled service")) {}

  int Run(RunContext& ctx) override {
    auto ids = FetchSpecServices(ctx);
    if (!ids.ok()) {
      std::cerr << "pluma-host: " << ids.error().Message() << "\n";
      return 1;
    }
    auto enabled = EnabledServices(*ids, ctx.settings.jsonData);
    if (enabled.empty()) {
      std::cerr << "warning: no service is enabled in the data source settings, so nothing was checked\n";
      std::cout << "OK: no service enabled\n";
      return 0;
    }
    int status = 0;
    // Goes out as the last-updated time, 100 for the first service, 101 for the second. The
    // requests share the data source's id and uid but differ in settings, so the changing time
    // marks them as different versions.
    int64_t variant = 100;
    for (const auto& id : enabled) {
      pluginv2::CheckHealthRequest req;
      *req.mutable_plugincontext() = BuildPluginContext(ctx, onlyService(ctx.settings, *ids, id), variant++);
      pluginv2::CheckHealthResponse resp;
      auto call = CallContext(ctx.options);
      grpc::Status st = pluginv2::Diagnostics::NewStub(ctx.session->channel())->CheckHealth(call.get(), req, &resp);
      // A failed call does not end the loop: the remaining services are still checked, and
      // standard output still gets its one line for this service.
      if (!st.ok()) {
        std::cerr << DescribeRpcFailure("health check of " + id, st, ctx.options) << "\n";
        std::cout << "ERROR " << id << ": the call failed\n";
        status = 1;
        continue;
      }
      std::cout << pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status()) << " " << id << ": " << resp.message()
                << "\n";
      if (!resp.jsondetails().empty()) std::cout << "  " << resp.jsondetails() << "\n";
      // One result other than OK is enough for exit status 1; a later OK does not set it back.
      if (resp.status() != pluginv2::CheckHealthResponse::OK) status = 1;
    }
    return status;
  }
};

}  // namespace

std::unique_ptr<Command> NewHealthCommand(CLI::App& parent) { return std::make_unique<HealthCommand>(parent); }

}  // namespace plumahost
