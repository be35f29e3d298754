// Load driver: what a cache hit costs when it comes from Redis instead of
// the process's own cache. Upstream::Do of one cached GET (a 1 KB answer
// unless told otherwise), answered by the local cache, or by a local
// redis-server over TCP or a Unix socket with no cache in front, in
// interleaved one-second rounds.
//
//   shared_cache_load [rounds=5] [threads=8] [bodyBytes=1024]
// Prints the median calls/s and p50/p99 latency of each side and what Redis
// adds to the p99.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/load_driver.h"
#include "sdk/pluginspec/pluginclient/upstream/upstream.h"
#include "support/redis_server.h"

namespace {

using namespace pluginclient::upstream;
using benchsupport::Drive;
using benchsupport::LoadStats;
using benchsupport::Median;

struct Side {
  const char* name;
  std::unique_ptr<Upstream> upstream;
  std::vector<double> rate, p50, p99;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  const size_t bodyBytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1024;
  std::string why;
  auto tcp = support::RedisServer::Start(support::RedisServer::Listen::Tcp, &why);
  auto unix = tcp ? support::RedisServer::Start(support::RedisServer::Listen::Unix, &why) : std::nullopt;
  if (!tcp || !unix) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  Policy policy;
  policy.cacheTTL = std::chrono::minutes(10);
  ResponseCache noFront(0);
  auto sharedVia = [&](const std::string& url) {
    SharedStateConfig c;
    c.address = *ParseRedisURL(url);
    return SharedScope{*SharedState::New(c), "bench", &noFront};
  };
  Side sides[] = {{"local cache", std::make_unique<Upstream>("svc", policy), {}, {}, {}},
                  {"redis, tcp", std::make_unique<Upstream>("svc", policy, sharedVia(tcp->URL())), {}, {}, {}},
                  {"redis, unix", std::make_unique<Upstream>("svc", policy, sharedVia(unix->URL())), {}, {}, {}}};

  httpclient::Request req;
  req.Method = "GET";
  req.URL = "http://127.0.0.1:1/get?bench=1";
  req.Headers.Add("Accept", "application/json");
  httpclient::Response answer;
  answer.StatusCode = 200;
  answer.Status = "200 OK";
  answer.Proto = "HTTP/1.1";
  answer.URL = req.URL;
  answer.Headers.Add("Content-Type", "application/json");
  answer.Body = "{\"v\":\"" + std::string(bodyBytes > 8 ? bodyBytes - 8 : 0, 'x') + "\"}";
  std::atomic<int> sent{0};
  const Upstream::Send send = [&](const base::Context&) -> Outcome {
    ++sent;
    return answer;
  };
  const auto ctx = base::Context::Background();
  for (auto& s : sides) {
    auto& up = *s.upstream;
    auto first = up.Do(ctx, req, 1 << 30, CacheUse::Allowed, send);
    if (!first.outcome.ok() || up.Do(ctx, req, 1 << 30, CacheUse::Allowed, send).cacheAge == std::nullopt) {
      std::fprintf(stderr, "%s: the cache does not answer\n", s.name);
      return 1;
    }
  }
  const int primed = sent.load();
  size_t errors = 0;
  for (int round = 0; round < rounds + 1; ++round) {
    for (size_t k = 0; k < std::size(sides); ++k) {
      Side& s = sides[(k + round) % std::size(sides)];
      LoadStats st = Drive(threads, 1, [&] {
        auto a = s.upstream->Do(ctx, req, 1 << 30, CacheUse::Allowed, send);
        return a.outcome.ok() && a.cacheAge.has_value() && a.outcome->Body.size() == answer.Body.size();
      });
      if (round == 0) continue;  // warm-up
      s.rate.push_back(st.rate);
      s.p50.push_back(st.p50us);
      s.p99.push_back(st.p99us);
      errors += st.errors;
    }
  }
  std::printf("medians of %d interleaved one-second rounds, %d threads, %zu-byte answer, cache hits only\n", rounds,
              threads, answer.Body.size());
  for (auto& s : sides)
    std::printf("%-12s %10.0f calls/s  p50 %8.1f us  p99 %8.1f us\n", s.name, Median(s.rate), Median(s.p50),
                Median(s.p99));
  for (size_t k = 1; k < std::size(sides); ++k)
    std::printf("%s adds %.1f us at p99, %.1f us at p50\n", sides[k].name, Median(sides[k].p99) - Median(sides[0].p99),
                Median(sides[k].p50) - Median(sides[0].p50));
  std::printf("requests sent past the cache %d, errors %zu\n", sent.load() - primed, errors);
  return errors == 0 && sent.load() == primed ? 0 : 1;
}
