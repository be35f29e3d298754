// The real executable against services that misbehave on purpose: bodies
// that never end, are too large, or unpack to far more than they weigh on
// the wire. Each query fails at the response bound with a clear downstream
// error, the plugin's memory stays near the bound, and another data source
// served by the same process keeps answering.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "e2e/plugin_host.h"
#include "pluginv2/backend.grpc.pb.h"
#include "support/peers.h"

namespace {

const std::string kPluma = e2e::BuiltExecutable("src/pkg/pluma");
constexpr int64_t kCap = 4 << 20;        // PLUMA_MAX_RESPONSE_BYTES of the test
constexpr int64_t kHostLimit = 2 << 20;  // VT_RESPONSE_LIMIT of the host

// A value of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

pluginv2::QueryDataRequest query(const std::string& dsUID, const std::string& serviceId, int64_t hostLimit) {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("vantora-pluma-datasource");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_uid(dsUID);
  ds->set_name(dsUID);
  ds->set_jsondata("{}");
  ds->set_lastupdatedms(1700000000000);
  if (hostLimit > 0) (*pc->mutable_vantoraconfig())["VT_RESPONSE_LIMIT"] = std::to_string(hostLimit);
  req.set_format(pluginv2::DataFrameFormat::JSON);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"({"serviceId":")" + serviceId + R"("})");
  return req;
}

pluginv2::DataResponse run(pluginv2::Data::Stub& data, const pluginv2::QueryDataRequest& req) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  pluginv2::QueryDataResponse resp;
  auto st = data.QueryData(&ctx, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return resp.responses().count("A") ? resp.responses().at("A") : pluginv2::DataResponse();
}

TEST(HostilePeerE2E, ResponseBodiesStopAtTheBound) {
  std::string why;
  auto peer = support::TestServer::Start({}, &why);
  if (!peer) GTEST_SKIP() << why;
  const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  for (const char* kind : {"endless", "big", "bomb"}) {
    SCOPED_TRACE(kind);
    // httpbin is the hostile service, postman_echo a healthy one; a small
    // quarantine keeps freed buffers of the sanitizer build out of the peak.
    e2e::PluginProcess p(kPluma, {},
                         {{"PLUMA_SERVER_URL_HTTPBIN", peer->URL() + "/" + kind},
                          {"PLUMA_SERVER_URL_POSTMAN_ECHO", peer->URL() + "/ok"},
                          {"PLUMA_MAX_RESPONSE_BYTES", std::to_string(kCap)},
                          {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=16"}});
    auto hs = p.ReadHandshake(std::chrono::seconds(30));
    ASSERT_TRUE(hs) << p.Stderr();
    auto data = pluginv2::Data::NewStub(p.Connect(*hs));
    auto healthy = query("ds-healthy", "postman_echo", 0);
    ASSERT_EQ(run(*data, healthy).error(), "");
    const long before = statusKiB(p.pid(), "VmHWM");

    struct Case {
      int64_t hostLimit;
      std::string error;
    };
    const std::vector<Case> cases = {
        {0, "error parsing query (get) response. error: response body larger than the response size cap of " +
                std::to_string(kCap) + " bytes (set with PLUMA_MAX_RESPONSE_BYTES)"},
        {kHostLimit, "error parsing query (get) response. error: response body larger than the response limit of " +
                         std::to_string(kHostLimit) + " bytes"},
    };
    for (const auto& c : cases) {
      // The other data source answers while the hostile query runs.
      auto during = std::async(std::launch::async, [&] { return run(*data, healthy); });
      auto r = run(*data, query("ds-hostile", "httpbin", c.hostLimit));
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(r.errorsource(), "downstream");
      EXPECT_EQ(during.get().error(), "");
    }
    EXPECT_EQ(run(*data, healthy).error(), "");  // and after
    const long after = statusKiB(p.pid(), "VmHWM");
    ASSERT_GT(before, 0);
    // A few copies of the bound, not the body (2 GiB, endless, 16 GiB unpacked).
    EXPECT_LT(after - before, 96 * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
    std::cerr << kind << ": peak RSS " << before << " KiB -> " << after << " KiB\n";
  }
}

}  // namespace
