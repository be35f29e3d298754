// The rate limit of a service and data source held in the shared state, so
// that it holds for all replicas together: the same schedule as the local
// TokenBucket (a generic cell rate algorithm: the theoretical arrival time
// of the next request, `interval` per request, a burst running up to
// `tolerance` ahead), kept by one atomic script on the server's clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "sdk/pluginspec/pluginclient/upstream/shared_state.h"

namespace pluginclient::upstream {

struct SharedReservation {
  bool granted = false;
  std::chrono::microseconds wait{0};  // until the slot, when granted
};

// Reserves the next slot of bucket when it comes within longestWait (none:
// any); nothing is reserved when it does not. nullopt when the shared state
// cannot answer (the caller uses its local bucket).
std::optional<SharedReservation> SharedReserve(const SharedState& state, const std::string& bucketDigest,
                                               std::chrono::microseconds interval, std::chrono::microseconds tolerance,
                                               std::optional<std::chrono::microseconds> longestWait);
// Gives an unused reserved slot back.
void SharedRelease(const SharedState& state, const std::string& bucketDigest, std::chrono::microseconds interval);

}  // namespace pluginclient::upstream
