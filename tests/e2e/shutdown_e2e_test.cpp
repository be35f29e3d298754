// Stopping the pluma executable: while it is busy (64 queries wait on an
// upstream that never answers, and the host's Shutdown or a SIGTERM must
// cancel them so their upstream requests are dropped) and right after a
// large answer. Either way the socket file goes and the process ends
// promptly. A host cancelling calls drops their upstream requests too.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "e2e/plugin_host.h"
#include "json/parse.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"
#include "support/peers.h"

namespace {

// Measures how the plugin lets go of work, using a local upstream whose counters show how many
// requests are held and how many were hung up. The busy tests start one thread per call, wait
// until the upstream holds every request, and then stop the plugin or cancel the calls. They check
// the result from three sides: what the callers got, what the plugin logged and what the upstream
// counted. The last test covers an idle plugin that has just sent a large answer.
const std::string kPluma = e2e::BuiltExecutable("src/pkg/pluma");
constexpr int kCalls = 64;

// Reads one counter from the server's JSON statistics. Text that does not parse, a missing key or
// a value that is not a number gives -1, which equals none of the awaited counts, so a polling
// caller keeps trying.
double stat(const support::TestServer& server, const char* key) {
  auto v = json::Parse(server.Stats());
  if (!v.ok() || !v->isObject()) return -1;
  for (const auto& [k, m] : v->asObject())
    if (k == key && m.isNumber()) return m.asNumber();
  return -1;
}

// The condition is tested before the first sleep, so one that already holds returns at once.
// Otherwise 600 rounds of 50 ms give up after about 30 seconds, plus the time the condition itself
// takes.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 600; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Requests differ only in their refId, such as Q0 or Q1, and name the same data source. The
// large-answer test finds its response under Q0.
pluginv2::QueryDataRequest query(int i) {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("vantora-pluma-datasource");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("ds-7");
  ds->set_jsondata("{}");
  ds->set_lastupdatedms(1700000000000);
  auto* q = req.add_queries();
  q->set_refid("Q" + std::to_string(i));
  q->set_json(R"({"serviceId":"httpbin"})");
  return req;
}

TEST(ShutdownE2E, StopCancelsCallsInFlightAndExitsPromptly) {
  std::string why;
  auto upstream = support::TestServer::Start({}, &why);
  ASSERT_TRUE(upstream) << why;
  // Both ways share one signature, so each lambda ignores the argument it does not need.
  struct Way {
    const char* name;
    std::function<void(e2e::PluginProcess&, const std::shared_ptr<grpc::Channel>&)> stop;
  };
  const Way ways[] = {
      {"SIGTERM", [](e2e::PluginProcess& p, const std::shared_ptr<grpc::Channel>&) { p.Signal(SIGTERM); }},
      {"controller Shutdown",
       [](e2e::PluginProcess&, const std::shared_ptr<grpc::Channel>& ch) {
         grpc::ClientContext ctx;
         ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
         plugin::Empty in, out;
         EXPECT_TRUE(plugin::GRPCController::NewStub(ch)->Shutdown(&ctx, in, &out).ok());
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // The upstream outlives both rounds and its counter carries over. If it began at 0, the second
    // round starts from 64 and must reach 128, so only the difference is compared.
    double hungUpBefore = stat(*upstream, "hung_up");
    // The calls are identical: coalescing is off so that each holds an
    // upstream request of its own.
    e2e::PluginProcess p(kPluma, {},
                         {{"PLUMA_SERVER_URL_HTTPBIN", upstream->URL() + "/hold"}, {"PLUMA_COALESCE", "0"}});
    auto hs = p.ReadHandshake(std::chrono::seconds(30));
    ASSERT_TRUE(hs) << p.Stderr();
    auto ch = p.Connect(*hs);
    // What each caller got: a failed call, or an answer whose query failed.
    std::vector<std::string> failures(kCalls);
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; i++) {
      // The index is captured by value because the loop goes on changing it; the rest is by
      // reference and stays alive until the join.
      calls.emplace_back([&, i] {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        pluginv2::QueryDataResponse resp;
        auto st = pluginv2::Data::NewStub(ch)->QueryData(&ctx, query(i), &resp);
        // A failed call gives its status message, an answer gives the error of its first response.
        // An answer without responses gives an empty string, which the check below rejects.
        failures[i] = !st.ok() ? st.error_message() : resp.responses().empty() ? "" : resp.responses().begin()->second.error();
      });
    }
    // Stopping earlier would catch some calls before they reached the upstream, and the counts of
    // 64 below could fall short.
    bool allHeld = waitFor([&] { return stat(*upstream, "held") == kCalls; });
    EXPECT_TRUE(allHeld) << "held: " << stat(*upstream, "held") << "\n" << p.Stderr();

    auto stopAt = std::chrono::steady_clock::now();
    way.stop(p, ch);
    int status = p.WaitExit(std::chrono::seconds(20));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
    // The failures may be read only after this join, which ends the threads' writes to them.
    for (auto& t : calls) t.join();
    EXPECT_EQ(status, 0) << p.Stderr();
    // Well under one second here; the margin is for slow machines.
    EXPECT_LT(seconds, 3.0);
    std::cout << way.name << ": exited " << seconds << " s after the stop\n";
    EXPECT_FALSE(std::filesystem::exists(hs->address));
    for (const auto& f : failures) EXPECT_NE(f, "");
    std::cout << "  first caller got: " << failures[0] << "\n";
    // Each call ended as cancelled inside the plugin (its transfer was
    // aborted), not by the end of the process.
    std::string err = p.Stderr();
    EXPECT_EQ(count(err, R"("@message":"Plugin Request Completed")"), static_cast<size_t>(kCalls)) << err.substr(0, 4000);
    EXPECT_EQ(count(err, R"("status":"cancelled")"), static_cast<size_t>(kCalls));
    // Polled because the upstream may notice a dropped connection only after the plugin has
    // exited.
    EXPECT_TRUE(waitFor([&] { return stat(*upstream, "hung_up") - hungUpBefore == kCalls; }));
    EXPECT_NE(err.find(R"("@message":"Plugin server exited")"), std::string::npos);
  }
}

TEST(ShutdownE2E, HostCancelDropsTheUpstreamRequests) {
  constexpr int kCancelled = 8;
  std::string why;
  auto upstream = support::TestServer::Start({}, &why);
  ASSERT_TRUE(upstream) << why;
  // Coalescing is off so that each call holds an upstream request of its own.
  e2e::PluginProcess p(kPluma, {}, {{"PLUMA_SERVER_URL_HTTPBIN", upstream->URL() + "/hold"}, {"PLUMA_COALESCE", "0"}});
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  ASSERT_TRUE(hs) << p.Stderr();
  auto ch = p.Connect(*hs);
  // All contexts are created before the first thread starts, since a growing vector could move its
  // elements while a thread reads them. They also outlive the calls, so this thread can cancel
  // them.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<grpc::Status> results(kCancelled);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCancelled; i++) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  }
  for (int i = 0; i < kCancelled; i++) {
    calls.emplace_back([&, i] {
      pluginv2::QueryDataResponse resp;
      results[i] = pluginv2::Data::NewStub(ch)->QueryData(contexts[i].get(), query(i), &resp);
    });
  }
  bool allHeld = waitFor([&] { return stat(*upstream, "held") == kCancelled; });
  EXPECT_TRUE(allHeld) << "held: " << stat(*upstream, "held") << "\n" << p.Stderr();
  for (auto& c : contexts) c->TryCancel();
  for (auto& t : calls) t.join();
  for (const auto& st : results) EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  // This upstream is new to the test, so the counter needs no earlier value subtracted.
  EXPECT_TRUE(waitFor([&] { return stat(*upstream, "hung_up") == kCancelled; })) << "hung up: " << stat(*upstream, "hung_up");
  // The plugin is still running here and may log the cancellations after the callers have
  // returned, so its output is polled.
  EXPECT_TRUE(waitFor([&] { return count(p.Stderr(), R"("status":"cancelled")") == kCancelled; })) << p.Stderr();
}

TEST(ShutdownE2E, ExitsPromptlyAfterALargeAnswer) {
  std::string why;
  auto upstream = support::TestServer::Start({}, &why);
  ASSERT_TRUE(upstream) << why;
  e2e::PluginProcess p(kPluma, {}, {{"PLUMA_SERVER_URL_HTTPBIN", upstream->URL() + "/rows/50000"}});
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  ASSERT_TRUE(hs) << p.Stderr();
  auto ch = p.Connect(*hs);
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pluginv2::QueryDataResponse resp;
    auto st = pluginv2::Data::NewStub(ch)->QueryData(&ctx, query(0), &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    const auto& r = resp.responses().at("Q0");
    ASSERT_EQ(r.error(), "");
    ASSERT_EQ(r.frames_size(), 1);
    // Confirms that the answer really was large, over a million bytes in one frame; a small one
    // would make the timing below prove little.
    EXPECT_GT(r.frames(0).size(), 1000000u);
  }
  // The clock starts once the answer has been received in full, so the time covers only the
  // Shutdown call and the exit.
  auto stopAt = std::chrono::steady_clock::now();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  plugin::Empty in, out;
  EXPECT_TRUE(plugin::GRPCController::NewStub(ch)->Shutdown(&ctx, in, &out).ok());
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(20)), 0) << p.Stderr();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
  std::cout << "after a 50000-row answer: exited " << seconds << " s after Shutdown\n";
  EXPECT_LT(seconds, 3.0);
  EXPECT_FALSE(std::filesystem::exists(hs->address));
}

}  // namespace
