// The pluma executable's observability as the host and an operator see it:
// spans of real calls exported to an OTLP receiver, continuing the trace the
// host sent; the host's trace id in the log lines; the profiling endpoints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "e2e/plugin_host.h"
#include "support/missing_peer.h"
#include "support/peers.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"
#include "tracing/otlp_receiver.h"

namespace {

namespace otrace = opentelemetry::proto::trace::v1;

// Set before main runs and shared by the tests below, each of which starts its own process from
// this path.
const std::string kPluma = e2e::BuiltExecutable("src/pkg/pluma");
// Eight bytes as 16 hex digits. It is the parent id in the trace headers the tests send, so a span
// that directly continues the host's trace must report it as its parent_span_id.
constexpr const char* kHostSpanId = "00f067aa0ba902b7";

// OTLP messages hold trace and span ids as raw bytes, while the tests write them as text. Reading
// each byte as unsigned char keeps the shift result between 0 and 15: 0xb7 gives digits[11] and
// digits[7], "b7". With a signed char, bytes from 0x80 up would index before the table.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A call from the host inside the host's trace traceId (sampled).
std::unique_ptr<grpc::ClientContext> hostCall(const std::string& traceId) {
  // A gRPC client context serves a single call and can be neither copied nor moved, so each call
  // gets a new one on the heap, and the caller must keep it alive until the call has ended.
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  // The W3C layout is version, trace id, parent span id and flags, joined by dashes; the final 01
  // is the sampled flag.
  ctx->AddMetadata("traceparent", "00-" + traceId + "-" + kHostSpanId + "-01");
  return ctx;
}

// The org id, plugin id, data source name and uid set here come back as span attributes, so
// changing one means changing the expectations in the first test too.
pluginv2::PluginContext pluginContext() {
  pluginv2::PluginContext pc;
  pc.set_orgid(7);
  pc.set_pluginid("vantora-pluma-datasource");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("ds-uid");
  ds->set_name("echo");
  ds->set_lastupdatedms(1000);
  ds->set_jsondata(R"({"services":{"postman_echo":{"disabled":true}}})");
  return pc;
}

// Spans of one call share its trace id, so the name is needed to tell them apart. The first match
// is returned as a pointer into the caller's vector, which must outlive it unchanged; nullptr
// means no match.
const otrace::Span* find(const std::vector<otrace::Span>& spans, const std::string& traceId, const std::string& name) {
  for (const auto& s : spans)
    if (hex(s.trace_id()) == traceId && s.name() == name) return &s;
  return nullptr;
}

// Environment that keeps every upstream request on a closed local port.
std::map<std::string, std::string> closedUpstreams() {
  return {{"PLUMA_SERVER_URL_HTTPBIN", "http://127.0.0.1:1"}, {"PLUMA_SERVER_URL_POSTMAN_ECHO", "http://127.0.0.1:1"}};
}

// Asks the plugin to stop over gRPC, then waits for a clean exit. Nothing can be called on the
// channel afterwards, but the tests still read p's standard error and the receiver's spans. The
// checks are EXPECT, so a failure here does not end the test.
void shutdown(e2e::PluginProcess& p, const std::shared_ptr<grpc::Channel>& ch) {
  plugin::Empty in, out;
  grpc::ClientContext ctx;
  EXPECT_TRUE(plugin::GRPCController::NewStub(ch)->Shutdown(&ctx, in, &out).ok());
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(30)), 0) << p.Stderr();
}

}  // namespace

