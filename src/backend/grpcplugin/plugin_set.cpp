// The standard plugin entries and the forwarders they register. Every
// forwarder method runs the server object's method under panic recovery.
#include <memory>

#include "backend/grpcplugin/panic.h"
#include "backend/grpcplugin/servers.h"

namespace grpcplugin {

namespace {

// gRPC's synchronous server may run these methods on several threads at once. The forwarder adds
// no locking, so the server object has to cope with concurrent calls.
class diagnosticsGRPCServer final : public pluginv2::Diagnostics::Service {
 public:
  // The pointer is not checked here or in the methods; addEntry creates a forwarder only for a
  // non-null server object.
  explicit diagnosticsGRPCServer(std::shared_ptr<DiagnosticsServer> s) : s_(std::move(s)) {}
  grpc::Status CheckHealth(grpc::ServerContext* c, const pluginv2::CheckHealthRequest* r,
                           pluginv2::CheckHealthResponse* o) override {
    // Capturing by reference is fine because RecoverPanic runs the lambda before it returns. A
    // thrown std::runtime_error("x") becomes code UNKNOWN with "panic triggered: x".
    return RecoverPanic([&] { return s_->CheckHealth(c, *r, o); });
  }
  grpc::Status CollectMetrics(grpc::ServerContext* c, const pluginv2::CollectMetricsRequest* r,
                              pluginv2::CollectMetricsResponse* o) override {
    // With a status other than OK gRPC sends no response message, so whatever was filled into o
    // before an exception is dropped.
    return RecoverPanic([&] { return s_->CollectMetrics(c, *r, o); });
  }

 private:
  std::shared_ptr<DiagnosticsServer> s_;
};

class resourceGRPCServer final : public pluginv2::Resource::Service {
 public:
  explicit resourceGRPCServer(std::shared_ptr<ResourceServer> s) : s_(std::move(s)) {}
  grpc::Status CallResource(grpc::ServerContext* c, const pluginv2::CallResourceRequest* r,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* w) override {
    // Messages written before an exception are not taken back: the host may receive some of them
    // and then the error status that ends the stream.
    return RecoverPanic([&] { return s_->CallResource(c, *r, w); });
  }

 private:
  std::shared_ptr<ResourceServer> s_;
};

// Both query methods share one server object; they differ in that QueryData fills a single
// response while QueryChunkedData writes a series of them.
class dataGRPCServer final : public pluginv2::Data::Service {
 public:
  explicit dataGRPCServer(std::shared_ptr<DataServer> s) : s_(std::move(s)) {}
  grpc::Status QueryData(grpc::ServerContext* c, const pluginv2::QueryDataRequest* r,
                         pluginv2::QueryDataResponse* o) override {
    return RecoverPanic([&] { return s_->QueryData(c, *r, o); });
  }
  grpc::Status QueryChunkedData(grpc::ServerContext* c, const pluginv2::QueryChunkedDataRequest* r,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* w) override {
    return RecoverPanic([&] { return s_->QueryChunkedData(c, *r, w); });
  }

 private:
  std::shared_ptr<DataServer> s_;
};

class streamGRPCServer final : public pluginv2::Stream::Service {
 public:
  explicit streamGRPCServer(std::shared_ptr<StreamServer> s) : s_(std::move(s)) {}
  grpc::Status SubscribeStream(grpc::ServerContext* c, const pluginv2::SubscribeStreamRequest* r,
                               pluginv2::SubscribeStreamResponse* o) override {
    return RecoverPanic([&] { return s_->SubscribeStream(c, *r, o); });
  }
  grpc::Status RunStream(grpc::ServerContext* c, const pluginv2::RunStreamRequest* r,
                         grpc::ServerWriter<pluginv2::StreamPacket>* w) override {
    // The call keeps its gRPC thread until the server object's RunStream returns, and recovery
    // covers that whole time, so an exception late in a long stream still ends just this call.
    return RecoverPanic([&] { return s_->RunStream(c, *r, w); });
  }
  grpc::Status PublishStream(grpc::ServerContext* c, const pluginv2::PublishStreamRequest* r,
                             pluginv2::PublishStreamResponse* o) override {
    return RecoverPanic([&] { return s_->PublishStream(c, *r, o); });
  }

