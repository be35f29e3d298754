// The real executable against services that misbehave on purpose: bodies
// that never end, are too large, or unpack to far more than they weigh on
// the wire. Each query fails at the response bound with a clear downstream
// error, the plugin's memory stays near the bound, and another data source
// served by the same process keeps answering. And a spec file whose root
// selector never ends: the evaluation stops with the call's deadline.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <future>
#include <sstream>
#include <thread>
#include <tuple>

#include "e2e/plugin_host.h"
#include "pluginv2/backend.grpc.pb.h"
#include "support/missing_peer.h"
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
  if (!peer) PLUMA_SKIP_WITHOUT_PEER() << why;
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

// Response headers too large, in one 1 GiB line or in 100,000 short ones:
// both fail with the same text naming the limit, as a downstream fault
// (they used to read "Out of memory" and "read tcp ...: EOF").
TEST(HostilePeerE2E, OversizedResponseHeadersSayWhatIsWrong) {
  std::string why;
  auto peer = support::TestServer::Start({}, &why);
  if (!peer) PLUMA_SKIP_WITHOUT_PEER() << why;
  e2e::PluginProcess p(kPluma, {},
                       {{"PLUMA_SERVER_URL_HTTPBIN", peer->URL() + "/longheader"},
                        {"PLUMA_SERVER_URL_POSTMAN_ECHO", peer->URL() + "/manyheaders"}});
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  ASSERT_TRUE(hs) << p.Stderr();
  auto data = pluginv2::Data::NewStub(p.Connect(*hs));
  for (const auto& [service, queryType, path] : {std::tuple<std::string, std::string, std::string>{"httpbin", "get", "/longheader/get"},
                                                 {"postman_echo", "postman_get", "/manyheaders/get"}}) {
    SCOPED_TRACE(service);
    auto req = query("ds-headers", service, 0);
    req.mutable_queries(0)->set_json(R"({"serviceId":")" + service + R"(","queryType":")" + queryType + R"("})");
    auto r = run(*data, req);
    EXPECT_EQ(r.error(), "error executing query " + queryType + ". error: Get \"" + peer->URL() + path +
                             "\": response headers larger than 102400 bytes");
    EXPECT_EQ(r.errorsource(), "downstream");
  }
}

// CPU seconds the process has used so far (user and system), or -1.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {  // fields 14 and 15 of stat
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(HostilePeerE2E, LoopingSelectorStopsAtTheCallDeadline) {
  std::string why;
  auto peer = support::TestServer::Start({}, &why);
  if (!peer) PLUMA_SKIP_WITHOUT_PEER() << why;
  std::string spec = R"spec({
  "name": "Loops", "services": ["svc"],
  "$defs": {
    "services": {"svc": {"name": "Svc", "type": "rest", "servers": ["s"], "queries": ["loop", "fine"],
                         "healthChecks": []}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {
      "loop": {"path": "/echo", "parsingOptions": {"rootSelector": "($f := function($x){ $f($x + 1) }; $f(0))"}},
      "fine": {"path": "/echo", "parsingOptions": {"rootSelector": "$.headers"}}
    }
  }
})spec";
  spec.replace(spec.find("BASE"), 4, peer->URL());
  const std::string file = "/tmp/pluma-loop-spec-" + std::to_string(getpid()) + ".json";
  std::ofstream(file) << spec;
  e2e::PluginProcess p(kPluma, {}, {{"PLUMA_SPEC_FILE", file}});
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  std::remove(file.c_str());
  ASSERT_TRUE(hs) << p.Stderr();
  auto data = pluginv2::Data::NewStub(p.Connect(*hs));
  auto request = [](const std::string& queryType) {
    auto req = query("ds-loops", "svc", 0);
    req.mutable_queries(0)->set_json(R"({"serviceId":"svc","queryType":")" + queryType + R"("})");
    return req;
  };
  ASSERT_EQ(run(*data, request("fine")).error(), "");

  constexpr auto kDeadline = std::chrono::seconds(2);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kDeadline);
  pluginv2::QueryDataResponse resp;
  auto st = data->QueryData(&ctx, request("loop"), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  // The evaluation stops within 100 ms of the deadline; a loop still
  // running would burn a whole CPU second in the window measured here,
  // which starts later than that to leave room for a loaded machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double before = cpuSeconds(p.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = cpuSeconds(p.pid()) - before;
  EXPECT_LT(used, 0.3) << "CPU seconds used in the second after the deadline";
  std::cerr << "CPU used in the second after the deadline: " << used << " s\n";
  EXPECT_EQ(run(*data, request("fine")).error(), "");  // still serving
}

