// Reads propagation headers straight from the metadata of an incoming gRPC
// call (keys arrive lower case), without copying it.
#pragma once

#include <grpcpp/support/string_ref.h>

#include <map>

#include "backend/tracing/propagation.h"

namespace tracing {

class GrpcMetadataCarrier final : public TextMapCarrier {
 public:
  using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;
  explicit GrpcMetadataCarrier(const Metadata& md) : md_(&md) {}

  std::optional<std::string_view> Get(std::string_view key) const override {
    auto it = md_->find(grpc::string_ref(key.data(), key.size()));
    if (it == md_->end()) return std::nullopt;
    return std::string_view(it->second.data(), it->second.size());
  }
  // Incoming metadata is read-only.
  void Set(std::string_view, std::string_view) override {}
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : *md_) keys.emplace_back(k.data(), k.size());
    return keys;
  }

 private:
  const Metadata* md_;
};

}  // namespace tracing
