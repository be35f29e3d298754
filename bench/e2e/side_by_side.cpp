// side_by_side: how long a panel with several queries waits when each
// query's upstream takes a while. The release plugin answers one QueryData
// of N queries, each a GET the local counting server answers after the
// given delay (distinct paths, so nothing is shared or cached), in rounds.
//
//   side_by_side <pluma executable> [--queries 5] [--delay-ms 300] [--rounds 5]
//
// Prints min/median/max of the call's wall time; exit status 0 when every
// query of every round was answered.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hosted_plugin.h"
#include "plugin_context.h"
#include "pluginv2/backend.grpc.pb.h"
#include "support/counting_server.h"
#include "support/peers.h"

namespace {

std::string spec(const std::string& base) {
  return R"({"name": "Side by side", "services": ["svc"], "$defs": {
    "services": {"svc": {"name": "Svc", "type": "rest", "servers": ["s"], "queries": ["slow"]}},
    "servers": {"s": {"name": "S", "url": ")" +
         base + R"(", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {"slow": {"name": "Slow", "method": "GET", "path": "/delay/{ms}/{id}",
                         "params": [{"key": "ms", "in": "path"}, {"key": "id", "in": "path"}],
                         "parsingOptions": {"rootSelector": "$.headers"}}}}})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: side_by_side <pluma executable> [--queries N] [--delay-ms N] [--rounds N]\n");
    return 2;
  }
  int queries = 5, delayMs = 300, rounds = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--queries")) queries = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--delay-ms")) delayMs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  std::string why;
  auto server = support::CountingServer::Start(&why);
  if (!server) {
    std::fprintf(stderr, "side_by_side: %s\n", why.c_str());
    return 2;
  }
  std::string dir = support::TempDir("pluma-side-by-side");
  std::string specFile = dir + "/spec.json";
  support::WriteFile(specFile, spec(server->URL()));
  e2ebench::HostedPlugin plugin(argv[1], {{"PLUMA_SPEC_FILE", specFile}});
  if (!plugin.Start(&why)) {
    std::fprintf(stderr, "side_by_side: %s\n", why.c_str());
    return 2;
  }
  auto stub = pluginv2::Data::NewStub(plugin.channel());
  std::vector<double> secs;
  bool allAnswered = true;
  for (int r = 0; r < rounds; ++r) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = e2ebench::OneDataSourceContext();
    req.set_format(pluginv2::ARROW);
    for (int i = 0; i < queries; ++i) {
      auto* q = req.add_queries();
      q->set_refid("Q" + std::to_string(i));
      q->set_json(R"({"queryType":"slow","params":{"ms":")" + std::to_string(delayMs) + R"(","id":"r)" +
                  std::to_string(r) + "q" + std::to_string(i) + R"("}})");
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pluginv2::QueryDataResponse resp;
    auto start = std::chrono::steady_clock::now();
    grpc::Status st = stub->QueryData(&ctx, req, &resp);
    secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!st.ok()) {
      std::fprintf(stderr, "round %d: call failed: %s\n", r, st.error_message().c_str());
      allAnswered = false;
      continue;
    }
    for (const auto& [ref, answer] : resp.responses())
      if (!answer.error().empty()) {
        std::fprintf(stderr, "round %d: %s failed: %s\n", r, ref.c_str(), answer.error().c_str());
        allAnswered = false;
      }
    if (resp.responses_size() != queries) allAnswered = false;
  }
  plugin.Shutdown();
  std::sort(secs.begin(), secs.end());
  std::printf("%d queries x %d ms upstream, %d rounds: min %.3f s  median %.3f s  max %.3f s%s\n", queries, delayMs,
              rounds, secs.front(), secs[secs.size() / 2], secs.back(), allAnswered ? "" : "  (some queries failed)");
  std::string rm = "rm -rf " + dir;
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "side_by_side: cannot remove %s\n", dir.c_str());
  return allAnswered ? 0 : 1;
}
