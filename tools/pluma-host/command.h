// One pluma-host command: its CLI11 subcommand with its own options, a check
// of those options that runs before the plugin starts, and the run against
// the started plugin. Each command lives in a file of its own
// (<name>_command.cpp) and is created by its New...Command function.
#pragma once

#include <CLI/CLI.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "host_options.h"
#include "plugin_session.h"
#include "pluginv2/backend.pb.h"
#include "settings_file.h"

namespace plumahost {

struct RunContext {
  const HostOptions& options;
  const DataSourceSettings& settings;  // file, --json-data and --secure combined
  const std::map<std::string, std::string>& config;  // --config entries
  PluginSession* session;  // nullptr for commands that need no plugin
};

class Command {
 public:
  explicit Command(CLI::App* app) : app_(app) {}
  virtual ~Command() = default;
  CLI::App* app() const { return app_; }
  // Checks what was given on the command line; nil when usable.
  virtual base::Error Check(const HostOptions&) { return {}; }
  // False for commands that never start the plugin.
  virtual bool NeedsPlugin() const { return true; }
  virtual int Run(RunContext& ctx) = 0;

 protected:
  CLI::App* app_;
};

std::unique_ptr<Command> NewQueryCommand(CLI::App& parent);
std::unique_ptr<Command> NewHealthCommand(CLI::App& parent);
std::unique_ptr<Command> NewResourceCommand(CLI::App& parent);
std::unique_ptr<Command> NewMetricsCommand(CLI::App& parent);
std::unique_ptr<Command> NewHandshakeCommand(CLI::App& parent);
std::unique_ptr<Command> NewSpecCommand(CLI::App& parent);
std::unique_ptr<Command> NewUiCommand(CLI::App& parent);

// The plugin context of every call; lastUpdatedMs distinguishes settings
// variants so the plugin builds a fresh instance for each.
pluginv2::PluginContext BuildPluginContext(const RunContext& ctx, const DataSourceSettings& settings,
                                           int64_t lastUpdatedMs = 1);

// The service ids of the spec the plugin runs, in spec order.
base::Result<std::vector<std::string>> FetchSpecServices(RunContext& ctx);

// KEY=VALUE → pair; error names the flag.
base::Result<std::pair<std::string, std::string>> SplitKeyValue(const std::string& text, const char* flag);

}  // namespace plumahost
