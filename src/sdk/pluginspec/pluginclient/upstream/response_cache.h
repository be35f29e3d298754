// Successful upstream answers kept for a time, bounded in bytes for the
// whole process with the least recently used entries going first. Each
// data source instance's Upstream puts its own prefix before the
// RequestKey (request_key.h) of a request, so answers never cross data
// sources. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "backend/httpclient/httpclient.h"
#include "sdk/pluginspec/pluginclient/upstream/bounded_lru.h"

namespace pluginclient::upstream {

class ResponseCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kDefaultMaxBytes = 64u << 20;
  static constexpr size_t kDefaultFrontBytes = 8u << 20;  // with PLUMA_REDIS_URL set

  explicit ResponseCache(size_t maxBytes) : entries_(maxBytes) {}

  // The process's cache, bounded by PLUMA_CACHE_MAX_BYTES (bytes, default
  // 64 MiB, or 8 MiB in front of a shared cache; 0 keeps nothing).
  static ResponseCache& Process();

  struct Hit {
    httpclient::Response response;  // the caller's own copy
    Clock::duration age;
  };
  // The entry under key while it is fresh; an expired one is dropped.
  std::optional<Hit> Get(const std::string& key, Clock::time_point now);
  // When the fresh entry under key was stored (and it counts as used); an
  // expired one is dropped. No copy is made.
  std::optional<Clock::time_point> FreshSince(const std::string& key, Clock::time_point now);
  // Stores (or replaces) an answer for ttl. An answer larger than the whole
  // bound is not kept.
  void Put(const std::string& key, const httpclient::Response& response, Clock::time_point now,
           Clock::duration ttl);

  // What the entries count against the bound: keys, header fields, bodies
  // and a fixed overhead per entry.
  size_t Bytes() const;
  size_t Entries() const;
  size_t MaxBytes() const { return entries_.MaxBytes(); }

 private:
  BoundedLru<httpclient::Response> entries_;
};

// PLUMA_CACHE_MAX_BYTES as a byte count: digits only; nullopt otherwise.
std::optional<size_t> ParseByteCount(const char* text);

}  // namespace pluginclient::upstream
