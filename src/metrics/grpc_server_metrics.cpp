/*
 * Measures gRPC server calls through an interceptor created for each call. The constructor counts
 * the start, Intercept counts messages and notices the status, and finish records the result code
 * and duration once. The figures live in a GRPCServerMetrics, which acts as one collector over
 * five families and is shared by the interceptors of a factory. The default instance is registered
 * on first use.
 */
#include "metrics/grpc_server_metrics.h"

#include <chrono>
#include <string_view>

namespace metrics {
namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

// Records one call. Created by gRPC when the call starts and destroyed when
// it ends; gRPC runs the hooks of one call one batch at a time.
class MetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  MetricsInterceptor(std::shared_ptr<GRPCServerMetrics> m, ServerRpcInfo* info)
      : m_(std::move(m)), type_(GRPCTypeName(info->type())), start_(std::chrono::steady_clock::now()) {
    // "/pluginv2.Data/QueryData" -> service "pluginv2.Data", method "QueryData".
    std::string_view full = info->method() ? info->method() : "";
    // The leading slash must go first, or the search below would find it and leave the service
    // empty.
    if (full.starts_with('/')) full.remove_prefix(1);
    size_t slash = full.find('/');
    // Copied into strings because full only views text held by the call info. With no slash, the
    // whole name becomes the service.
    service_ = std::string(full.substr(0, slash));
    // The npos test matters: npos + 1 wraps to 0, which would copy the whole name into the method.
    method_ = slash == std::string_view::npos ? "" : std::string(full.substr(slash + 1));
    m_->Started().WithLabelValues({type_, service_, method_}).Inc();
  }

  ~MetricsInterceptor() override {
    // A call that ends without a status sent was abandoned by the client.
    if (!handled_) finish(grpc::StatusCode::CANCELLED);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // One batch can carry several hook points, so these are independent tests and not an else
    // chain. The message is null when a read ended without one, as at the end of a stream, and
    // that must not count.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() != nullptr)
      m_->MsgReceived().WithLabelValues({type_, service_, method_}).Inc();
    // Checked after the send, so a message that failed to go out is not counted.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_SEND_MESSAGE) &&
        methods->GetSendMessageStatus())
      m_->MsgSent().WithLabelValues({type_, service_, method_}).Inc();
    // The status is known before it is sent, so the measured time excludes the sending itself.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS) && !handled_)
      finish(methods->GetSendStatus().error_code());
    // Hands the batch back to gRPC; without it the call would not move on.
    methods->Proceed();
  }

 private:
  void finish(grpc::StatusCode code) {
    // Set so that neither a later batch nor the destructor records the call a second time.
    handled_ = true;
    std::string name = GRPCCodeName(code);
    m_->Handled().WithLabelValues({type_, service_, method_, name}).Inc();
    // The steady clock keeps the duration right when the system time is changed during the call.
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    m_->HandlingSeconds().WithLabelValues({type_, service_, method_}).Observe(took.count());
  }

  std::shared_ptr<GRPCServerMetrics> m_;
  // May be a bare pointer because GRPCTypeName returns string literals.
  const char* type_;
  std::string service_;
  std::string method_;
  std::chrono::steady_clock::time_point start_;
  bool handled_ = false;
};

class MetricsInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MetricsInterceptorFactory(std::shared_ptr<GRPCServerMetrics> m) : m_(std::move(m)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned interceptor. Each one holds its own reference to the
    // metrics, so they outlive the call.
    return new MetricsInterceptor(m_, info);
  }

 private:
  std::shared_ptr<GRPCServerMetrics> m_;
};

// The order is a contract: WithLabelValues matches values by position, and the interceptor passes
// type, service, method.
std::vector<std::string> methodLabels() { return {"grpc_type", "grpc_service", "grpc_method"}; }

}  // namespace

