// A plugin executable for exercising the framework serve loop: QueryData
// with ref id "panic" throws, "print" writes to standard output; other
// queries get an empty answer.
#include <cstdio>
#include <stdexcept>

#include "backend/grpcplugin/servers.h"

namespace {

class TestData : public grpcplugin::DataServer {
 public:
  grpc::Status QueryData(grpc::ServerContext*, const pluginv2::QueryDataRequest& req,
                         pluginv2::QueryDataResponse* resp) override {
    for (const auto& q : req.queries()) {
      if (q.refid() == "panic") throw std::runtime_error("boom in " + q.refid());
      if (q.refid() == "print") {
        fputs("hello through stdio\n", stdout);
        fflush(stdout);
      }
      (*resp->mutable_responses())[q.refid()].set_status(200);
    }
    return grpc::Status::OK;
  }
  grpc::Status QueryChunkedData(grpc::ServerContext*, const pluginv2::QueryChunkedDataRequest&,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented");
  }
};

}  // namespace

int main() {
  grpcplugin::ServeOpts opts;
  opts.DataServer = std::make_shared<TestData>();
  return grpcplugin::Serve(opts) ? 1 : 0;
}
