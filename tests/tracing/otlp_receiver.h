// An in-process trace collector on 127.0.0.1 that keeps every exported span.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace tracingtest {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace otrace = opentelemetry::proto::trace::v1;

// gRPC calls Export on its own threads while the test waits in WaitSpans. Both lists are guarded
// by mu_, and cv_ wakes the waiter after each request.
class OtlpReceiver final : public collector::TraceService::Service {
 public:
  OtlpReceiver() {
    grpc::ServerBuilder b;
    // Port 0 lets the kernel choose; BuildAndStart stores the chosen port in port_, which Address
    // then reports.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // A deadline of now cancels calls still in progress, so a client that hangs on cannot delay the
  // end of a test.
  ~OtlpReceiver() override { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  grpc::Status Export(grpc::ServerContext*, const collector::ExportTraceServiceRequest* req,
                      collector::ExportTraceServiceResponse*) override {
    std::lock_guard<std::mutex> g(mu_);
    // The whole request is kept as well, because the flattened spans below lose their resource and
    // scope.
    requests_.push_back(*req);
    for (const auto& rs : req->resource_spans())
      for (const auto& ss : rs.scope_spans())
        for (const auto& s : ss.spans()) spans_.push_back(s);
    cv_.notify_all();
    return grpc::Status::OK;
  }

  // Waits until at least n spans arrived (or 5 s passed).
  std::vector<otrace::Span> WaitSpans(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return spans_.size() >= n; });
    // Returns a copy made under the lock. After a timeout it may hold fewer than n spans, so check
    // its size before indexing.
    return spans_;
  }
  std::vector<collector::ExportTraceServiceRequest> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<collector::ExportTraceServiceRequest> requests_;
  std::vector<otrace::Span> spans_;
};

inline std::string attr(const otrace::Span& s, const std::string& key) {
  for (const auto& kv : s.attributes())
    if (kv.key() == key) {
      const auto& v = kv.value();
      if (v.has_string_value()) return v.string_value();
      if (v.has_int_value()) return std::to_string(v.int_value());
      if (v.has_bool_value()) return v.bool_value() ? "true" : "false";
      return "?";
    }
  return "<none>";
}

}  // namespace tracingtest
