// pluma-host resource METHOD PATH: one CallResource call, as the editors make.
#include <iostream>

#include "command.h"
#include "pluginv2/backend.grpc.pb.h"
#include "rpc_failure.h"

namespace plumahost {

namespace {

// Sends one request and reads the answer as a stream. The first message supplies the status code
// and headers, which go to standard error; the bodies of all messages go to standard output in
// order of arrival, so a large answer is not gathered in memory first.
class ResourceCommand : public Command {
 public:
  explicit ResourceCommand(CLI::App& parent)
      : Command(parent.add_subcommand("resource", "one resource call, e.g. resource GET /spec/query")) {
    app_->add_option("method", method_, "HTTP method")->required()->check(CLI::IsMember({"GET", "POST", "PUT", "PATCH", "DELETE"}));
    app_->add_option("path", path_, "resource path, e.g. /spec/query")->required();
    app_->add_option("-d,--body", body_, "request body (sent as application/json)");
  }

  int Run(RunContext& ctx) override {
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = BuildPluginContext(ctx, ctx.settings);
    req.set_method(method_);
    req.set_url(path_);
    // One leading slash is dropped here while the url keeps it: /spec/query gives the path
    // spec/query.
    req.set_path(!path_.empty() && path_[0] == '/' ? path_.substr(1) : path_);
    req.set_body(body_);
    if (!body_.empty()) (*req.mutable_headers())["Content-Type"].add_values("application/json");
    auto call = CallContext(ctx.options);
    auto reader = pluginv2::Resource::NewStub(ctx.session->channel())->CallResource(call.get(), req);
    pluginv2::CallResourceResponse msg;
    bool first = true;
    int code = 0;
    // Read returns false both at the normal end and on failure, so only Finish below tells which
    // it was.
    while (reader->Read(&msg)) {
      if (first) {
        code = msg.code();
        std::cerr << "status " << code << "\n";
        for (const auto& [k, v] : msg.headers())
          for (const auto& value : v.values()) std::cerr << k << ": " << value << "\n";
        first = false;
      }
      std::cout << msg.body();
    }
    grpc::Status st = reader->Finish();
    if (!st.ok()) {
      std::cerr << DescribeRpcFailure("resource call", st, ctx.options) << "\n";
      return 1;
    }
    std::cout << "\n";
    // A stream without messages leaves code at 0 and so counts as failure, like a 404; a 204
    // returns 0.
    return code >= 200 && code < 300 ? 0 : 1;
  }

 private:
  std::string method_, path_, body_;
};

}  // namespace

std::unique_ptr<Command> NewResourceCommand(CLI::App& parent) { return std::make_unique<ResourceCommand>(parent); }

}  // namespace plumahost
