// pluma-host ui: the playground page on a loopback address, answering its
// API through the started plugin until pluma-host is stopped.
#include <iostream>

#include "command.h"
#include "ui/playground.h"

namespace plumahost {

namespace {

class UiCommand : public Command {
 public:
  explicit UiCommand(CLI::App& parent)
      : Command(parent.add_subcommand("ui", "serve a page on loopback to try services and queries in a browser")) {
    app_->add_option("--listen", listen_, "loopback HOST:PORT of the page (port 0: a free one)")->capture_default_str();
  }

  base::Error Check(const HostOptions&) override {
    auto address = ui::ParseListenAddress(listen_);
    return address.ok() ? base::Error() : address.error();
  }

  int Run(RunContext& ctx) override {
    // Built once: the settings do not change while the page is served.
    pluginv2::PluginContext pc = BuildPluginContext(ctx, ctx.settings);
    return ui::RunPlayground({ctx.session->channel(), [pc] { return pc; }, ctx.options.timeoutSeconds}, listen_,
                             std::cout);
  }

 private:
  std::string listen_ = ui::kDefaultListen;
};

}  // namespace

std::unique_ptr<Command> NewUiCommand(CLI::App& parent) { return std::make_unique<UiCommand>(parent); }

}  // namespace plumahost
