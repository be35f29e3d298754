// answer_memory: does the plugin give memory back after a large answer?
// A local nginx serves {"headers": [rows...]} of about the given size at
// /get; the release plugin answers one httpbin "get" query over it, and the
// plugin's VmRSS (/proc/PID/status) is printed before the call, right after
// it and every 500 ms for 5 s. Repeated --rounds times in the same process.
//
//   answer_memory <pluma executable> [--mb 115] [--rounds 3]
//
// Exit status 0 when RSS came back within 50 MiB of its level before the
// call within 5 s in every round, 1 otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/static_nginx.h"
#include "framing/rows_doc.h"
#include "hosted_plugin.h"
#include "plugin_context.h"
#include "pluginv2/backend.grpc.pb.h"

namespace {

pluginv2::QueryDataRequest request() {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = e2ebench::OneDataSourceContext();
  req.set_format(pluginv2::ARROW);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"({"serviceId":"httpbin","queryType":"get"})");
  return req;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: answer_memory <pluma executable> [--mb N] [--rounds N]\n");
    return 2;
  }
  double mb = 115;
  int rounds = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mb")) mb = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  char dirTemplate[] = "/tmp/pluma-answer-memory-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 2;
  std::string body = "{\"headers\":" + benchdoc::RowsDocument(static_cast<size_t>(mb * 1e6 / 115)) + "}";
  benchsupport::StaticNginx nginx(dirTemplate, body);
  if (!nginx.Start()) {
    std::fprintf(stderr, "answer_memory: nginx did not start\n");
    return 2;
  }
  e2ebench::HostedPlugin plugin(argv[1], {{"PLUMA_SERVER_URL_HTTPBIN", nginx.BaseURL()}});
  std::string why;
  if (!plugin.Start(&why)) {
    std::fprintf(stderr, "answer_memory: %s\n", why.c_str());
    return 2;
  }
  std::printf("answer body %.1f MB\n", static_cast<double>(body.size()) / 1e6);
  body.clear();
  body.shrink_to_fit();
  auto stub = pluginv2::Data::NewStub(plugin.channel());
  bool allBack = true;
  for (int r = 1; r <= rounds; r++) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long before = plugin.Sample().rssKiB;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    pluginv2::QueryDataResponse resp;
    auto start = std::chrono::steady_clock::now();
    grpc::Status st = stub->QueryData(&ctx, request(), &resp);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string outcome = !st.ok() ? "call failed: " + st.error_message()
                          : resp.responses().at("A").error().empty()
                              ? std::to_string(resp.responses().at("A").frames(0).size()) + " frame bytes"
                              : "query failed: " + resp.responses().at("A").error();
    resp.Clear();
    long after = plugin.Sample().rssKiB;
    std::printf("round %d: %.2f s, %s; RSS before %.1f MiB, right after %.1f MiB;", r, secs, outcome.c_str(),
                mib(before), mib(after));
    double backAt = -1;
    for (int i = 1; i <= 10; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      long now = plugin.Sample().rssKiB;
      std::printf(" %.1fs:%.1f", i * 0.5, mib(now));
      if (backAt < 0 && mib(now - before) <= 50) backAt = i * 0.5;
    }
    if (backAt < 0) allBack = false;
    std::printf("\n  back within 50 MiB of before: %s\n",
                backAt < 0 ? "NO (not within 5 s)" : ("after " + std::to_string(backAt).substr(0, 3) + " s").c_str());
    std::fflush(stdout);
  }
  plugin.Shutdown();
  nginx.Stop();
  std::string rm = std::string("rm -rf ") + dirTemplate;
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "answer_memory: cannot remove %s\n", dirTemplate);
  return allBack ? 0 : 1;
}
