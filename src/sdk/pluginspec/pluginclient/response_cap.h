// How many response-body bytes one query may read. The host's response
// limit wins when it sets one; otherwise a process-wide cap keeps a hostile
// or broken service from exhausting the memory every data source shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "backend/httpclient/httpclient.h"
#include "base/context.h"

namespace pluginclient {

inline constexpr const char* kMaxResponseBytesEnv = "PLUMA_MAX_RESPONSE_BYTES";
inline constexpr int64_t kDefaultMaxResponseBytes = int64_t{256} << 20;

// The cap from PLUMA_MAX_RESPONSE_BYTES: the default when unset or not a
// non-negative decimal integer; 0 turns the cap off.
int64_t MaxResponseBytes();

// Body bytes read so far by the requests of one query (all its pages).
struct ResponseBytesCounter {
  std::atomic<int64_t> read{0};
};

// A child context whose requests count their bodies in a fresh counter.
base::Context WithResponseBytesCounter(const base::Context& ctx);

// Sets the body limit of a request made under ctx: the host's response
// limit, else the cap; both over the bytes the query has already read.
void ApplyResponseLimit(const base::Context& ctx, httpclient::DoOptions& opts);

// Adds a received body to the query's counter, if it has one.
void CountResponseBytes(const base::Context& ctx, int64_t n);

}  // namespace pluginclient
