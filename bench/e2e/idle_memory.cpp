// idle_memory: the resident memory of an idle plugin, as the host starts it.
// Each run starts the plugin on the shared launcher and samples its VmRSS
// (/proc/PID/status) once it has settled after the handshake, after a first
// CheckHealth and after a first QueryData (the embedded spec's httpbin "get"
// query against a local nginx serving a 1 KiB answer). Prints the minimum,
// median and maximum of each over the runs.
//
// --breakdown prints, for the first run, the resident and anonymous KiB of
// each mapped file (and of the anonymous mappings) at each of those points.
//
//   idle_memory <pluma executable> [--runs 7] [--settle-ms 500] [--breakdown]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/static_nginx.h"
#include "hosted_plugin.h"
#include "plugin_context.h"
#include "pluginv2/backend.grpc.pb.h"

namespace {

std::unique_ptr<grpc::ClientContext> callContext() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return ctx;
}

// The outcome of a call in a few words, for the per-run line.
std::string healthOutcome(const grpc::Status& st, const pluginv2::CheckHealthResponse& resp) {
  if (!st.ok()) return "call failed: " + st.error_message();
  return pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status());
}

std::string queryOutcome(const grpc::Status& st, const pluginv2::QueryDataResponse& resp) {
  if (!st.ok()) return "call failed: " + st.error_message();
  auto it = resp.responses().find("A");
  if (it == resp.responses().end()) return "no answer A";
  return it->second.error().empty() ? "ok" : "query failed: " + it->second.error();
}

// Resident and anonymous KiB per mapped file of pid, largest first.
void printBreakdown(const char* when, pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::pair<long, long>> byName;  // name -> (Rss, Anonymous)
  std::string line, name;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, offset, dev, inode;
      fields >> perms >> offset >> dev >> inode;
      name.clear();
      std::getline(fields >> std::ws, name);
      if (name.empty()) name = "[anonymous]";
      continue;
    }
    long kib = 0;
    fields >> kib;
    if (first == "Rss:") byName[name].first += kib;
    if (first == "Anonymous:") byName[name].second += kib;
  }
  std::vector<std::pair<std::string, std::pair<long, long>>> rows(byName.begin(), byName.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::printf("  breakdown %s (resident KiB, of it anonymous KiB, mapping):\n", when);
  for (const auto& [mapping, kib] : rows)
    if (kib.first > 0) std::printf("  %7ld %7ld  %s\n", kib.first, kib.second, mapping.c_str());
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void printStats(const char* what, std::vector<long> v) {
  std::sort(v.begin(), v.end());
  std::printf("idle RSS %s: min %.1f MiB, median %.1f MiB, max %.1f MiB over %zu runs\n", what, mib(v.front()),
              mib(v[v.size() / 2]), mib(v.back()), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: idle_memory <pluma executable> [--runs N] [--settle-ms N]\n");
    return 2;
  }
  int runs = 7, settleMs = 500;
  bool breakdown = false;
  for (int i = 2; i < argc; i++) {
    if (!std::strcmp(argv[i], "--breakdown")) breakdown = true;
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--settle-ms") && i + 1 < argc) settleMs = std::max(0, std::atoi(argv[++i]));
  }
  char dirTemplate[] = "/tmp/pluma-idle-memory-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 2;
  benchsupport::StaticNginx nginx(dirTemplate, benchsupport::EchoAnswer1K());
  if (!nginx.Start()) {
    std::fprintf(stderr, "idle_memory: nginx did not start\n");
    return 2;
  }
  auto settle = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(settleMs)); };
  std::vector<long> idle, afterHealth, afterQuery;
  int status = 0;
  for (int r = 1; r <= runs && status == 0; r++) {
    e2ebench::HostedPlugin plugin(argv[1], {{"PLUMA_SERVER_URL_HTTPBIN", nginx.BaseURL()},
                                            {"PLUMA_SERVER_URL_POSTMAN_ECHO", nginx.BaseURL()}});
    std::string why;
    if (!plugin.Start(&why)) {
      std::fprintf(stderr, "idle_memory: %s\n", why.c_str());
      status = 2;
      break;
    }
    settle();
    idle.push_back(plugin.Sample().rssKiB);
    if (breakdown && r == 1) printBreakdown("after the handshake", plugin.pid());
    long threads = plugin.Sample().threads;

    pluginv2::CheckHealthRequest healthReq;
    *healthReq.mutable_plugincontext() = e2ebench::OneDataSourceContext();
    pluginv2::CheckHealthResponse healthResp;
    auto healthCtx = callContext();
    grpc::Status healthSt = pluginv2::Diagnostics::NewStub(plugin.channel())->CheckHealth(healthCtx.get(), healthReq, &healthResp);
    settle();
    afterHealth.push_back(plugin.Sample().rssKiB);
    if (breakdown && r == 1) printBreakdown("after a first CheckHealth", plugin.pid());

    pluginv2::QueryDataRequest queryReq;
    *queryReq.mutable_plugincontext() = e2ebench::OneDataSourceContext();
    queryReq.set_format(pluginv2::ARROW);
    auto* q = queryReq.add_queries();
    q->set_refid("A");
    q->set_json(R"({"serviceId":"httpbin","queryType":"get"})");
    pluginv2::QueryDataResponse queryResp;
    auto queryCtx = callContext();
    grpc::Status querySt = pluginv2::Data::NewStub(plugin.channel())->QueryData(queryCtx.get(), queryReq, &queryResp);
    settle();
    afterQuery.push_back(plugin.Sample().rssKiB);
    if (breakdown && r == 1) printBreakdown("after a first QueryData", plugin.pid());

    std::printf("run %d: %ld threads idle; RSS idle %.1f MiB, after CheckHealth (%s) %.1f MiB, after QueryData (%s) %.1f MiB\n",
                r, threads, mib(idle.back()), healthOutcome(healthSt, healthResp).c_str(), mib(afterHealth.back()),
                queryOutcome(querySt, queryResp).c_str(), mib(afterQuery.back()));
    std::fflush(stdout);
    if (!querySt.ok()) status = 1;
    if (plugin.Shutdown() != 0) {
      std::fprintf(stderr, "idle_memory: the plugin did not stop cleanly\n");
      status = 1;
    }
  }
  nginx.Stop();
  std::string rm = std::string("rm -rf ") + dirTemplate;
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "idle_memory: cannot remove %s\n", dirTemplate);
  if (idle.empty()) return status;
  printStats("after the handshake", idle);
  printStats("after a first CheckHealth", afterHealth);
  printStats("after a first QueryData", afterQuery);
  return status;
}
