// pluma-host: a command-line host for trying the plugin by hand. It starts
// the plugin exactly as the dashboard host does (or connects to a
// standalone server) and runs one call.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "frames_view.h"
#include "json/lenient.h"
#include "json/parse.h"
#include "json/write.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin_process.h"
#include "spec_command.h"
#include "pluginv2/backend.grpc.pb.h"

namespace {

const char* kUsage = R"(pluma-host — run the Pluma plugin as the dashboard host does, for one call.

Usage: pluma-host [options] <command> [command options]

Commands:
  query      run one query        --service ID [--query-type T] [--param KEY=VALUE]... [--params JSON]
                                  [--from TIME] [--to TIME] [--ref-id A] [--output table|json|csv]
  health     test the data source
  resource   one resource call    METHOD PATH [--body TEXT]
  metrics    print the plugin's metrics (Prometheus text)
  handshake  start the plugin, print its handshake line and stop it
  spec       spec check FILE: check a spec file without starting the plugin
             spec show: print the spec in force (--spec FILE, PLUMA_SPEC_FILE or the embedded spec)

Options:
  --plugin PATH        plugin executable (default: the pluma next to this tool in dist/)
  --address HOST:PORT  use a standalone plugin server instead of starting one
  --mtls               start the plugin with automatic mutual TLS
  --spec FILE          run the plugin with this spec file instead of the embedded spec
  --settings FILE      data source settings as JSON:
                         {"id":1,"uid":"my-ds","name":"My source",
                          "jsonData":{...},"secureJsonData":{"key":"secret"}}
  --json-data JSON     the data source's JSON settings (replaces the file's)
  --secure KEY=VALUE   one secure setting (repeatable)
  --config KEY=VALUE   one host configuration entry (repeatable)
  --timeout SECONDS    time limit of the call (default 30)
  --verbose            copy the plugin's log lines to standard error
  -h, --help           this text

TIME is RFC 3339 (2024-05-01T10:00:00Z), milliseconds since the epoch, "now" or now-<N>s|m|h|d.

Examples:
  pluma-host query --service httpbin
  pluma-host query --service postman_echo --output csv
  pluma-host --settings ds.json health
  pluma-host resource GET /spec/query
  pluma-host metrics
  pluma-host spec check examples/specs/prometheus.json
  pluma-host --spec examples/specs/prometheus.json query --service prometheus --query-type instant
)";

struct Options {
  std::string plugin, address, settingsFile, jsonData, command;
  bool mtls = false, verbose = false;
  int timeoutSeconds = 30;
  std::map<std::string, std::string> secure, config;
  // query
  std::string service, queryType, paramsJSON, from = "now-1h", to = "now", refId = "A", output = "table";
  std::vector<std::pair<std::string, std::string>> params;
  // resource
  std::string method, path, body;
  // spec
  std::string specFile;
  std::vector<std::string> specArgs;
};

[[noreturn]] void fail(const std::string& msg, int code = 2) {
  std::cerr << "pluma-host: " << msg << "\n";
  exit(code);
}

std::pair<std::string, std::string> keyValue(const std::string& s, const char* flag) {
  auto eq = s.find('=');
  if (eq == std::string::npos || eq == 0) fail(std::string(flag) + " wants KEY=VALUE, got \"" + s + "\"");
  return {s.substr(0, eq), s.substr(eq + 1)};
}