// A spec whose one query frames the whole answer of BASE/zeros/get.
std::string wholeAnswerSpecFile(const std::string& base) {
  std::string spec = R"spec({
  "name": "Zeros", "services": ["svc"],
  "$defs": {
    "services": {"svc": {"name": "Svc", "type": "rest", "servers": ["s"], "queries": ["all"], "healthChecks": []}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {"all": {"path": "/zeros/get", "parsingOptions": {"rootSelector": ""}}}
  }
})spec";
  spec.replace(spec.find("BASE"), 4, base);
  const std::string file = "/tmp/pluma-zeros-spec-" + std::to_string(getpid()) + ".json";
  std::ofstream(file) << spec;
  return file;
}

// 100 MiB of [0,0,...], under 1 MiB on the wire and well inside the
// response cap, is 50 million values. Framed through the embedded spec
// ($.headers) and as a whole, the answer is either refused by its memory
// budget or framed, and the plugin's peak stays under 1.5 GiB either way;
// a lower budget or process bound refuses it with an error that names the
// setting, and the memory is given back.
TEST(HostilePeerE2E, AnswerThatUnpacksToManyValuesStaysInItsBudget) {
  std::string why;
  auto peer = support::TestServer::Start({}, &why);
  if (!peer) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string file = wholeAnswerSpecFile(peer->URL());
  const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  struct Case {
    const char* name;
    bool wholeAnswer;  // the spec file's query, else the embedded httpbin one
    std::map<std::string, std::string> env;
    std::string error;  // exact; empty: refused by the default budget or framed
  };
  const std::vector<Case> cases = {
      {"embedded spec, default budget", false, {}, ""},
      {"whole answer, default budget", true, {}, ""},
      {"budget of 64 MiB", true, {{"PLUMA_MAX_ANSWER_MEMORY", std::to_string(64 << 20)}},
       "error parsing query (all) response. error: answer needs more memory than the answer memory budget of " +
           std::to_string(64 << 20) + " bytes (set with PLUMA_MAX_ANSWER_MEMORY)"},
      {"process bound of 48 MiB", true, {{"PLUMA_MAX_MEMORY", std::to_string(48 << 20)}},
       "error parsing query (all) response. error: answers being framed need more memory than the bound of " +
           std::to_string(48 << 20) + " bytes (set with PLUMA_MAX_MEMORY)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    env["PLUMA_SERVER_URL_HTTPBIN"] = peer->URL() + "/zeros";
    env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=16";
    if (c.wholeAnswer) env["PLUMA_SPEC_FILE"] = file;
    e2e::PluginProcess p(kPluma, {}, env);
    auto hs = p.ReadHandshake(std::chrono::seconds(30));
    ASSERT_TRUE(hs) << p.Stderr();
    auto data = pluginv2::Data::NewStub(p.Connect(*hs, nullptr, 1 << 30));
    const long before = statusKiB(p.pid(), "VmRSS");
    auto req = c.wholeAnswer ? query("ds-zeros", "svc", 0) : query("ds-zeros", "httpbin", 0);
    if (c.wholeAnswer) req.mutable_queries(0)->set_json(R"({"serviceId":"svc","queryType":"all"})");
    auto r = run(*data, req);
    const long peak = statusKiB(p.pid(), "VmHWM");
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    } else if (!r.error().empty()) {
      EXPECT_NE(r.error().find("PLUMA_MAX_ANSWER_MEMORY"), std::string::npos) << r.error();
    }
    if (!r.error().empty()) {
      EXPECT_EQ(r.errorsource(), "downstream");
    }
    EXPECT_LT(peak, 1536L * 1024) << "peak RSS " << peak << " KiB";
    if (!c.error.empty()) {
      // A refused answer's memory goes back to the system within moments.
      std::this_thread::sleep_for(std::chrono::seconds(4));
      const long now = statusKiB(p.pid(), "VmRSS");
      EXPECT_LT(now - before, 64 * 1024) << "RSS " << before << " KiB before, " << now << " KiB after";
    }
    std::cerr << c.name << ": error \"" << r.error() << "\", peak RSS " << peak << " KiB\n";
  }
  std::remove(file.c_str());
}

