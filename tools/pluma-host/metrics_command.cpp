// pluma-host metrics: the plugin's metrics in the Prometheus text format.
#include <iostream>

#include "command.h"
#include "pluginv2/backend.grpc.pb.h"
#include "rpc_failure.h"

namespace plumahost {

namespace {

class MetricsCommand : public Command {
 public:
  explicit MetricsCommand(CLI::App& parent)
      : Command(parent.add_subcommand("metrics", "print the plugin's metrics (Prometheus text)")) {}

  // Makes one call with the data source settings as resolved by main, unlike the health command,
  // which alters them for each service.
  int Run(RunContext& ctx) override {
    pluginv2::CollectMetricsRequest req;
    *req.mutable_plugincontext() = BuildPluginContext(ctx, ctx.settings);
    pluginv2::CollectMetricsResponse resp;
    auto call = CallContext(ctx.options);
    grpc::Status st = pluginv2::Diagnostics::NewStub(ctx.session->channel())->CollectMetrics(call.get(), req, &resp);
    if (!st.ok()) {
      // The failure goes to standard error, so a program reading standard output gets no text that
      // is not metrics.
      std::cerr << DescribeRpcFailure("metrics", st, ctx.options) << "\n";
      return 1;
    }
    // Written exactly as received, with no newline added.
    std::cout << resp.metrics().prometheus();
    return 0;
  }
};

}  // namespace

std::unique_ptr<Command> NewMetricsCommand(CLI::App& parent) { return std::make_unique<MetricsCommand>(parent); }

}  // namespace plumahost