Options parseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      exit(0);
    } else if (a == "--plugin") {
      o.plugin = next();
    } else if (a == "--address") {
      o.address = next();
    } else if (a == "--spec") {
      o.specFile = next();
    } else if (a == "--mtls") {
      o.mtls = true;
    } else if (a == "--settings") {
      o.settingsFile = next();
    } else if (a == "--json-data") {
      o.jsonData = next();
    } else if (a == "--secure") {
      o.secure.insert(keyValue(next(), "--secure"));
    } else if (a == "--config") {
      o.config.insert(keyValue(next(), "--config"));
    } else if (a == "--timeout") {
      o.timeoutSeconds = atoi(next().c_str());
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--service") {
      o.service = next();
    } else if (a == "--query-type") {
      o.queryType = next();
    } else if (a == "--param") {
      o.params.push_back(keyValue(next(), "--param"));
    } else if (a == "--params") {
      o.paramsJSON = next();
    } else if (a == "--from") {
      o.from = next();
    } else if (a == "--to") {
      o.to = next();
    } else if (a == "--ref-id") {
      o.refId = next();
    } else if (a == "--output") {
      o.output = next();
    } else if (a == "--body") {
      o.body = next();
    } else if (!a.empty() && a[0] == '-') {
      fail("unknown option " + a + " (see --help)");
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty()) fail("no command given (see --help)");
  o.command = positional[0];
  if (o.command == "resource") {
    if (positional.size() < 3) fail("resource wants METHOD PATH");
    o.method = positional[1];
    o.path = positional[2];
  } else if (o.command == "spec") {
    o.specArgs.assign(positional.begin() + 1, positional.end());
  } else if (positional.size() > 1) {
    fail("unexpected argument " + positional[1]);
  }
  if (o.output != "table" && o.output != "json" && o.output != "csv") fail("--output is table, json or csv");
  return o;
}

int64_t parseTime(const std::string& s) {
  using namespace std::chrono;
  int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  if (s == "now") return now;
  if (s.rfind("now-", 0) == 0 && s.size() > 5) {
    int64_t n = atoll(s.substr(4, s.size() - 5).c_str());
    char unit = s.back();
    int64_t mult = unit == 's' ? 1000 : unit == 'm' ? 60000 : unit == 'h' ? 3600000 : unit == 'd' ? 86400000 : 0;
    if (mult == 0) fail("bad time " + s);
    return now - n * mult;
  }
  if (s.find_first_not_of("0123456789") == std::string::npos) return atoll(s.c_str());
  struct tm tm {};
  if (!strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) fail("bad time " + s);
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pluginv2::PluginContext pluginContext(const Options& o) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("vantora-pluma-datasource");
  pc.set_useragent("Vantora/12.0.0 (linux; amd64)");
  auto* user = pc.mutable_user();
  user->set_login("admin");
  user->set_name("pluma-host");
  user->set_role("Admin");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("pluma-host");
  ds->set_name("pluma-host");
  ds->set_lastupdatedms(1);
  std::string jsonData = "{}";
  if (!o.settingsFile.empty()) {
    auto doc = json::Parse(readFile(o.settingsFile));
    if (!doc.ok()) fail("settings file: " + doc.error().Message());
    json::Lenient rec(*doc);
    if (auto id = rec.optNumber("id")) ds->set_id(static_cast<int64_t>(*id));
    if (auto uid = rec.optString("uid")) ds->set_uid(*uid);
    if (auto name = rec.optString("name")) ds->set_name(*name);
    if (const json::Value* jd = rec.get("jsonData")) {
      auto text = json::Write(*jd);
      if (text.ok()) jsonData = *text;
    }
    if (const json::Value* sec = rec.get("secureJsonData"); sec && sec->isObject())
      for (const auto& [k, v] : sec->asObject())
        if (v.isString()) (*ds->mutable_decryptedsecurejsondata())[k] = v.asString();
  }
  if (!o.jsonData.empty()) jsonData = o.jsonData;
  ds->set_jsondata(jsonData);
  for (const auto& [k, v] : o.secure) (*ds->mutable_decryptedsecurejsondata())[k] = v;
  for (const auto& [k, v] : o.config) (*pc.mutable_vantoraconfig())[k] = v;
  return pc;
}

std::unique_ptr<grpc::ClientContext> callContext(const Options& o) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(o.timeoutSeconds));
  return ctx;
}

std::string defaultPlugin(const char* argv0) {
  // dist/bin/pluma-host → dist/vantora-pluma-datasource/pluma
  std::string self = argv0;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) self.assign(buf, static_cast<size_t>(n));
  std::string dir = self.substr(0, self.rfind('/'));
  return dir + "/../vantora-pluma-datasource/pluma";
}