// Runs req once to learn how long it takes, then again with a host deadline
// at half that: the call ends at the deadline, the plugin is idle soon after
// and logs the call as cancelled. Returns the half.
std::chrono::steady_clock::duration expectStopAtTheDeadline(e2e::PluginProcess& p, pluginv2::Data::Stub& data,
                                                            const pluginv2::QueryDataRequest& req,
                                                            const std::string& name) {
  SCOPED_TRACE(name);
  // How long the whole answer takes here, once the peer has made the body.
  EXPECT_EQ(run(data, req).error(), "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(data, req).error(), "");
  const auto whole = std::chrono::steady_clock::now() - start;
  const auto half = std::max<std::chrono::steady_clock::duration>(whole / 2, std::chrono::milliseconds(200));
  std::cerr << name << ", whole answer: " << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count()
            << " ms\n";

  grpc::ClientContext ctx;
  auto deadline = std::chrono::system_clock::now() + half;
  ctx.set_deadline(deadline);
  pluginv2::QueryDataResponse resp;
  auto st = data.QueryData(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  // Framing stops within moments of the deadline; freeing what it built
  // takes a little longer under the sanitizers, so the window measured
  // starts later, as the loop test's does.
  std::this_thread::sleep_until(deadline + std::chrono::milliseconds(500));
  const double before = cpuSeconds(p.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = cpuSeconds(p.pid()) - before;
  EXPECT_LT(used, 0.3) << "CPU seconds used in the second from 500 ms after the deadline";
  std::cerr << "CPU used from 500 ms after the deadline: " << used << " s\n";
  std::string log = p.Stderr();
  size_t line = log.rfind("Plugin Request Completed");
  if (line == std::string::npos) {
    ADD_FAILURE() << "no completion logged";
    return half;
  }
  std::string last = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(last.find("\"status\":\"cancelled\""), std::string::npos) << last;
  std::cerr << "deadline after " << std::chrono::duration_cast<std::chrono::milliseconds>(half).count() << " ms; "
            << last << "\n";
  return half;
}

// Framing a large answer (document, selector, frames) stops when its call
// ends: past the host's deadline the plugin is idle again within moments and
// logs the call as cancelled; SIGTERM in the middle of framing ends the
// process within a second.
TEST(HostilePeerE2E, FramingStopsWhenTheCallEnds) {
  std::string why;
  auto peer = support::TestServer::Start({}, &why);
  if (!peer) PLUMA_SKIP_WITHOUT_PEER() << why;
  std::string spec = R"spec({
  "name": "Rows", "services": ["svc"],
  "$defs": {
    "services": {"svc": {"name": "Svc", "type": "rest", "servers": ["s"], "queries": ["rows", "zeros"], "healthChecks": []}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {"rows": {"path": "/rows/300000",
                         "parsingOptions": {"rootSelector": "headers.{\"id\": id, \"name\": name}"}},
                "zeros": {"path": "/zeros/8/get", "parsingOptions": {"rootSelector": ""}}}
  }
})spec";
  spec.replace(spec.find("BASE"), 4, peer->URL());
  const std::string file = "/tmp/pluma-rows-spec-" + std::to_string(getpid()) + ".json";
  std::ofstream(file) << spec;
  e2e::PluginProcess p(kPluma, {}, {{"PLUMA_SPEC_FILE", file}});
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  std::remove(file.c_str());
  ASSERT_TRUE(hs) << p.Stderr();
  auto data = pluginv2::Data::NewStub(p.Connect(*hs, nullptr, 1 << 30));
  auto request = [](const std::string& queryType) {
    auto req = query("ds-rows", "svc", 0);
    req.mutable_queries(0)->set_json(R"({"serviceId":"svc","queryType":")" + queryType + R"("})");
    return req;
  };
  // A list of four million numbers framed whole (document and frame
  // building), and a general selector over rows (document, selector, frames).
  expectStopAtTheDeadline(p, *data, request("zeros"), "zeros");
  const auto half = expectStopAtTheDeadline(p, *data, request("rows"), "rows");

  const auto req = request("rows");
  auto during = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pluginv2::QueryDataResponse resp;
    return data->QueryData(&ctx, req, &resp);
  });
  std::this_thread::sleep_for(half);
  const auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(5)), 0);
  const auto exited = std::chrono::steady_clock::now() - start;
  // Freeing the half-built answer is several times slower under the
  // sanitizers; the bound is a second in a plain build.
#ifdef PLUMA_SANITIZED
  constexpr auto kExitBound = std::chrono::seconds(2);
#else
  constexpr auto kExitBound = std::chrono::seconds(1);
#endif
  EXPECT_LT(exited, kExitBound);
  std::cerr << "exit after SIGTERM: " << std::chrono::duration_cast<std::chrono::milliseconds>(exited).count()
            << " ms\n";
  during.get();
}

}  // namespace
