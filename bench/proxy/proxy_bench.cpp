// Throughput of 16 concurrent HTTP fetches in the same run: direct, through
// the SOCKS5 server alone, through the loopback bridge alone (it dials the
// target itself) and through the loopback bridge + TLS 1.3 (stunnel) + the
// SOCKS5 server (dante when installed, else microsocks: see peers.h).
// Connections are pooled by curl as in the HTTP client.
//
//   build/proxy-release/bench/proxy/proxy_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>

#include "proxy/peers.h"
#include "backend/log/logger.h"
#include "backend/proxy/bridge.h"
#include "backend/proxy/client.h"

namespace {

using namespace std::chrono_literals;

// Sets up the targets, the proxy and two bridges once in main, then runs the same fetch loop over
// four routes that differ only in the proxy URL given to curl. The benchmarks reach this setup
// through the global env, so it must be complete before they run and stay alive until they end.
// Comparing routes at one body size shows what each hop adds.
constexpr int kConcurrent = 16;

struct Env {
  proxytest::TempDir dir;
  proxytest::Certs certs;
  proxytest::SecureProxy proxy;
  std::unique_ptr<proxytest::HttpTarget> tiny, small, large;
  std::shared_ptr<proxy::Bridge> bridge;
  std::shared_ptr<proxy::Bridge> plainBridge;
  std::string bridgeURL, socksURL, plainBridgeURL;
};

// The bridge's own cost: it dials the target itself (plain TCP), no proxy.
class DirectDialer : public proxy::ContextDialer {
 public:
  // The first string argument is ignored: whatever network is asked for, this dials TCP to the
  // address itself.
  base::Result<std::unique_ptr<proxy::Conn>> DialContext(const base::Context& ctx, std::string_view,
                                                         std::string_view address) const override {
    auto c = proxy::DialTCP(address, std::chrono::seconds(30), proxy::IOControl(ctx, std::nullopt));
    if (!c.ok()) return c.error();
    return std::unique_ptr<proxy::Conn>(std::move(*c));
  }
};
Env* env = nullptr;

// Returning the full size tells curl the data was consumed; any other count would abort the
// transfer.
size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

// One multi handle with kConcurrent easy handles, reused across iterations
// so connections stay pooled.
void fetchRounds(benchmark::State& state, const std::string& proxyURL, int port, size_t bodySize) {
  CURLM* multi = curl_multi_init();
  // Room for 32 connections, twice the number of handles, so curl has no need to close idle ones
  // between rounds.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kConcurrent * 2));
  std::vector<CURL*> handles;
  std::string url = "http://localhost:" + std::to_string(port) + "/get";
  for (int i = 0; i < kConcurrent; ++i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, proxyURL.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    handles.push_back(h);
  }
  int failures = 0;
  for (auto _ : state) {
    for (CURL* h : handles) curl_multi_add_handle(multi, h);
    int running = 0;
    do {
      curl_multi_perform(multi, &running);
      // Sleeps until a socket is ready, at most one second, instead of spinning; skipped once
      // nothing is running, so a finished round does not wait.
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    } while (running);
    int left = 0;
    // Has to come before the handles are removed, since removing one also discards its pending
    // message.
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE && m->data.result != CURLE_OK) failures++;
    // A finished handle only starts again after being removed and added back. The connections
    // belong to the multi handle, so later rounds can reuse them without new handshakes.
    for (CURL* h : handles) curl_multi_remove_handle(multi, h);
  }
  for (CURL* h : handles) curl_easy_cleanup(h);
  curl_multi_cleanup(multi);
  // One failed transfer in any round marks the whole run as an error, so a rate that includes
  // failures is not taken for a result.
  if (failures) state.SkipWithError("fetches failed");
  state.SetItemsProcessed(state.iterations() * kConcurrent);
  // Counts body bytes only: 100 iterations at 1024 bytes are 1,600 fetches and 1,638,400 bytes.
  state.SetBytesProcessed(state.iterations() * kConcurrent * static_cast<int64_t>(bodySize));
}

