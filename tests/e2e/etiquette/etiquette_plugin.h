// A running pluma executable as the etiquette tests drive it: queries,
// health checks and metrics of data sources whose httpbin and postman_echo
// services point at a local server; several may run side by side.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "e2e/plugin_host.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"

namespace etiquette {

using Clock = std::chrono::steady_clock;

inline const std::string kPluma = e2e::BuiltExecutable("src/pkg/pluma");

inline double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The value of the sample line starting with series (name and labels), or -1.
inline double sample(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::atof(text.c_str() + at + series.size() + 2);
}

// A running plugin whose httpbin service points at base + httpbinPath and
// whose postman_echo service at base + echoPath.
class Plugin {
 public:
  Plugin(const std::string& httpbinURL, const std::string& echoURL, std::map<std::string, std::string> env = {})
      : proc_(kPluma, {}, withServers(std::move(env), httpbinURL, echoURL)) {
    auto hs = proc_.ReadHandshake(std::chrono::seconds(30));
    if (hs) channel_ = proc_.Connect(*hs);
    // Debug lines of many concurrent queries would fill the pipe and stall
    // the plugin's logger: they are read as they come.
    drainer_ = std::thread([this] {
      while (!stop_) {
        Stderr();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Plugin() { Shutdown(); }
  // The host's Shutdown, then the process's exit.
  void Shutdown() {
    if (stop_.exchange(true)) return;
    drainer_.join();
    if (!channel_) return;
    plugin::Empty in, out;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    plugin::GRPCController::NewStub(channel_)->Shutdown(&ctx, in, &out);
    proc_.WaitExit(std::chrono::seconds(30));
  }
  bool ok() const { return channel_ != nullptr; }
  std::string Stderr() {
    std::lock_guard<std::mutex> lock(mu_);
    return proc_.Stderr();
  }

  struct Answer {
    grpc::Status status;
    std::string error, frame;  // of ref A; frame in frame JSON
    double seconds = 0;
  };
  // One query of a data source; cancelAfterMs > 0 cancels the call then.
  Answer Query(int64_t dsId, const std::string& jsonData, const std::string& queryJSON, int deadlineMs = 20000,
               int cancelAfterMs = 0) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pluginContext(dsId, jsonData);
    req.set_format(pluginv2::DataFrameFormat::JSON);
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(queryJSON);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadlineMs));
    std::thread canceller;
    if (cancelAfterMs > 0)
      canceller = std::thread([&ctx, cancelAfterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
        ctx.TryCancel();
      });
    pluginv2::QueryDataResponse resp;
    Answer a;
    auto start = Clock::now();
    a.status = pluginv2::Data::NewStub(channel_)->QueryData(&ctx, req, &resp);
    a.seconds = secondsSince(start);
    if (canceller.joinable()) canceller.join();
    if (a.status.ok() && resp.responses().count("A")) {
      const auto& r = resp.responses().at("A");
      a.error = r.error();
      if (r.frames_size() > 0) a.frame = r.frames(0);
    }
    return a;
  }

  // The host's health check of a data source; the result's message.
  std::string CheckHealth(int64_t dsId, const std::string& jsonData) {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = pluginContext(dsId, jsonData);
    pluginv2::CheckHealthResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto st = pluginv2::Diagnostics::NewStub(channel_)->CheckHealth(&ctx, req, &resp);
    return st.ok() ? resp.message() : st.error_message();
  }

  std::string Metrics() {
    pluginv2::CollectMetricsRequest req;
    pluginv2::CollectMetricsResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    pluginv2::Diagnostics::NewStub(channel_)->CollectMetrics(&ctx, req, &resp);
    return resp.metrics().prometheus();
  }

 private:
  static pluginv2::PluginContext pluginContext(int64_t dsId, const std::string& jsonData) {
    pluginv2::PluginContext pc;
    pc.set_orgid(1);
    pc.set_pluginid("vantora-pluma-datasource");
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(dsId);
    ds->set_uid("ds-" + std::to_string(dsId));
    ds->set_name("etiquette");
    ds->set_jsondata(jsonData);
    ds->set_lastupdatedms(1700000000000);
    return pc;
  }
  static std::map<std::string, std::string> withServers(std::map<std::string, std::string> env,
                                                        const std::string& httpbin, const std::string& echo) {
    env["PLUMA_SERVER_URL_HTTPBIN"] = httpbin;
    env["PLUMA_SERVER_URL_POSTMAN_ECHO"] = echo;
    return env;
  }
  std::mutex mu_;  // guards proc_'s output buffers
  e2e::PluginProcess proc_;
  std::shared_ptr<grpc::Channel> channel_;
  std::atomic<bool> stop_{false};
  std::thread drainer_;
};

inline const std::string kHttpbin = R"({"serviceId":"httpbin"})";
inline const std::string kEcho = R"({"serviceId":"postman_echo","queryType":"postman_get"})";

// n queries at once; each waits for the go signal.
inline std::vector<Plugin::Answer> concurrently(int n, const std::function<Plugin::Answer(int)>& one) {
  std::vector<std::future<Plugin::Answer>> fs;
  for (int i = 0; i < n; ++i) fs.push_back(std::async(std::launch::async, one, i));
  std::vector<Plugin::Answer> out;
  for (auto& f : fs) out.push_back(f.get());
  return out;
}

}  // namespace etiquette
