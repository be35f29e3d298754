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
#include "spec_command.h"

#ifndef PLUMA_VERSION
// Stands in when the build does not define the macro.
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
The plugin gets this environment as it is (PLUMA_REDIS_URL and the other
PLUMA_* settings included).

Examples:
  pluma-host query --service httpbin
  pluma-host query -s postman_echo -o csv
  pluma-host query -s httpbin --from now-6h --to now -o ndjson | jq .
  pluma-host query -s httpbin --dry-run
  pluma-host --settings ds.json health
  pluma-host resource GET /spec/query
  pluma-host metrics
  pluma-host spec check --strict examples/specs/prometheus.json
  pluma-host --spec examples/specs/prometheus.json query --service prometheus --query-type instant
  pluma-host --spec examples/specs/prometheus.json ui
)";

// A number check with a message in words ("abc" is not a number of seconds).
CLI::Validator numberIn(double low, double high, const std::string& unit) {
  // Captures by value because the validator is called during parsing, long after numberIn has
  // returned and its parameters are gone.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        double v = 0;
        // A validator reports failure by returning a message, and an empty string accepts the
        // text.
        if (!CLI::detail::lexical_cast(text, v)) return "\"" + text + "\" is not a number of " + unit;
        // Both limits belong to the range: with 0.001 to 86400 a timeout of 86400 passes and 0 is
        // refused.
        if (v < low || v > high)
          return "\"" + text + "\" is out of range: want " + unit + " from " + CLI::detail::to_string(low) + " to " +
                 CLI::detail::to_string(high);
        return "";
      },
      unit);
}

// The options are bound by reference to the fields of o, so o has to outlive the parse and holds
// the values once it is done.
void addHostOptions(CLI::App& app, HostOptions& o) {
  app.add_option("--plugin", o.plugin, "plugin executable (default: the pluma next to this tool in dist/)")
      ->check(CLI::ExistingFile);
  app.add_option("--address", o.address, "HOST:PORT of a standalone plugin server instead of starting one");
  app.add_flag("--mtls", o.mtls, "start the plugin with automatic mutual TLS");
  app.add_option("--settings", o.settingsFile,
                 "data source settings file: {\"id\":1,\"uid\":\"my-ds\",\"name\":\"My source\",\n"
                 "\"jsonData\":{...},\"secureJsonData\":{\"key\":\"secret\"}}")
      ->check(CLI::ExistingFile);
  app.add_option("--spec", o.specFile, "run the plugin with this spec file instead of the embedded spec")
      ->check(CLI::ExistingFile);
  app.add_option("--json-data", o.jsonData, "the data source's JSON settings (replaces the file's)");
  app.add_option("--secure", o.secure, "one secure setting KEY=VALUE (repeatable)");
  app.add_option("--config", o.config, "one host configuration entry KEY=VALUE (repeatable)");
  // The default shown in the help is read from the field, so changing it in HostOptions is enough.
  app.add_option("-t,--timeout", o.timeoutSeconds, "time limit of each call in seconds")
      ->check(numberIn(0.001, 86400, "seconds"))
      ->capture_default_str();
  // The same constant is default and upper limit. 2047 MiB is 2146435072 bytes and fits a 32-bit
  // int; 2048 MiB would be 2147483648, one more than it can hold.
  app.add_option("--max-message-size", o.maxMessageMiB, "largest answer accepted, in MiB")
      ->check(numberIn(1, kDefaultMaxMessageMiB, "MiB"))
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
    // Replaces the file's jsonData as a whole; the two are not merged key by key.
    s.jsonData = std::move(*jd);
  }
  for (const auto& kv : o.secure) {
    auto pair = SplitKeyValue(kv, "--secure");
    if (!pair.ok()) return pair.error();
    // Assignment lets the later value win: --secure overrides the same key from the file, and a
    // repeated key keeps its last value.
    s.secure[pair->first] = pair->second;
  }
  // Host configuration goes to the caller's map because it is not part of the data source settings
  // returned here.
  for (const auto& kv : o.config) {
    auto pair = SplitKeyValue(kv, "--config");
    if (!pair.ok()) return pair.error();
    (*config)[pair->first] = pair->second;
  }
  // Warnings wait until each step has succeeded, so a run refused above reports just its error.
  for (const auto& w : warnings) std::cerr << "warning: " << w << "\n";
  return s;
}

}  // namespace