// Each Arg needs a target of exactly that size. An Arg of 2048 would fetch from the 256 KB target
// while the byte rate still counted 2048.
int portFor(size_t body) { return body <= 512 ? env->tiny->Port() : body <= 1024 ? env->small->Port() : env->large->Port(); }

void BM_Direct(benchmark::State& s) { fetchRounds(s, "", portFor(s.range(0)), s.range(0)); }
void BM_SocksOnly(benchmark::State& s) { fetchRounds(s, env->socksURL, portFor(s.range(0)), s.range(0)); }
void BM_BridgeOnly(benchmark::State& s) { fetchRounds(s, env->plainBridgeURL, portFor(s.range(0)), s.range(0)); }
void BM_BridgeTLSProxy(benchmark::State& s) { fetchRounds(s, env->bridgeURL, portFor(s.range(0)), s.range(0)); }

// Wall time is used because much of the work happens outside this thread, which mostly waits in
// poll; its CPU time would make the rates look too high.
BENCHMARK(BM_Direct)->Arg(512)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_SocksOnly)->Arg(512)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_BridgeOnly)->Arg(512)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_BridgeTLSProxy)->Arg(512)->Arg(1024)->Arg(256 * 1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!proxytest::SecureProxy::MissingTool().empty()) {
    std::fprintf(stderr, "proxy_bench: needs %s\n", proxytest::SecureProxy::MissingTool().c_str());
    return 0;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  env = new Env();
  // The order matters: Start uses the certificates that Make fills in, and is not tried if Make
  // fails.
  if (!proxytest::Certs::Make(env->dir.path(), env->certs) || !env->proxy.Start(env->certs, "bench", "bench-pass")) {
    std::fprintf(stderr, "proxy_bench: could not start the proxy\n");
    return 1;
  }
  env->tiny = std::make_unique<proxytest::HttpTarget>(512);
  env->small = std::make_unique<proxytest::HttpTarget>(1024);
  env->large = std::make_unique<proxytest::HttpTarget>(256 * 1024);
  proxy::Options o;
  o.Enabled = true;
  o.DatasourceName = "bench";
  o.DatasourceType = "bench";
  // Must be the same user and password that the proxy was started with, as in the SOCKS URL below.
  o.Auth = proxy::AuthOptions{"bench", "bench-pass"};
  proxy::ClientCfg c;
  c.RootCAsVals = {proxytest::ReadFile(env->certs.ca)};
  c.ClientCertVal = proxytest::ReadFile(env->certs.client);
  c.ClientKeyVal = proxytest::ReadFile(env->certs.clientKey);
  c.ProxyAddress = env->proxy.TLSAddress();
  c.ServerName = "proxy.test";
  o.ClientCfg = c;
  proxy::Transport t;
  if (auto err = proxy::Client(o).ConfigureSecureSocksHTTPProxy(t)) {
    std::fprintf(stderr, "proxy_bench: %s\n", err.Message().c_str());
    return 1;
  }
  // Env shares ownership of the bridge behind SocksProxyURL, which has to keep running while the
  // benchmarks use that URL.
  env->bridge = t.Hold;
  env->bridgeURL = t.SocksProxyURL;
  env->plainBridge = *proxy::Bridge::Start(std::make_shared<DirectDialer>());
  env->plainBridgeURL = *env->plainBridge->URL();
  // With socks5h the SOCKS server resolves the host name, not curl, so localhost in the fetched
  // URL is looked up on the proxy's side.
  env->socksURL = "socks5h://bench:bench-pass@" + env->proxy.SocksAddress();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Env lets go of its bridges before the targets and the proxy they dial.
  env->bridge.reset();
  env->plainBridge.reset();
  env->tiny.reset();
  env->small.reset();
  env->large.reset();
  env->proxy.Stop();
  delete env;
  return 0;
}