// The handled counter adds grpc_code as a fourth label, matching the extra value finish() passes
// last.
GRPCServerMetrics::GRPCServerMetrics()
    : started_(NewCounterVec({.name = "grpc_server_started_total", .help = "Total number of RPCs started on the server."},
                             methodLabels())),
      handled_(NewCounterVec({.name = "grpc_server_handled_total",
                              .help = "Total number of RPCs completed on the server, regardless of success or failure."},
                             {"grpc_type", "grpc_service", "grpc_method", "grpc_code"})),
      received_(NewCounterVec(
          {.name = "grpc_server_msg_received_total", .help = "Total number of RPC stream messages received on the server."},
          methodLabels())),
      sent_(NewCounterVec(
          {.name = "grpc_server_msg_sent_total", .help = "Total number of gRPC stream messages sent by the server."},
          methodLabels())),
      handling_(NewHistogramVec({.name = "grpc_server_handling_seconds",
                                 .help = "Histogram of response latency (seconds) of gRPC that had been "
                                         "application-level handled by the server."},
                                DefBuckets(), methodLabels())) {}

// Must name the same families that Collect gathers, so a new family has to be added in both
// places.
std::vector<std::string> GRPCServerMetrics::FamilyNames() const {
  return {started_->Desc().name(), handled_->Desc().name(), received_->Desc().name(), sent_->Desc().name(),
          handling_->Desc().name()};
}

base::Error GRPCServerMetrics::Collect(std::vector<MetricFamily>& out) const {
  for (const Collector* c : std::initializer_list<const Collector*>{started_.get(), handled_.get(), received_.get(),
                                                                    sent_.get(), handling_.get()}) {
    // Stops at the first error; families appended before it remain in out.
    if (auto err = c->Collect(out)) return err;
  }
  return {};
}

std::shared_ptr<GRPCServerMetrics> DefaultGRPCServerMetrics() {
  // Never destroyed: calls may still finish while the process exits.
  static const auto* m = [] {
    // Runs inside the initialiser of a function-local static, so concurrent first calls still
    // create and register a single instance.
    auto created = std::make_shared<GRPCServerMetrics>();
    DefaultRegistry().MustRegister(created);
    return new std::shared_ptr<GRPCServerMetrics>(created);
  }();
  return *m;
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewGRPCServerMetricsInterceptorFactory() {
  return NewGRPCServerMetricsInterceptorFactory(DefaultGRPCServerMetrics());
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewGRPCServerMetricsInterceptorFactory(
    std::shared_ptr<GRPCServerMetrics> metrics) {
  // Rejected here because the interceptor dereferences the pointer as soon as a call starts.
  if (!metrics) throw std::invalid_argument("gRPC server metrics cannot be null");
  return std::make_unique<MetricsInterceptorFactory>(std::move(metrics));
}

std::string GRPCCodeName(grpc::StatusCode code) {
  // Indexed by the numeric status code, so the order must follow gRPC's numbering from 0 to 16:
  // code 5 gives "NotFound".
  static const char* const kNames[] = {"OK",
                                       "Canceled",
                                       "Unknown",
                                       "InvalidArgument",
                                       "DeadlineExceeded",
                                       "NotFound",
                                       "AlreadyExists",
                                       "PermissionDenied",
                                       "ResourceExhausted",
                                       "FailedPrecondition",
                                       "Aborted",
                                       "OutOfRange",
                                       "Unimplemented",
                                       "Internal",
                                       "Unavailable",
                                       "DataLoss",
                                       "Unauthenticated"};
  int c = static_cast<int>(code);
  // Codes outside the table keep their number, so 42 becomes "Code(42)".
  if (c >= 0 && c < static_cast<int>(std::size(kNames))) return kNames[c];
  return "Code(" + std::to_string(c) + ")";
}

const char* GRPCTypeName(ServerRpcInfo::Type type) {
  switch (type) {
    case ServerRpcInfo::Type::UNARY: return "unary";
    case ServerRpcInfo::Type::CLIENT_STREAMING: return "client_stream";
    case ServerRpcInfo::Type::SERVER_STREAMING: return "server_stream";
    case ServerRpcInfo::Type::BIDI_STREAMING: return "bidi_stream";
  }
  // Reached when the value matches none of the four cases, so callers still get a usable label.
  return "unknown";
}

}  // namespace metrics