// Checks run from cheap to costly: arguments, settings, the command's own check, then the plugin.
// Status 2 means the run was refused before a plugin was started, 1 that the session could not be
// opened or the plugin ended badly; otherwise the command's own status is returned.
int main(int argc, char** argv) {
  InstallStopSignalHandler();

  CLI::App app{"pluma-host: run the Pluma plugin as the dashboard host does, for one call", "pluma-host"};
  app.set_version_flag("--version", std::string("pluma-host ") + PLUMA_VERSION + "\n");
  app.footer(kFooter);
  app.fallthrough();  // host options may also follow the command
  HostOptions options;
  addHostOptions(app, options);

  // The vector owns the commands for the whole run, and its order is the order in which the error
  // messages list them.
  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(NewQueryCommand(app));
  commands.push_back(NewHealthCommand(app));
  commands.push_back(NewResourceCommand(app));
  commands.push_back(NewMetricsCommand(app));
  commands.push_back(NewHandshakeCommand(app));
  commands.push_back(NewSpecCommand(app));
  commands.push_back(NewUiCommand(app));

  // Unknown words are collected (not refused by the parser) so the error can
  // list the commands.
  app.allow_extras();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version, with exit code 0. Those get no error prefix and
    // end with 0, while the parser's various failure codes all become 2.
    if (e.get_exit_code() != 0) std::cerr << "pluma-host: ";
    return app.exit(e) == 0 ? 0 : 2;
  }

  Command* command = nullptr;
  std::string names;
  for (auto& c : commands) {
    if (c->app()->parsed()) command = c.get();
    // Collected for each command, parsed or not, because both "unknown command" and "no command
    // given" print the full list.
    names += (names.empty() ? "" : ", ") + c->app()->get_name();
  }
  std::vector<std::string> extra = app.remaining();
  if (!extra.empty()) {
    // A lone "-" has size 1 and counts as a word, not as an option. Only the first leftover is
    // reported.
    bool option = extra[0].size() > 1 && extra[0][0] == '-';
    if (option) std::cerr << "pluma-host: unknown option " << extra[0] << " (see pluma-host " << (command ? command->app()->get_name() + " " : "") << "--help)\n";
    else if (command) std::cerr << "pluma-host: unexpected argument \"" << extra[0] << "\" (see pluma-host " << command->app()->get_name() << " --help)\n";
    else std::cerr << "pluma-host: unknown command \"" << extra[0] << "\"; the commands are " << names << "\n";
    return 2;
  }
  if (!command) {
    std::cerr << "pluma-host: no command given; the commands are " << names << " (see --help)\n";
    return 2;
  }

  std::map<std::string, std::string> config;
  auto settings = resolveSettings(options, &config);
  if (!settings.ok()) {
    std::cerr << "pluma-host: " << settings.error().Message() << "\n";
    return 2;
  }
  // Runs while nothing has been started yet, so a bad argument leaves no plugin to stop.
  if (auto err = command->Check(options)) {
    std::cerr << "pluma-host: " << err.Message() << "\n";
    return 2;
  }

  // Set before either RunContext is built, so commands that run without a session find the spec
  // path in their options as well.
  if (!options.specFile.empty()) options.pluginEnv["PLUMA_SPEC_FILE"] = AbsoluteSpecPath(options.specFile);
  if (!command->NeedsPlugin()) {
    // The session is null here: a command whose NeedsPlugin returns false must not use ctx.session
    // in Run.
    RunContext ctx{options, *settings, config, nullptr};
    return command->Run(ctx);
  }
  auto session = PluginSession::Open(options, argv[0]);
  if (!session.ok()) {
    std::cerr << "pluma-host: " << session.error().Message() << "\n";
    return 1;
  }
  RunContext ctx{options, *settings, config, session->get()};
  int status = command->Run(ctx);
  // With --address the server was not started by this run, so there is no child whose exit status
  // could be reported.
  if (options.address.empty()) {
    int exitCode = (*session)->Close();
    std::cerr << "plugin stopped with exit status " << exitCode << "\n";
    // A bad plugin exit turns success into 1 but leaves a failure status of the command as it is:
    // 2 stays 2.
    if (exitCode != 0 && status == 0) status = 1;
  }
  return status;
}