int runQuery(const Options& o, const std::shared_ptr<grpc::Channel>& ch) {
  json::Object q;
  if (!o.queryType.empty()) q.set("queryType", o.queryType);
  if (!o.service.empty()) q.set("serviceId", o.service);
  json::Object params;
  if (!o.paramsJSON.empty()) {
    auto p = json::Parse(o.paramsJSON);
    if (!p.ok() || !p->isObject()) fail("--params wants a JSON object");
    params = p->asObject();
  }
  for (const auto& [k, v] : o.params) params.set(k, v);
  q.set("params", json::Value(std::move(params)));
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pluginContext(o);
  req.set_format(pluginv2::JSON);
  auto* dq = req.add_queries();
  dq->set_refid(o.refId);
  dq->set_querytype(o.queryType);
  dq->set_maxdatapoints(1000);
  dq->set_intervalms(1000);
  dq->mutable_timerange()->set_fromepochms(parseTime(o.from));
  dq->mutable_timerange()->set_toepochms(parseTime(o.to));
  dq->set_json(*json::Write(json::Value(std::move(q))));

  auto stub = pluginv2::Data::NewStub(ch);
  pluginv2::QueryDataResponse resp;
  auto ctx = callContext(o);
  auto t0 = std::chrono::steady_clock::now();
  grpc::Status st = stub->QueryData(ctx.get(), req, &resp);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!st.ok()) {
    std::cerr << "query failed: code " << st.error_code() << ": " << st.error_message() << "\n";
    return 1;
  }
  std::cerr << base::Sprintf("query answered in %s ms\n", base::FormatFloat(static_cast<double>(static_cast<int64_t>(ms * 10)) / 10));
  int status = 0;
  json::Array all;
  for (const auto& [refId, dr] : resp.responses()) {
    if (!dr.error().empty()) {
      std::cerr << base::Sprintf("query %s failed (status %d, source %s): %s\n", refId, dr.status(),
                                 dr.errorsource().empty() ? "plugin" : dr.errorsource(), dr.error());
      status = 1;
    }
    for (const auto& frameText : dr.frames()) {
      auto view = plumahost::ParseFrameJSON(frameText);
      if (!view.ok()) {
        std::cerr << "frame of " << refId << ": " << view.error().Message() << "\n";
        status = 1;
        continue;
      }
      if (o.output == "json") {
        all.push_back(view->raw);
        continue;
      }
      if (!view->executedQueryString.empty()) std::cerr << "executed: " << view->executedQueryString << "\n";
      if (view->columns.empty()) continue;  // the empty frame that carries a failed query's metadata
      std::cout << (o.output == "csv" ? plumahost::RenderCSV(*view) : plumahost::RenderTable(*view));
    }
  }
  if (o.output == "json") std::cout << *json::Write(json::Value(std::move(all))) << "\n";
  return status;
}

int runHealth(const Options& o, const std::shared_ptr<grpc::Channel>& ch) {
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = pluginContext(o);
  pluginv2::CheckHealthResponse resp;
  auto ctx = callContext(o);
  grpc::Status st = pluginv2::Diagnostics::NewStub(ch)->CheckHealth(ctx.get(), req, &resp);
  if (!st.ok()) {
    std::cerr << "health check failed: code " << st.error_code() << ": " << st.error_message() << "\n";
    return 1;
  }
  std::cout << pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status()) << ": " << resp.message() << "\n";
  if (!resp.jsondetails().empty()) std::cout << resp.jsondetails() << "\n";
  return resp.status() == pluginv2::CheckHealthResponse::OK ? 0 : 1;
}

