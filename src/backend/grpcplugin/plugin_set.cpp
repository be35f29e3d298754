// The standard plugin entries and the forwarders they register. Every
// forwarder method runs the server object's method under panic recovery.
#include <memory>

#include "backend/grpcplugin/panic.h"
#include "backend/grpcplugin/servers.h"

namespace grpcplugin {

namespace {

// The forwarders diagnosticsGRPCServer, resourceGRPCServer, dataGRPCServer,
// streamGRPCServer, admissionGRPCServer and conversionGRPCServer.
#define PLUMA_FORWARD_UNARY(Method, Req, Resp)                                                      \
  grpc::Status Method(grpc::ServerContext* c, const pluginv2::Req* r, pluginv2::Resp* o) override { \
    return RecoverPanic([&] { return s_->Method(c, *r, o); });                                       \
  }
// Server-streaming counterpart: the handler sends its messages through w, so an exception can
// still fail the call after some of them have gone out.
#define PLUMA_FORWARD_WRITER(Method, Req, Msg)                                                         \
  grpc::Status Method(grpc::ServerContext* c, const pluginv2::Req* r, grpc::ServerWriter<pluginv2::Msg>* w) \
      override {                                                                                        \
    return RecoverPanic([&] { return s_->Method(c, *r, w); });                                          \
  }
// Defines one group's forwarder class. METHODS is itself a macro: it receives the two macros above
// and applies one of them to each method of the service. The shared pointer keeps the server
// object alive as long as its forwarder.
#define PLUMA_FORWARDER(Group, name, Svc, METHODS)                                          \
  class name##GRPCServer final : public pluginv2::Svc::Service {                             \
   public:                                                                                       \
    explicit name##GRPCServer(std::shared_ptr<Group##Server> s) : s_(std::move(s)) {}            \
    METHODS(PLUMA_FORWARD_UNARY, PLUMA_FORWARD_WRITER)                                           \
                                                                                                 \
   private:                                                                                      \
    std::shared_ptr<Group##Server> s_;                                                           \
  };
// NewPluginSet expands this same list again, so the classes defined here and the entries added
// there stay in step.
PLUMA_SERVICE_GROUPS(PLUMA_FORWARDER)
#undef PLUMA_FORWARDER
#undef PLUMA_FORWARD_UNARY
#undef PLUMA_FORWARD_WRITER

// An entry owning the forwarder it registers.
template <class Forwarder, class ServerObject>
class ServiceEntry final : public PluginEntry {
 public:
  ServiceEntry(std::shared_ptr<ServerObject> s, std::string serviceName)
      : forwarder_(std::make_unique<Forwarder>(std::move(s))), serviceName_(std::move(serviceName)) {}
  // The builder keeps only a raw pointer to the forwarder, so this entry must outlive the server
  // built from it; Serve declares its plugin set before the server for that order of destruction.
  void GRPCServer(grpc::ServerBuilder& builder) override { builder.RegisterService(forwarder_.get()); }
  std::string ServiceName() const override { return serviceName_; }

 private:
  std::unique_ptr<Forwarder> forwarder_;
  std::string serviceName_;
};

// A null server adds no entry, so its service is never registered. A set one replaces an entry
// already stored under that name.
template <class Forwarder, class ServerObject>
void addEntry(PluginSet& set, const char* name, const std::shared_ptr<ServerObject>& server, const char* service) {
  if (server) set[name] = std::make_shared<ServiceEntry<Forwarder, ServerObject>>(server, service);
}

}  // namespace

PluginSet NewPluginSet(const ServeOpts& opts) {
  // Starting from a copy of the extra plugins lets a standard entry win when both use the same
  // name.
  PluginSet set = opts.ExtraPlugins;
// Only the forwarder type is spelled out, as the server type is deduced from the pointer. #Svc
// turns the service's name into text, which joins "pluginv2." to form the full name that Serve
// lists for reflection.
#define PLUMA_ADD_ENTRY(Group, name, Svc, METHODS) \
  addEntry<name##GRPCServer>(set, k##Group, opts.Group##Server, "pluginv2." #Svc);
  PLUMA_SERVICE_GROUPS(PLUMA_ADD_ENTRY)
#undef PLUMA_ADD_ENTRY
  return set;
}

}  // namespace grpcplugin