 private:
  std::shared_ptr<StreamServer> s_;
};

// Both methods take the same AdmissionRequest; the verdict and the changed object travel in
// different response types.
class admissionGRPCServer final : public pluginv2::AdmissionControl::Service {
 public:
  explicit admissionGRPCServer(std::shared_ptr<AdmissionServer> s) : s_(std::move(s)) {}
  grpc::Status ValidateAdmission(grpc::ServerContext* c, const pluginv2::AdmissionRequest* r,
                                 pluginv2::ValidationResponse* o) override {
    return RecoverPanic([&] { return s_->ValidateAdmission(c, *r, o); });
  }
  grpc::Status MutateAdmission(grpc::ServerContext* c, const pluginv2::AdmissionRequest* r,
                               pluginv2::MutationResponse* o) override {
    return RecoverPanic([&] { return s_->MutateAdmission(c, *r, o); });
  }

 private:
  std::shared_ptr<AdmissionServer> s_;
};

class conversionGRPCServer final : public pluginv2::ResourceConversion::Service {
 public:
  explicit conversionGRPCServer(std::shared_ptr<ConversionServer> s) : s_(std::move(s)) {}
  grpc::Status ConvertObjects(grpc::ServerContext* c, const pluginv2::ConversionRequest* r,
                              pluginv2::ConversionResponse* o) override {
    return RecoverPanic([&] { return s_->ConvertObjects(c, *r, o); });
  }

 private:
  std::shared_ptr<ConversionServer> s_;
};

// An entry owning the forwarder it registers.
template <class Forwarder, class ServerObject>
class ServiceEntry final : public PluginEntry {
 public:
  // ServiceName() returns the given text as it is; nothing compares it with the service that
  // Forwarder implements.
  ServiceEntry(std::shared_ptr<ServerObject> s, std::string serviceName)
      : forwarder_(std::make_unique<Forwarder>(std::move(s))), serviceName_(std::move(serviceName)) {}
  // The builder keeps the raw pointer, so this entry must outlive the server. Serve ensures it by
  // declaring its plugin set before the server, which is therefore destroyed first.
  void GRPCServer(grpc::ServerBuilder& builder) override { builder.RegisterService(forwarder_.get()); }
  // Serve adds this name to the list that reflection reports, unless it is empty.
  std::string ServiceName() const override { return serviceName_; }

 private:
  std::unique_ptr<Forwarder> forwarder_;
  std::string serviceName_;
};

// Callers spell out Forwarder alone, as ServerObject is deduced from the pointer. A null server
// adds nothing: the service is then neither registered nor listed by reflection, and calls to it
// fail as unimplemented.
template <class Forwarder, class ServerObject>
void addEntry(PluginSet& set, const char* name, const std::shared_ptr<ServerObject>& server, const char* service) {
  // Assignment through [] replaces an entry already stored under this name.
  if (server) set[name] = std::make_shared<ServiceEntry<Forwarder, ServerObject>>(server, service);
}

}  // namespace

// Starts from a copy of the extra plugins and lays the standard ones over it, so opts stays
// unchanged. With just DataServer set, the result is the extras plus the kData entry; an extra
// already named kData gives way to it, while one named kStream stays.
PluginSet NewPluginSet(const ServeOpts& opts) {
  PluginSet set = opts.ExtraPlugins;
  // The last argument is the full protobuf name, package and service, as clients see it in
  // reflection. It must be kept in step with the base class of the forwarder by hand.
  addEntry<diagnosticsGRPCServer>(set, kDiagnostics, opts.DiagnosticsServer, "pluginv2.Diagnostics");
  addEntry<resourceGRPCServer>(set, kResource, opts.ResourceServer, "pluginv2.Resource");
  addEntry<dataGRPCServer>(set, kData, opts.DataServer, "pluginv2.Data");
  addEntry<streamGRPCServer>(set, kStream, opts.StreamServer, "pluginv2.Stream");
  addEntry<admissionGRPCServer>(set, kAdmission, opts.AdmissionServer, "pluginv2.AdmissionControl");
  addEntry<conversionGRPCServer>(set, kConversion, opts.ConversionServer, "pluginv2.ResourceConversion");
  return set;
}

}  // namespace grpcplugin
