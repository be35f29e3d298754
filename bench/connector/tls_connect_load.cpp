// Cost of opening HTTPS connections: many concurrent first requests on one
// new HTTP client against a local nginx with TLS, so that every request
// takes a new pooled handle and a new connection. Two root set-ups:
//   system roots - the server's test CA is unknown, every handshake fails
//                  verification after the roots were loaded;
//   custom CA    - the test CA given as PEM text, every request succeeds.
// Prints wall time and this process's CPU time per new connection.
//
//   tls_connect_load [threads=32] [rounds=5]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "backend/httpclient/httpclient.h"
#include "common/load_driver.h"
#include "common/static_nginx.h"
#include "support/peers.h"

namespace {

struct Figures {
  double wallMs = 0, cpuMs = 0;
  int ok = 0;
};

Figures burst(const std::string& url, const httpclient::ClientOptions& opts, int threads) {
  httpclient::Client client(opts);
  std::atomic<int> ok{0};
  double cpu0 = benchsupport::SelfCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      httpclient::Request req;
      req.URL = url;
      auto r = client.Do(base::Context::Background(), req);
      if (r.ok() && r->StatusCode == 200) ++ok;
    });
  for (auto& t : pool) t.join();
  Figures f;
  f.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  f.cpuMs = (benchsupport::SelfCpuSeconds() - cpu0) * 1000;
  f.ok = ok;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 32;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string why;
  auto pki = support::TestPKI::Generate(&why);
  if (!pki) {
    std::fprintf(stderr, "test PKI: %s\n", why.c_str());
    return 1;
  }
  benchsupport::StaticNginx nginx(support::TempDir("pluma-nginx-tls"), benchsupport::EchoAnswer1K());
  nginx.UseTLS(pki->serverCertPath, pki->serverKeyPath);
  if (!nginx.Start()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  std::string url = nginx.BaseURL() + "/get";
  httpclient::ClientOptions system;
  httpclient::ClientOptions custom;
  httpclient::TLSOptions tls;
  tls.RootCAsPEM = pki->caCert;
  custom.TLS = tls;
  for (auto [name, opts] : {std::pair{"system roots", &system}, std::pair{"custom CA", &custom}}) {
    std::vector<double> wall, cpu;
    int ok = 0;
    for (int r = 0; r < rounds; ++r) {
      Figures f = burst(url, *opts, threads);
      wall.push_back(f.wallMs);
      cpu.push_back(f.cpuMs / threads);
      ok += f.ok;
    }
    std::printf("%-12s %d concurrent new connections: wall %.1f ms per burst, CPU %.2f ms per connection, %d/%d answered\n",
                name, threads, benchsupport::Median(wall), benchsupport::Median(cpu), ok, threads * rounds);
  }
  return 0;
}
