// Upstream answers in the shared state, for every replica: one entry per
// digest (instance, service and request key), kept for the cache TTL.
// Answers larger than the configured bound are not stored.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "backend/httpclient/httpclient.h"
#include "sdk/pluginspec/pluginclient/upstream/shared_state.h"

namespace pluginclient::upstream {

struct SharedHit {
  httpclient::Response response;
  std::chrono::milliseconds age{0};  // since a replica received it
};

// nullopt on a miss and when the shared state cannot answer.
std::optional<SharedHit> SharedCacheGet(const SharedState& state, const std::string& digest);
void SharedCachePut(const SharedState& state, const std::string& digest, const httpclient::Response& response,
                    std::chrono::milliseconds ttl);

// Milliseconds since the Unix epoch, now.
int64_t WallClockMs();

}  // namespace pluginclient::upstream
