// Load driver: QueryData of the embedded spec at 16 concurrent calls, once
// for a data source that goes straight to a local nginx (1 KB /get answer)
// and once for one that enables the secure SOCKS proxy in its settings
// (the host configuration names the proxy: TLS 1.3 with a client
// certificate, SOCKS5 with user/password behind it), in the same run.
//
//   proxy_query_load [rounds=7] [concurrency=16]
// Each round runs both sides for one second each, in alternating order; the
// rates are the medians over the rounds. Exits 1 when the proxied rate is
// below 0.7x the direct one, 0 (with a note) when the proxy tools are missing.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "proxy/peers.h"
#include "config/vantora_cfg.h"
#include "pkg/embedded/embedded_spec.h"
#include "sdk/pluginspec/pluginclient/instance.h"
#include "common/embedded_query.h"
#include "common/load_driver.h"
#include "common/process_cpu.h"
#include "common/static_nginx.h"

namespace {

constexpr double kBudget = 0.7;

benchsupport::LoadStats drive(int threads, int seconds, const std::vector<pid_t>& peers,
                              const std::function<bool()>& call) {
  if (peers.empty()) return benchsupport::Drive(threads, seconds, call);
  return benchsupport::Drive(threads, seconds, call, [&] { return benchsupport::TreeCpuSeconds(peers); });
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  int conc = argc > 2 ? std::atoi(argv[2]) : 16;
  if (std::string missing = proxytest::SecureProxy::MissingTool(); !missing.empty()) {
    std::printf("query_load: skipped, %s is not installed (scripts/install-deps.sh)\n", missing.c_str());
    return 0;
  }
  if (proxytest::Which("nginx").empty()) {
    std::printf("query_load: skipped, nginx is not installed (scripts/install-deps.sh)\n");
    return 0;
  }

  proxytest::TempDir dir;
  proxytest::Certs certs;
  proxytest::SecureProxy proxy;
  if (!proxytest::Certs::Make(dir.path(), certs) || !proxy.Start(certs, "bench", "bench-pass")) {
    std::printf("query_load: could not start the proxy\n");
    return 1;
  }
  benchsupport::StaticNginx nginx(dir.path(), benchsupport::EchoAnswer1K());
  if (!nginx.Start()) {
    std::printf("query_load: nginx did not start\n");
    return 1;
  }
  int port = nginx.Port();
  std::string base = nginx.BaseURL();
  setenv("PLUMA_SERVER_URL_HTTPBIN", base.c_str(), 1);
  setenv("PLUMA_SERVER_URL_POSTMAN_ECHO", base.c_str(), 1);

  // The host names the proxy; only the proxied data source turns it on.
  auto cfg = std::make_shared<const config::VantoraCfg>(config::ConfigMap{
      {config::kProxyEnabled, "true"},
      {config::kProxyRootCAVals, proxytest::ReadFile(certs.ca)},
      {config::kProxyClientCertVal, proxytest::ReadFile(certs.client)},
      {config::kProxyClientKeyVal, proxytest::ReadFile(certs.clientKey)},
      {config::kProxyAddress, proxy.TLSAddress()},
      {config::kProxyServerName, "proxy.test"},
  });
  auto ctx = config::WithVantoraConfig(base::Context::Background(), cfg);
  backend::DataSourceInstanceSettings directSettings;
  directSettings.UID = "direct";
  directSettings.Name = "direct";
  backend::DataSourceInstanceSettings proxiedSettings;
  proxiedSettings.UID = "proxied";
  proxiedSettings.Name = "proxied";
  proxiedSettings.JSONData = R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":"bench"})";
  proxiedSettings.DecryptedSecureJSONData = {{"secureSocksProxyPassword", "bench-pass"}};
  auto direct = pluginclient::NewDataSourceInstanceFromSpec(ctx, embedded::PluginSpecJSON(), directSettings);
  auto proxied = pluginclient::NewDataSourceInstanceFromSpec(ctx, embedded::PluginSpecJSON(), proxiedSettings);
  if (!direct.ok() || !proxied.ok()) {
    std::printf("query_load: instance: %s\n",
                 (!direct.ok() ? direct.error() : proxied.error()).Message().c_str());
    return 1;
  }
  auto queryFn = [&](instancemgmt::InstancePtr& inst) {
    auto& instance = dynamic_cast<pluginclient::Instance&>(*inst);
    return [&instance, &ctx] { return benchsupport::QueryHttpbinGet(instance, ctx); };
  };
  auto directQuery = queryFn(*direct);
  auto proxiedQuery = queryFn(*proxied);
  size_t before = proxy.ConnectionsTo(port);
  if (!directQuery() || !proxiedQuery()) {
    std::printf("query_load: the first query failed\n");
    return 1;
  }
  if (proxy.ConnectionsTo(port) <= before) {
    std::printf("query_load: the proxied query did not pass the proxy\n");
    return 1;
  }
  std::vector<pid_t> peers = proxy.Pids();
  drive(conc, 1, {}, directQuery);  // warm-up: connections pooled on both sides
  drive(conc, 1, peers, proxiedQuery);

  // PLUMA_LOAD_ONLY=direct|proxied runs just that side for all rounds (for
  // profiling one side).
  if (const char* only = std::getenv("PLUMA_LOAD_ONLY")) {
    bool viaProxy = std::string(only) == "proxied";
    benchsupport::LoadStats s = viaProxy ? drive(conc, rounds, peers, proxiedQuery) : drive(conc, rounds, {}, directQuery);
    std::printf("%s, %d concurrent: %.0f req/s  p50 %.1f us  p99 %.1f us  CPU %.1f us/call  peers %.1f us/call  errors %zu\n",
                only, conc, s.rate, s.p50us, s.p99us, s.cpuUsPerCall, s.extraCpuUsPerCall, s.errors);
    return 0;
  }
  // The machine may be shared: both sides run in interleaved one-second
  // slices (the order alternates), and medians are compared.
  std::vector<double> dRate, pRate, dP50, pP50, dP99, pP99, dCpu, pCpu, peerCpu, ratios;
  size_t dErr = 0, pErr = 0;
  for (int round = 0; round < rounds; ++round) {
    benchsupport::LoadStats d, p;
    if (round % 2 == 0) {
      d = drive(conc, 1, {}, directQuery);
      p = drive(conc, 1, peers, proxiedQuery);
    } else {
      p = drive(conc, 1, peers, proxiedQuery);
      d = drive(conc, 1, {}, directQuery);
    }
    dRate.push_back(d.rate);
    pRate.push_back(p.rate);
    dP50.push_back(d.p50us);
    pP50.push_back(p.p50us);
    dP99.push_back(d.p99us);
    pP99.push_back(p.p99us);
    dCpu.push_back(d.cpuUsPerCall);
    pCpu.push_back(p.cpuUsPerCall);
    peerCpu.push_back(p.extraCpuUsPerCall);
    ratios.push_back(d.rate > 0 ? p.rate / d.rate : 0);
    dErr += d.errors;
    pErr += p.errors;
  }
  size_t proxiedConns = proxy.ConnectionsTo(port) - before;
  nginx.Stop();
  proxy.Stop();

  double ratio = benchsupport::Median(dRate) > 0 ? benchsupport::Median(pRate) / benchsupport::Median(dRate) : 0;
  std::printf("medians of %d interleaved one-second rounds, %d concurrent QueryData calls\n", rounds, conc);
  std::printf("direct:        %8.0f req/s  p50 %7.1f us  p99 %7.1f us  CPU %6.1f us/call  errors %zu\n",
              benchsupport::Median(dRate), benchsupport::Median(dP50), benchsupport::Median(dP99), benchsupport::Median(dCpu), dErr);
  std::printf("secure proxy:  %8.0f req/s  p50 %7.1f us  p99 %7.1f us  CPU %6.1f us/call  errors %zu\n",
              benchsupport::Median(pRate), benchsupport::Median(pP50), benchsupport::Median(pP99), benchsupport::Median(pCpu), pErr);
  std::printf("proxy peers (stunnel + %s): CPU %.1f us/call; %zu connections through the proxy\n",
              proxy.SocksServer().c_str(), benchsupport::Median(peerCpu), proxiedConns);
  std::printf("proxied/direct: %.2fx (median of per-round ratios %.2fx)\n", ratio, benchsupport::Median(ratios));
  bool ok = ratio >= kBudget && dErr == 0 && pErr == 0 && proxiedConns > 0;
  std::printf("%s\n", ok ? "budget met (>= 0.7x direct)" : "BUDGET NOT MET (>= 0.7x direct)");
  return ok ? 0 : 1;
}