TEST(TracingE2E, SpansOfHostCallsReachTheCollector) {
  tracingtest::OtlpReceiver receiver;
  auto env = closedUpstreams();
  env["VT_INSTANCE_OTLP_ADDRESS"] = receiver.Address();
  // Must agree with the header hostCall sends: traceparent belongs to the w3c format.
  env["VT_INSTANCE_OTLP_PROPAGATION"] = "w3c";
  // A constant sampler with parameter 1 keeps every trace, so no expected span is lost to
  // sampling.
  env["VT_INSTANCE_OTLP_SAMPLER_TYPE"] = "const";
  env["VT_INSTANCE_OTLP_SAMPLER_PARAM"] = "1";
  e2e::PluginProcess p(kPluma, {}, env);
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  ASSERT_TRUE(hs) << p.Stderr();
  auto ch = p.Connect(*hs);

  // One host trace per call, so that each call's spans are told apart.
  struct Call {
    std::string traceId, method, endpoint;
    // This and requestStatus can differ: the first call returns 0 because the RPC succeeded, yet
    // its request span says "error" because the query inside it failed.
    int code;                    // gRPC status the host receives
    std::string requestStatus;  // of the request span
  };
  // Not const, because the CallResource row is adjusted below to the status that call really ends
  // with.
  std::vector<Call> calls = {
      {"11111111111111111111111111111111", "pluginv2.Data/QueryData", "queryData", 0, "error"},
      {"22222222222222222222222222222222", "pluginv2.Diagnostics/CheckHealth", "checkHealth", 0, "ok"},
      {"33333333333333333333333333333333", "pluginv2.Resource/CallResource", "callResource", 0, "ok"},
      {"44444444444444444444444444444444", "pluginv2.Data/QueryData", "queryData", 2, "error"},
  };
  {
    // A query against the closed port: a normal response whose entry failed.
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pluginContext();
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"({"serviceId":"httpbin","queryType":"get"})");
    pluginv2::QueryDataResponse resp;
    auto st = pluginv2::Data::NewStub(ch)->QueryData(hostCall(calls[0].traceId).get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_FALSE(resp.responses().at("A").error().empty());

    pluginv2::CheckHealthRequest hreq;
    *hreq.mutable_plugincontext() = pluginContext();
    pluginv2::CheckHealthResponse hresp;
    st = pluginv2::Diagnostics::NewStub(ch)->CheckHealth(hostCall(calls[1].traceId).get(), hreq, &hresp);
    ASSERT_TRUE(st.ok()) << st.error_message();

    pluginv2::CallResourceRequest rreq;
    *rreq.mutable_plugincontext() = pluginContext();
    rreq.set_method("GET");
    rreq.set_path("ping");
    rreq.set_url("ping");
    // The context needs a name here: the stream uses it until Finish, while the temporaries passed
    // to the other calls live only to the end of their statement.
    auto rctx = hostCall(calls[2].traceId);
    auto reader = pluginv2::Resource::NewStub(ch)->CallResource(rctx.get(), rreq);
    pluginv2::CallResourceResponse msg;
    // Reads until the stream ends, as Finish expects; msg keeps the last message received, whose
    // code is checked below.
    while (reader->Read(&msg)) {
    }
    // The editor routes may not be served by this build's instance yet: the
    // spans must carry whichever status the call ended with.
    st = reader->Finish();
    ASSERT_TRUE(st.ok() || st.error_code() == grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
    if (st.ok()) {
      EXPECT_EQ(msg.code(), 200);
    } else {
      // UNIMPLEMENTED is 12, so the loop below then expects "12" as the rpc.grpc.status_code
      // attribute and an error status on both the server span and the request.
      calls[2].code = st.error_code();
      calls[2].requestStatus = "error";
    }

    // No data source settings: the call fails with a gRPC error.
    req.mutable_plugincontext()->clear_datasourceinstancesettings();
    // The request still carries query A, so the cleared settings are the only difference from the
    // first call. UNKNOWN is 2, the code in the last row of calls.
    st = pluginv2::Data::NewStub(ch)->QueryData(hostCall(calls[3].traceId).get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "data source instance settings cannot be nil");
  }
  // Shutting down flushes the pending spans.
  shutdown(p, ch);
  // Each of the 4 calls is checked through two spans, its server span and its request span, hence
  // 2 * 4 = 8.
  auto spans = receiver.WaitSpans(2 * calls.size());

  for (const auto& c : calls) {
    SCOPED_TRACE(c.traceId);
    const otrace::Span* server = find(spans, c.traceId, c.method);
    const otrace::Span* request = find(spans, c.traceId, "sdk." + c.endpoint);
    ASSERT_TRUE(server && request) << spans.size() << " spans";
    // The server span continues the host's span; the request span is its child.
    EXPECT_EQ(hex(server->parent_span_id()), kHostSpanId);
    EXPECT_EQ(server->kind(), otrace::Span::SPAN_KIND_SERVER);
    // Both ids are raw bytes from the same export, so they compare directly without hex.
    EXPECT_EQ(request->parent_span_id(), server->span_id());
    EXPECT_EQ(request->kind(), otrace::Span::SPAN_KIND_INTERNAL);

    // For "pluginv2.Data/QueryData" the slash is at index 13, giving the service "pluginv2.Data"
    // and the method "QueryData".
    size_t slash = c.method.find('/');
    EXPECT_EQ(tracingtest::attr(*server, "rpc.system"), "grpc");
    EXPECT_EQ(tracingtest::attr(*server, "rpc.service"), c.method.substr(0, slash));
    EXPECT_EQ(tracingtest::attr(*server, "rpc.method"), c.method.substr(slash + 1));
    EXPECT_EQ(tracingtest::attr(*server, "rpc.grpc.status_code"), std::to_string(c.code));
    // A successful call leaves the span status unset rather than OK. This follows the gRPC code
    // alone, so the first call expects UNSET despite its failed query.
    EXPECT_EQ(server->status().code(), c.code ? otrace::Status::STATUS_CODE_ERROR : otrace::Status::STATUS_CODE_UNSET);

    EXPECT_EQ(tracingtest::attr(*request, "plugin_id"), "vantora-pluma-datasource");
    EXPECT_EQ(tracingtest::attr(*request, "org_id"), "7");
    EXPECT_EQ(tracingtest::attr(*request, "request_status"), c.requestStatus);
    // The last call is the one sent without data source settings, so it has no name or uid to
    // report.
    if (c.traceId != calls.back().traceId) {
      EXPECT_EQ(tracingtest::attr(*request, "datasource_name"), "echo");
      EXPECT_EQ(tracingtest::attr(*request, "datasource_uid"), "ds-uid");
    } else {
      EXPECT_EQ(tracingtest::attr(*request, "datasource_uid"), "<none>");
      EXPECT_EQ(request->status().code(), otrace::Status::STATUS_CODE_ERROR);
      EXPECT_EQ(request->status().message(), "data source instance settings cannot be nil");
    }

    // The request's log lines carry the host's trace id.
    std::string completed;
    std::istringstream lines(p.Stderr());
    for (std::string line; std::getline(lines, line);)
      if (line.find("\"Plugin Request Completed\"") != std::string::npos &&
          line.find("\"traceId\":\"" + c.traceId + "\"") != std::string::npos)
        completed = line;
    // If no line matched, completed is still empty, the search finds nothing and this check fails
    // as well.
    EXPECT_NE(completed.find("\"endpoint\":\"" + c.endpoint + "\""), std::string::npos) << p.Stderr();
  }

  // The spans come from the plugin's own service.
  bool named = false;
  for (const auto& r : receiver.Requests())
    for (const auto& rs : r.resource_spans())
      for (const auto& kv : rs.resource().attributes())
        if (kv.key() == "service.name") named = kv.value().string_value() == "vantora-pluma-datasource";
  // Stays false when no exported resource has a service.name, so a missing name fails like a wrong
  // one.
  EXPECT_TRUE(named);
}

namespace {

// One HTTP/1.0 GET on 127.0.0.1; the whole answer, or empty when nothing
// listens.
std::string httpGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  // A server that accepts but stays silent makes read fail after 10 seconds, which ends the loop
  // with whatever has arrived.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      // An HTTP/1.0 request without keep-alive lets the server close the connection after its
      // answer, which ends this loop. Appending by length keeps zero bytes, which a compressed
      // body may contain.
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

}  // namespace

TEST(TracingE2E, ProfilingEndpointsAnswerWhenEnabled) {
  int port = support::FreePort();
  auto env = closedUpstreams();
  env["VT_PLUGIN_PROFILING_ENABLED"] = "true";
  env["VT_PLUGIN_PROFILING_PORT"] = std::to_string(port);
  e2e::PluginProcess p(kPluma, {}, env);
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  ASSERT_TRUE(hs) << p.Stderr();

  // The server starts in the background: wait for the index.
  std::string index;
  // At most 100 tries with 50 ms pauses, about 5 seconds of waiting when connections are refused
  // at once.
  for (int i = 0; i < 100 && index.empty(); i++) {
    index = httpGet(port, "/debug/pprof/");
    if (index.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(index.rfind("HTTP/1.1 200", 0), 0u) << index;
  EXPECT_NE(index.find("href=\"delta_heap\""), std::string::npos) << index;

  std::string cmdline = httpGet(port, "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.rfind("HTTP/1.1 200", 0), 0u) << cmdline;
  EXPECT_NE(cmdline.find("/pluma"), std::string::npos) << cmdline;

  std::string mutex = httpGet(port, "/debug/pprof/delta_mutex");
  EXPECT_EQ(mutex.rfind("HTTP/1.1 200", 0), 0u) << mutex.substr(0, 300);
  EXPECT_NE(mutex.find("Content-Disposition: attachment; filename=\"mutex.pprof.gz\""), std::string::npos);
  // The first blank line ends the headers; the body starts 4 characters further on, after
  // "\r\n\r\n".
  size_t body = mutex.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(mutex.substr(body + 4, 2), "\x1f\x8b");  // gzip

  EXPECT_NE(p.Stderr().find("\"@message\":\"Profiling enabled\""), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("\"port\":\"" + std::to_string(port) + "\""), std::string::npos) << p.Stderr();
  // No gRPC call was needed before this point, so the channel is opened only to send Shutdown.
  shutdown(p, p.Connect(*hs));
}

TEST(TracingE2E, UpstreamRequestsAreClientSpansThatPropagate) {
  std::string why;
  auto echo = support::HttpbinServer::Start(&why);
  if (!echo) PLUMA_SKIP_WITHOUT_PEER() << why;
  struct Case {
    // hostValue builds the header the host would send in this format. Its lambdas capture nothing,
    // as a plain function pointer requires; kHostSpanId is reachable because it is a namespace
    // constant.
    std::string propagation, hostHeader, traceId;
    std::string (*hostValue)(const std::string& traceId);
    std::string upstreamPrefix;  // what precedes the client span id in the upstream's header
  } cases[] = {
      {"w3c", "traceparent", "55555555555555555555555555555555",
       [](const std::string& t) { return "00-" + t + "-" + kHostSpanId + "-01"; },
       "00-55555555555555555555555555555555-"},
      {"jaeger", "uber-trace-id", "66666666666666666666666666666666",
       [](const std::string& t) { return t + ":" + kHostSpanId + ":0:1"; }, "66666666666666666666666666666666:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.propagation);
    // The propagation format is passed in the plugin's environment, so each case starts its own
    // process, with a receiver that holds only that case's spans.
    tracingtest::OtlpReceiver receiver;
    std::map<std::string, std::string> env = {{"PLUMA_SERVER_URL_HTTPBIN", echo->URL()},
                                              {"VT_INSTANCE_OTLP_ADDRESS", receiver.Address()},
                                              {"VT_INSTANCE_OTLP_PROPAGATION", c.propagation},
                                              {"VT_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
                                              {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "1"}};
    e2e::PluginProcess p(kPluma, {}, env);
    auto hs = p.ReadHandshake(std::chrono::seconds(30));
    ASSERT_TRUE(hs) << p.Stderr();
    auto ch = p.Connect(*hs);

    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pluginContext();
    // JSON frames are text, so the echoed header can be found below with a plain string search.
    req.set_format(pluginv2::JSON);
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"({"serviceId":"httpbin","queryType":"get"})");
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ctx.AddMetadata(c.hostHeader, c.hostValue(c.traceId));
    pluginv2::QueryDataResponse resp;
    ASSERT_TRUE(pluginv2::Data::NewStub(ch)->QueryData(&ctx, req, &resp).ok());
    ASSERT_EQ(resp.responses().at("A").error(), "");
    // The echo server returns the headers it received: the trace continues
    // upstream with the client span as the parent.
    std::string frames;
    for (const auto& f : resp.responses().at("A").frames()) frames += f;
    size_t at = frames.find(c.upstreamPrefix);
    ASSERT_NE(at, std::string::npos) << frames;
    // Both formats put the span id right after the trace id and one separator, as 16 hex digits,
    // so the same cut works for either.
    std::string clientSpanId = frames.substr(at + c.upstreamPrefix.size(), 16);

    shutdown(p, ch);
    // One query gives three spans: the server span, the request span and the client span of the
    // upstream GET.
    auto spans = receiver.WaitSpans(3);
    const otrace::Span* request = find(spans, c.traceId, "sdk.queryData");
    const otrace::Span* client = find(spans, c.traceId, "GET");
    ASSERT_TRUE(request && client) << spans.size() << " spans";
    // Ties the exported span to the id the upstream server really received, so the header and the
    // export must describe the same span.
    EXPECT_EQ(hex(client->span_id()), clientSpanId);
    EXPECT_EQ(client->parent_span_id(), request->span_id());
    EXPECT_EQ(client->kind(), otrace::Span::SPAN_KIND_CLIENT);
    EXPECT_EQ(tracingtest::attr(*client, "http.request.method"), "GET");
    EXPECT_EQ(tracingtest::attr(*client, "http.response.status_code"), "200");
    EXPECT_EQ(tracingtest::attr(*client, "service"), "httpbin");
  }
}
