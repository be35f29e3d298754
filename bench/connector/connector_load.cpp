// Load driver: QueryData of the embedded spec against a local nginx that
// serves a fixed 1 KB /get answer, with 64 concurrent host calls, next to
// wrk -c64 (its default threads) on the same URL in the same run. Also measures
// the latency the plugin adds on top of the bare HTTP exchange.
//
//   connector_load [rounds=5] [concurrency=64]
// Each round runs wrk, QueryData and the bare client for one second each;
// rates and percentiles are the medians over the rounds.
// PLUMA_LOAD_ONLY=query|bare runs just that driver for all rounds (for
// profiling one side). PLUMA_LOAD_URL_USERINFO=user:password puts
// credentials in the data source's server URL (nginx ignores them): the
// data source then has secrets, which every answer's frames are searched
// for.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/httpclient/httpclient.h"
#include "config/vantora_cfg.h"
#include "pkg/embedded/embedded_spec.h"
#include "sdk/pluginspec/pluginclient/instance.h"
#include "common/embedded_query.h"
#include "common/load_driver.h"
#include "common/static_nginx.h"

namespace {

using benchsupport::Drive;
using benchsupport::LoadStats;
using benchsupport::Median;

// Runs wrk with only the standard descriptors: inherited sockets of this
// process would take the low descriptor numbers wrk's event loop is sized
// for, and its connections would fail.
double wrkRate(const std::string& url, int seconds, int conns) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    syscall(SYS_close_range, 3, ~0U, 0);
    std::string c = "-c" + std::to_string(conns), d = "-d" + std::to_string(seconds) + "s";
    execlp("wrk", "wrk", c.c_str(), d.c_str(), url.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  double rate = 0;
  auto at = all.find("Requests/sec:");
  if (at != std::string::npos) rate = std::atof(all.c_str() + at + 13);
  if (rate == 0) std::fprintf(stderr, "wrk output:\n%s\n", all.c_str());
  return rate;
}

// Medians over rounds of one driver's figures.
struct Series {
  std::vector<double> rate, p50, p99, cpu;
  size_t errors = 0;
  void add(const LoadStats& s) {
    rate.push_back(s.rate);
    p50.push_back(s.p50us);
    p99.push_back(s.p99us);
    cpu.push_back(s.cpuUsPerCall);
    errors += s.errors;
  }
  LoadStats medians() const {
    LoadStats s;
    s.rate = Median(rate);
    s.p50us = Median(p50);
    s.p99us = Median(p99);
    s.cpuUsPerCall = Median(cpu);
    s.errors = errors;
    return s;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  int conc = argc > 2 ? std::atoi(argv[2]) : 64;
  auto nginx = benchsupport::StartEchoNginx();
  if (!nginx) return 1;
  std::string base = nginx->BaseURL();

  std::string serverURL = base;
  if (const char* userinfo = std::getenv("PLUMA_LOAD_URL_USERINFO"); userinfo && *userinfo)
    serverURL.insert(serverURL.find("://") + 3, std::string(userinfo) + "@");
  setenv("PLUMA_SERVER_URL_HTTPBIN", serverURL.c_str(), 1);
  setenv("PLUMA_SERVER_URL_POSTMAN_ECHO", serverURL.c_str(), 1);
  auto ctx = config::WithVantoraConfig(base::Context::Background(), std::make_shared<const config::VantoraCfg>());
  auto inst = pluginclient::NewDataSourceInstanceFromSpec(ctx, embedded::PluginSpecJSON(), backend::DataSourceInstanceSettings{});
  if (!inst.ok()) {
    std::fprintf(stderr, "instance: %s\n", inst.error().Message().c_str());
    return 1;
  }
  auto& instance = dynamic_cast<pluginclient::Instance&>(**inst);
  auto query = [&] { return benchsupport::QueryHttpbinGet(instance, ctx); };
  httpclient::Client raw{httpclient::ClientOptions{}};
  httpclient::Request rawReq;
  rawReq.URL = base + "/get";
  auto bare = [&] {
    auto r = raw.Do(ctx, rawReq);
    return r.ok() && r->StatusCode == 200;
  };

  if (!query()) {
    std::fprintf(stderr, "the first query failed\n");
    return 1;
  }
  if (const char* only = std::getenv("PLUMA_LOAD_ONLY")) {
    LoadStats s = std::string(only) == "bare" ? Drive(conc, rounds, bare) : Drive(conc, rounds, query);
    std::printf("%s, %d concurrent: %zu calls, %.0f req/s  p50 %.1f us  p99 %.1f us  CPU %.1f us per call  errors %zu\n",
                only, conc, s.calls, s.rate, s.p50us, s.p99us, s.cpuUsPerCall, s.errors);
    return 0;
  }
  Drive(conc, 1, query);  // warm-up
  // The machine may be shared: wrk, the plugin and the bare client run in
  // interleaved one-second slices, and the medians of the slices are
  // compared, so that load from elsewhere hits all three alike.
  std::vector<double> wrkRates;
  Series pluginSeries, httpSeries;
  for (int round = 0; round < rounds; ++round) {
    double w = wrkRate(base + "/get", 1, conc);
    if (w == 0) w = wrkRate(base + "/get", 1, conc);  // one retry; the failure went to stderr
    if (w > 0) wrkRates.push_back(w);
    pluginSeries.add(Drive(conc, 1, query));
    httpSeries.add(Drive(conc, 1, bare));
  }
  double wrk = Median(wrkRates);
  LoadStats plugin = pluginSeries.medians(), http = httpSeries.medians();
  LoadStats plugin1 = Drive(1, rounds, query);
  LoadStats http1 = Drive(1, rounds, bare);
  nginx->Stop();

  std::printf("medians of %d interleaved one-second rounds\n", rounds);
  std::printf("wrk -c%d:                      %10.0f req/s\n", conc, wrk);
  std::printf("QueryData, %d concurrent:      %10.0f req/s  p50 %7.1f us  p99 %7.1f us  errors %zu  (%.2fx wrk)\n",
              conc, plugin.rate, plugin.p50us, plugin.p99us, plugin.errors, wrk > 0 ? plugin.rate / wrk : 0);
  std::printf("bare HTTP client, %d conc.:    %10.0f req/s  p50 %7.1f us  p99 %7.1f us  errors %zu\n", conc,
              http.rate, http.p50us, http.p99us, http.errors);
  std::printf("QueryData, 1 at a time:        %10.0f req/s  p50 %7.1f us  p99 %7.1f us\n", plugin1.rate,
              plugin1.p50us, plugin1.p99us);
  std::printf("bare HTTP client, 1 at a time: %10.0f req/s  p50 %7.1f us  p99 %7.1f us\n", http1.rate, http1.p50us,
              http1.p99us);
  std::printf("CPU per call at concurrency %d: QueryData %.1f us, bare HTTP client %.1f us\n", conc,
              plugin.cpuUsPerCall, http.cpuUsPerCall);
  std::printf("plugin-added p99: %.1f us at concurrency 1, %.1f us at concurrency %d\n", plugin1.p99us - http1.p99us,
              plugin.p99us - http.p99us, conc);
  bool ok = wrk > 0 && plugin.rate >= 0.8 * wrk && plugin1.p99us - http1.p99us <= 1000 && plugin.errors == 0;
  std::printf("%s\n", ok ? "goals met (>= 0.8x wrk, plugin-added p99 <= 1 ms)" : "GOALS NOT MET");
  return ok ? 0 : 1;
}
