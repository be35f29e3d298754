// pluma-host: a command-line host for trying the plugin by hand. It starts
// the plugin exactly as the dashboard host does (or connects to a
// standalone server) and runs one call. Every argument and file is checked
// before the plugin starts; the plugin is stopped on every way out.
#include <CLI/CLI.hpp>

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "host_options.h"
#include "plugin_session.h"
#include "settings_file.h"

#ifndef PLUMA_VERSION
#define PLUMA_VERSION "unknown"
#endif

namespace {

using namespace plumahost;

const char* kFooter = R"(
TIME is RFC 3339 (2024-05-01T10:00:00Z, 2024-05-01T12:00:00+02:00), milliseconds
since the epoch, "now" or now-<N>s|m|h|d|w.

The plugin reaches its services at the URLs of its spec; on a machine without
internet access point them at a local server first, e.g.
  export PLUMA_SERVER_URL_HTTPBIN=http://127.0.0.1:8080

Examples:
  pluma-host query --service httpbin
  pluma-host query -s postman_echo -o csv
  pluma-host query -s httpbin --from now-6h --to now -o ndjson | jq .
  pluma-host --settings ds.json health
  pluma-host resource GET /spec/query
  pluma-host metrics
)";

void addHostOptions(CLI::App& app, HostOptions& o) {
  app.add_option("--plugin", o.plugin, "plugin executable (default: the pluma next to this tool in dist/)")
      ->check(CLI::ExistingFile);
  app.add_option("--address", o.address, "HOST:PORT of a standalone plugin server instead of starting one");
  app.add_flag("--mtls", o.mtls, "start the plugin with automatic mutual TLS");
  app.add_option("--settings", o.settingsFile,
                 "data source settings file: {\"id\":1,\"uid\":\"my-ds\",\"name\":\"My source\",\n"
                 "\"jsonData\":{...},\"secureJsonData\":{\"key\":\"secret\"}}")
      ->check(CLI::ExistingFile);
  app.add_option("--json-data", o.jsonData, "the data source's JSON settings (replaces the file's)");
  app.add_option("--secure", o.secure, "one secure setting KEY=VALUE (repeatable)");
  app.add_option("--config", o.config, "one host configuration entry KEY=VALUE (repeatable)");
  app.add_option("-t,--timeout", o.timeoutSeconds, "time limit of each call in seconds")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--max-message-size", o.maxMessageMiB, "largest answer accepted, in MiB")
      ->check(CLI::Range(1, kDefaultMaxMessageMiB))
      ->capture_default_str();
  app.add_flag("-v,--verbose", o.verbose, "stream the plugin's log lines to standard error as they come");
}

// The settings of the run: file, then --json-data, then --secure; warnings
// go to standard error, errors end the run before the plugin starts.
base::Result<DataSourceSettings> resolveSettings(const HostOptions& o, std::map<std::string, std::string>* config) {
  std::vector<std::string> warnings;
  DataSourceSettings s;
  if (!o.settingsFile.empty()) {
    auto loaded = LoadSettingsFile(o.settingsFile, &warnings);
    if (!loaded.ok()) return loaded.error();
    s = std::move(*loaded);
  }
  if (!o.jsonData.empty()) {
    auto jd = ParseJsonData(o.jsonData, "--json-data", &warnings);
    if (!jd.ok()) return jd.error();
    s.jsonData = std::move(*jd);
  }
  for (const auto& kv : o.secure) {
    auto pair = SplitKeyValue(kv, "--secure");
    if (!pair.ok()) return pair.error();
    s.secure[pair->first] = pair->second;
  }
  for (const auto& kv : o.config) {
    auto pair = SplitKeyValue(kv, "--config");
    if (!pair.ok()) return pair.error();
    (*config)[pair->first] = pair->second;
  }
  for (const auto& w : warnings) std::cerr << "warning: " << w << "\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  InstallStopSignalHandler();

  CLI::App app{"pluma-host: run the Pluma plugin as the dashboard host does, for one call", "pluma-host"};
  app.set_version_flag("--version", std::string("pluma-host ") + PLUMA_VERSION);
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough();  // host options may also follow the command
  HostOptions options;
  addHostOptions(app, options);

  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(NewQueryCommand(app));
  commands.push_back(NewHealthCommand(app));
  commands.push_back(NewResourceCommand(app));
  commands.push_back(NewMetricsCommand(app));
  commands.push_back(NewHandshakeCommand(app));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0) std::cerr << "pluma-host: ";
    return app.exit(e) == 0 ? 0 : 2;
  }

  Command* command = nullptr;
  for (auto& c : commands)
    if (c->app()->parsed()) command = c.get();
  if (!command) return 2;  // require_subcommand guarantees one

  std::map<std::string, std::string> config;
  auto settings = resolveSettings(options, &config);
  if (!settings.ok()) {
    std::cerr << "pluma-host: " << settings.error().Message() << "\n";
    return 2;
  }
  if (auto err = command->Check()) {
    std::cerr << "pluma-host: " << err.Message() << "\n";
    return 2;
  }

  auto session = PluginSession::Open(options, argv[0]);
  if (!session.ok()) {
    std::cerr << "pluma-host: " << session.error().Message() << "\n";
    return 1;
  }
  RunContext ctx{options, *settings, config, **session};
  int status = command->Run(ctx);
  if (options.address.empty()) {
    int exitCode = (*session)->Close();
    std::cerr << "plugin stopped with exit status " << exitCode << "\n";
    if (exitCode != 0 && status == 0) status = 1;
  }
  return status;
}
