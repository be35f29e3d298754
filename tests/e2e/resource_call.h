// Reading a CallResource answer as the host does: status and headers from
// the first message, the body from all of them.
#pragma once

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <string>

#include "pluginv2/backend.grpc.pb.h"

namespace e2e {

struct ResourceAnswer {
  int code = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

inline ResourceAnswer CallResource(const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* ctx,
                                   const pluginv2::CallResourceRequest& req) {
  auto reader = pluginv2::Resource::NewStub(ch)->CallResource(ctx, req);
  ResourceAnswer a;
  pluginv2::CallResourceResponse msg;
  bool first = true;
  while (reader->Read(&msg)) {
    if (first) {
      a.code = msg.code();
      for (const auto& [k, v] : msg.headers())
        if (v.values_size() > 0) a.headers[k] = v.values(0);
      first = false;
    }
    a.body += msg.body();
  }
  EXPECT_TRUE(reader->Finish().ok());
  return a;
}

}  // namespace e2e
