// The metrics interceptor on a real server on 127.0.0.1, for every kind of
// method, recorded into the default registry.
#include "metrics/grpc_server_metrics.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "metrics/text_format.h"
#include "testing/metrics_echo.grpc.pb.h"

namespace metrics {
namespace {

using pluma::testing::EchoReply;
using pluma::testing::EchoRequest;
using pluma::testing::MetricsEcho;

// One handler for each of the four call kinds, plus one that fails, so the test can predict how
// many messages every call receives and sends.
class EchoService final : public MetricsEcho::Service {
  grpc::Status Echo(grpc::ServerContext*, const EchoRequest* req, EchoReply* rep) override {
    rep->set_text(req->text());
    return grpc::Status::OK;
  }
  grpc::Status Fail(grpc::ServerContext*, const EchoRequest*, EchoReply*) override {
    // Returning an error status means no reply message goes out, which is why Fail has no row
    // among the sent messages below.
    return grpc::Status(grpc::StatusCode::UNKNOWN, "boom");
  }
  // Missing stays unimplemented.
  grpc::Status Repeat(grpc::ServerContext*, const EchoRequest* req, grpc::ServerWriter<EchoReply>* w) override {
    EchoReply rep;
    rep.set_text(req->text());
    // Sends the same reply repeat times, so one received message leads to several sent ones.
    for (int i = 0; i < req->repeat(); ++i) w->Write(rep);
    return grpc::Status::OK;
  }
  grpc::Status Gather(grpc::ServerContext*, grpc::ServerReader<EchoRequest>* r, EchoReply* rep) override {
    EchoRequest req;
    while (r->Read(&req)) rep->mutable_text()->append(req.text());
    return grpc::Status::OK;
  }
  // Answers each message before reading the next, and ends when the client has finished writing.
  grpc::Status Chat(grpc::ServerContext*, grpc::ServerReaderWriter<EchoReply, EchoRequest>* s) override {
    EchoRequest req;
    EchoReply rep;
    while (s->Read(&req)) {
      rep.set_text(req.text());
      s->Write(rep);
    }
    return grpc::Status::OK;
  }
};

// The repeat count matters only to the Repeat handler; the other calls leave it at 0.
EchoRequest request(const std::string& text, int repeat = 0) {
  EchoRequest r;
  r.set_text(text);
  r.set_repeat(repeat);
  return r;
}

// Takes a snapshot of the default registry and keeps only the gRPC server families, so metrics
// that other code registers there don't affect the comparison. If gathering fails, the expectation
// records it and the list is empty.
std::vector<MetricFamily> grpcFamilies() {
  auto all = DefaultRegistry().Gather();
  EXPECT_TRUE(all.ok());
  std::vector<MetricFamily> out;
  for (auto& f : all.value_or({}))
    if (f.name.starts_with("grpc_server_")) out.push_back(std::move(f));
  return out;
}

TEST(GRPCServerMetrics, RecordsUnaryAndStreamingCalls) {
  // Declared before the server, so it is destroyed after it; the builder only keeps a pointer to
  // the service.
  EchoService service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port. The number is written to port by BuildAndStart, so
  // it can be used only after that call.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
  factories.push_back(NewGRPCServerMetricsInterceptorFactory());
  // The interceptor has to be installed before BuildAndStart, because the server takes its
  // interceptors from the builder at that point.
  builder.experimental().SetInterceptorCreators(std::move(factories));
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  // A second factory (another server) shares the families registered once.
  EXPECT_NO_THROW(NewGRPCServerMetricsInterceptorFactory());
  // The default registry is shared by the whole process, so this holds only if no earlier test in
  // it has recorded gRPC calls.
  EXPECT_TRUE(grpcFamilies().empty());  // no series before the first call

  auto stub = MetricsEcho::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  EchoReply rep;
  for (int i = 0; i < 2; ++i) {
    // A ClientContext serves a single call, so each call in this test gets its own.
    grpc::ClientContext ctx;
    ASSERT_TRUE(stub->Echo(&ctx, request("hi"), &rep).ok());
  }
  {
    grpc::ClientContext ctx;
    EXPECT_EQ(stub->Fail(&ctx, request("x"), &rep).error_code(), grpc::StatusCode::UNKNOWN);
  }
  {
    grpc::ClientContext ctx;
    // Missing has no handler, yet it must still appear in the started, handled and received counts
    // checked below.
    EXPECT_EQ(stub->Missing(&ctx, request("x"), &rep).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext ctx;
    auto reader = stub->Repeat(&ctx, request("r", 3));
    int n = 0;
    while (reader->Read(&rep)) ++n;
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(reader->Finish().ok());
  }
  {
    grpc::ClientContext ctx;
    auto writer = stub->Gather(&ctx, &rep);
    for (const char* t : {"a", "b", "c"}) writer->Write(request(t));
    // Ends the server's read loop; without it the handler would go on waiting for requests and
    // Finish would not return.
    writer->WritesDone();
    EXPECT_TRUE(writer->Finish().ok());
    EXPECT_EQ(rep.text(), "abc");
  }
  {
    grpc::ClientContext ctx;
    auto stream = stub->Chat(&ctx);
    // Writing and reading in turn matches the handler, which sends one reply per request, so two
    // messages go each way.
    for (const char* t : {"p", "q"}) {
      stream->Write(request(t));
      ASSERT_TRUE(stream->Read(&rep));
    }
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }
  // Shutting down waits for every call to finish its last hooks.
  server->Shutdown();
  server->Wait();

  auto families = grpcFamilies();
  // The count is asserted first because the next lines index into the list. The families come
  // sorted by name, which puts grpc_server_handling_seconds second, after
  // grpc_server_handled_total.
  ASSERT_EQ(families.size(), 5u);
  const MetricFamily& histogram = families[1];
  ASSERT_EQ(histogram.name, "grpc_server_handling_seconds");
  // One series per method, including Fail and Missing. Echo was called twice and the others once.
  EXPECT_EQ(histogram.samples.size(), 6u);
  for (const auto& s : histogram.samples) {
    // The first label is the method name, as the labels are in alphabetical order and this family
    // has no grpc_code label.
    bool echo = s.labels[0].value == "Echo";
    EXPECT_EQ(s.sampleCount, echo ? 2u : 1u) << s.labels[0].value;
    ASSERT_EQ(s.buckets.size(), DefBuckets().size());
    // The largest stored bucket bound is 10; there is no separate entry for infinity.
    EXPECT_EQ(s.buckets.back().upperBound, 10);
  }
  // Durations differ from run to run, so the histogram is taken out and the remaining families can
  // be compared as exact text.
  families.erase(families.begin() + 1);
  const std::string svc = "grpc_service=\"pluma.testing.MetricsEcho\"";
  // Builds one expected sample line with labels in alphabetical order. A null code leaves out
  // grpc_code, so the started counter for Echo reads
  // grpc_server_started_total{grpc_method="Echo",grpc_service="pluma.testing.MetricsEcho",grpc_type="unary"}
  // 2.
  auto line = [&](const char* name, const char* method, const char* type, const char* code, int v) {
    std::string l = std::string(name) + "{" + (code ? std::string("grpc_code=\"") + code + "\"," : "") +
                    "grpc_method=\"" + method + "\"," + svc + ",grpc_type=\"" + type + "\"} " + std::to_string(v) + "\n";
    return l;
  };
  // Rows are sorted by label values in label order. The handled counter therefore sorts by code
  // before method, which puts Missing and Fail after the OK rows. Message counts follow the calls
  // above: Gather receives 3 and sends 1, Repeat receives 1 and sends 3, and Fail and Missing
  // receive 1 but have no sent row.
  std::string want =
      "# HELP grpc_server_handled_total Total number of RPCs completed on the server, regardless of success or "
      "failure.\n# TYPE grpc_server_handled_total counter\n" +
      line("grpc_server_handled_total", "Chat", "bidi_stream", "OK", 1) +
      line("grpc_server_handled_total", "Echo", "unary", "OK", 2) +
      line("grpc_server_handled_total", "Gather", "client_stream", "OK", 1) +
      line("grpc_server_handled_total", "Repeat", "server_stream", "OK", 1) +
      line("grpc_server_handled_total", "Missing", "unary", "Unimplemented", 1) +
      line("grpc_server_handled_total", "Fail", "unary", "Unknown", 1) +
      "# HELP grpc_server_msg_received_total Total number of RPC stream messages received on the server.\n"
      "# TYPE grpc_server_msg_received_total counter\n" +
      line("grpc_server_msg_received_total", "Chat", "bidi_stream", nullptr, 2) +
      line("grpc_server_msg_received_total", "Echo", "unary", nullptr, 2) +
      line("grpc_server_msg_received_total", "Fail", "unary", nullptr, 1) +
      line("grpc_server_msg_received_total", "Gather", "client_stream", nullptr, 3) +
      line("grpc_server_msg_received_total", "Missing", "unary", nullptr, 1) +
      line("grpc_server_msg_received_total", "Repeat", "server_stream", nullptr, 1) +
      "# HELP grpc_server_msg_sent_total Total number of gRPC stream messages sent by the server.\n"
      "# TYPE grpc_server_msg_sent_total counter\n" +
      line("grpc_server_msg_sent_total", "Chat", "bidi_stream", nullptr, 2) +
      line("grpc_server_msg_sent_total", "Echo", "unary", nullptr, 2) +
      line("grpc_server_msg_sent_total", "Gather", "client_stream", nullptr, 1) +
      line("grpc_server_msg_sent_total", "Repeat", "server_stream", nullptr, 3) +
      "# HELP grpc_server_started_total Total number of RPCs started on the server.\n"
      "# TYPE grpc_server_started_total counter\n" +
      line("grpc_server_started_total", "Chat", "bidi_stream", nullptr, 1) +
      line("grpc_server_started_total", "Echo", "unary", nullptr, 2) +
      line("grpc_server_started_total", "Fail", "unary", nullptr, 1) +
      line("grpc_server_started_total", "Gather", "client_stream", nullptr, 1) +
      line("grpc_server_started_total", "Missing", "unary", nullptr, 1) +
      line("grpc_server_started_total", "Repeat", "server_stream", nullptr, 1);
  EXPECT_EQ(EncodeText(families).value(), want);
}

// CANCELLED is rendered with a single l, and a value outside the known codes keeps its number, as
// in Code(42). The type name is compared with EXPECT_STREQ because it is a C string, where ==
// would compare pointers.
TEST(GRPCServerMetrics, CodeAndTypeNames) {
  EXPECT_EQ(GRPCCodeName(grpc::StatusCode::OK), "OK");
  EXPECT_EQ(GRPCCodeName(grpc::StatusCode::CANCELLED), "Canceled");
  EXPECT_EQ(GRPCCodeName(grpc::StatusCode::UNAUTHENTICATED), "Unauthenticated");
  EXPECT_EQ(GRPCCodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
  EXPECT_STREQ(GRPCTypeName(grpc::experimental::ServerRpcInfo::Type::BIDI_STREAMING), "bidi_stream");
}

}  // namespace
}  // namespace metrics