int runResource(const Options& o, const std::shared_ptr<grpc::Channel>& ch) {
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = pluginContext(o);
  req.set_method(o.method);
  std::string path = o.path;
  req.set_url(path);
  req.set_path(path.size() > 0 && path[0] == '/' ? path.substr(1) : path);
  req.set_body(o.body);
  if (!o.body.empty()) (*req.mutable_headers())["Content-Type"].add_values("application/json");
  auto ctx = callContext(o);
  auto reader = pluginv2::Resource::NewStub(ch)->CallResource(ctx.get(), req);
  pluginv2::CallResourceResponse msg;
  bool first = true;
  int code = 0;
  while (reader->Read(&msg)) {
    if (first) {
      code = msg.code();
      std::cerr << "status " << code << "\n";
      for (const auto& [k, v] : msg.headers())
        for (const auto& value : v.values()) std::cerr << k << ": " << value << "\n";
      first = false;
    }
    std::cout << msg.body();
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) {
    std::cerr << "resource call failed: code " << st.error_code() << ": " << st.error_message() << "\n";
    return 1;
  }
  std::cout << "\n";
  return code >= 200 && code < 300 ? 0 : 1;
}

int runMetrics(const Options& o, const std::shared_ptr<grpc::Channel>& ch) {
  pluginv2::CollectMetricsRequest req;
  *req.mutable_plugincontext() = pluginContext(o);
  pluginv2::CollectMetricsResponse resp;
  auto ctx = callContext(o);
  grpc::Status st = pluginv2::Diagnostics::NewStub(ch)->CollectMetrics(ctx.get(), req, &resp);
  if (!st.ok()) {
    std::cerr << "metrics failed: code " << st.error_code() << ": " << st.error_message() << "\n";
    return 1;
  }
  std::cout << resp.metrics().prometheus();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  if (o.command == "spec") return plumahost::RunSpecCommand(o.specArgs, o.specFile, std::cout, std::cerr);
  if (o.command != "query" && o.command != "health" && o.command != "resource" && o.command != "metrics" &&
      o.command != "handshake")
    fail("unknown command " + o.command + " (see --help)");

  std::unique_ptr<plumahost::PluginProcess> proc;
  std::shared_ptr<grpc::Channel> channel;
  if (!o.address.empty()) {
    channel = grpc::CreateChannel(o.address, grpc::InsecureChannelCredentials());
  } else {
    std::string plugin = o.plugin.empty() ? defaultPlugin(argv[0]) : o.plugin;
    if (access(plugin.c_str(), X_OK) != 0) fail("plugin executable not found: " + plugin + " (use --plugin)");
    std::map<std::string, std::string> env;
    plumahost::ClientIdentity identity;
    if (o.mtls) {
      identity = plumahost::GenerateClientIdentity();
      env["PLUGIN_CLIENT_CERT"] = identity.certPEM;
    }
    env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
    if (!o.specFile.empty()) env["PLUMA_SPEC_FILE"] = plumahost::AbsoluteSpecPath(o.specFile);
    auto t0 = std::chrono::steady_clock::now();
    proc = std::make_unique<plumahost::PluginProcess>(plugin, std::vector<std::string>{}, env, true, true);
    auto hs = proc->ReadHandshake();
    if (!hs || hs->fields.size() < 6) {
      proc->WaitExit(std::chrono::seconds(2));
      std::cerr << proc->Stderr();
      fail("the plugin gave no handshake line", 1);
    }
    std::cerr << base::Sprintf("plugin started in %s ms: %s\n",
                               base::FormatFloat(static_cast<double>(static_cast<int64_t>(
                                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() * 10)) / 10),
                               hs->line);
    if (o.command == "handshake") std::cout << hs->line << "\n";
    channel = proc->Connect(*hs, o.mtls ? &identity : nullptr);
  }

  int status = 0;
  if (o.command == "query") status = runQuery(o, channel);
  if (o.command == "health") status = runHealth(o, channel);
  if (o.command == "resource") status = runResource(o, channel);
  if (o.command == "metrics") status = runMetrics(o, channel);

  if (proc) {
    plugin::Empty in, out;
    auto ctx = callContext(o);
    plugin::GRPCController::NewStub(channel)->Shutdown(ctx.get(), in, &out);
    int exitCode = proc->WaitExit(std::chrono::seconds(10));
    if (o.verbose) std::cerr << proc->Stderr();
    std::cerr << "plugin stopped with exit status " << exitCode << "\n";
    if (exitCode != 0) status = status ? status : 1;
  }
  return status;
}
