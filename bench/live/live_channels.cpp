// live_channels: many live channels on one plugin, as dashboards full of
// live panels make them. Starts a local Prometheus that scrapes itself, the
// release plugin with examples/specs/prometheus.json, asks N distinct live
// range queries (up + i, one channel each, 1 s interval, append mode) and
// runs one RunStream per channel. After a warm-up it measures, over a
// window: the plugin's CPU seconds per poll (from /proc and the plugin's
// pluma_live_polls_total), the polls per second, the packets the streams
// received and the resident memory per channel (RSS with the streams
// running minus RSS after the first answers, over N); and, to compare, the
// plugin CPU of each first answer.
//
//   live_channels <pluma executable> <spec file> [--channels 1000] [--warmup 5] [--seconds 30]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/hosted_plugin.h"
#include "e2e/plugin_context.h"
#include "pluginv2/backend.grpc.pb.h"
#include "support/prometheus.h"

namespace {

using namespace std::chrono_literals;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The channel the answer's first frame names.
std::string channelOf(const pluginv2::QueryDataResponse& resp) {
  auto it = resp.responses().find("A");
  if (it == resp.responses().end() || it->second.frames().empty()) return "";
  const std::string& frame = it->second.frames(0);
  auto at = frame.find("\"channel\":\"");
  if (at == std::string::npos) return "";
  at += 11;
  return frame.substr(at, frame.find('"', at) - at);
}

double metric(const std::shared_ptr<grpc::Channel>& ch, const std::string& series) {
  pluginv2::CollectMetricsRequest req;
  pluginv2::CollectMetricsResponse resp;
  grpc::ClientContext ctx;
  if (!pluginv2::Diagnostics::NewStub(ch)->CollectMetrics(&ctx, req, &resp).ok()) return -1;
  const std::string& text = resp.metrics().prometheus();
  double sum = 0;
  for (size_t at = 0; (at = text.find("\n" + series, at)) != std::string::npos; ++at) {
    size_t space = text.find(' ', at + 1);
    sum += std::strtod(text.c_str() + space + 1, nullptr);
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: live_channels <pluma> <spec file> [--channels N] [--warmup S] [--seconds S]\n");
    return 2;
  }
  int channels = 1000, warmup = 5, seconds = 30;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--channels")) channels = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--warmup")) warmup = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
  }
  std::string why;
  auto prom = support::PrometheusServer::Start(&why);
  if (!prom || !prom->WaitForScrapes(3)) {
    std::fprintf(stderr, "live_channels: %s\n", why.empty() ? "prometheus has no data" : why.c_str());
    return 1;
  }
  std::map<std::string, std::string> env = {
      {"PLUMA_SPEC_FILE", argv[2]}, {"PLUMA_SERVER_URL_PROMETHEUS", prom->URL()}, {"PLUMA_LOG_LEVEL", "info"}};
  // Allocator tuning to compare with (MALLOC_ARENA_MAX=2 ...), passed on.
  if (const char* arenas = std::getenv("MALLOC_ARENA_MAX")) env["MALLOC_ARENA_MAX"] = arenas;
  e2ebench::HostedPlugin plugin(argv[1], env);
  if (!plugin.Start(&why)) {
    std::fprintf(stderr, "live_channels: %s\n", why.c_str());
    return 1;
  }
  auto ch = plugin.channel();
  const auto pc = e2ebench::OneDataSourceContext();

  std::vector<std::string> paths;
  const double queryCpu0 = plugin.Sample().cpuSeconds;
  for (int i = 0; i < channels; ++i) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pc;
    req.set_format(pluginv2::JSON);
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"({"queryType":"range","params":{"query":"up + )" + std::to_string(i) + R"(","step":1},"live":true})");
    q->mutable_timerange()->set_fromepochms(nowMs() - 60000);
    q->mutable_timerange()->set_toepochms(nowMs());
    pluginv2::QueryDataResponse resp;
    grpc::ClientContext ctx;
    auto st = pluginv2::Data::NewStub(ch)->QueryData(&ctx, req, &resp);
    std::string channel = st.ok() ? channelOf(resp) : "";
    if (channel.empty()) {
      std::fprintf(stderr, "live_channels: query %d has no channel (%s)\n", i, st.error_message().c_str());
      return 1;
    }
    paths.push_back(channel.substr(channel.find("live/")));
  }
  const double queryCpu = plugin.Sample().cpuSeconds - queryCpu0;
  std::this_thread::sleep_for(1s);
  const long rssBefore = plugin.Sample().rssKiB;

  std::atomic<long> packets{0}, notices{0};
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> readers;
  for (const auto& path : paths) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    grpc::ClientContext* ctx = contexts.back().get();
    readers.emplace_back([&, ctx, path] {
      pluginv2::RunStreamRequest req;
      *req.mutable_plugincontext() = pc;
      req.set_path(path);
      auto reader = pluginv2::Stream::NewStub(ch)->RunStream(ctx, req);
      pluginv2::StreamPacket packet;
      while (reader->Read(&packet)) {
        packets++;
        if (packet.data().find("\"notices\"") != std::string::npos) notices++;
      }
      reader->Finish();
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  const double streams = metric(ch, "pluma_live_streams");
  const auto s0 = plugin.Sample();
  const double polls0 = metric(ch, "pluma_live_polls_total");
  const long packets0 = packets.load(), notices0 = notices.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto s1 = plugin.Sample();
  const double polls1 = metric(ch, "pluma_live_polls_total");
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long packets1 = packets.load(), notices1 = notices.load();

  const double polls = polls1 - polls0;
  std::printf("channels %d, streams serving %.0f, window %.1f s (after %d s warm-up)\n", channels, streams, elapsed,
              warmup);
  std::printf("polls %.0f (%.1f/s, %.2f per channel per second), packets received %ld, error notices %ld\n", polls,
              polls / elapsed, polls / elapsed / channels, packets1 - packets0, notices1 - notices0);
  std::printf("plugin CPU %.2f s in the window: %.1f us per poll, %.1f%% of one core\n", s1.cpuSeconds - s0.cpuSeconds,
              (s1.cpuSeconds - s0.cpuSeconds) / polls * 1e6, (s1.cpuSeconds - s0.cpuSeconds) / elapsed * 100);
  std::printf("for comparison: the %d first answers (QueryData, one after the other) took %.1f us of plugin CPU each\n",
              channels, queryCpu / channels * 1e6);
  std::printf("RSS %ld KiB after the first answers, %ld KiB with the streams: %.1f KiB per channel; threads %ld\n",
              rssBefore, s1.rssKiB, double(s1.rssKiB - rssBefore) / channels, s1.threads);
  for (auto& c : contexts) c->TryCancel();
  for (auto& r : readers) r.join();
  plugin.Shutdown();
  return polls > 0 ? 0 : 1;
}
