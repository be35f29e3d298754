/*
 * Keeps upstream answers in memory on top of BoundedLru, which holds the entries and their times
 * and costs. Put weighs an answer with costOf and stores a shared, constant copy; Get finds that
 * copy and duplicates it for the caller. Process builds the one instance of the process from the
 * environment on first use.
 */
#include "sdk/pluginspec/pluginclient/upstream/response_cache.h"

#include <cstdlib>

#include "backend/log/logger.h"

namespace pluginclient::upstream {

namespace {

// Bookkeeping of one entry (list node, index slot, response object).
constexpr size_t kEntryOverhead = 256;

// Estimates the memory an entry takes, which is what the byte bound counts. A 100-byte key, a
// 1000-byte body, a 6-byte status, an 8-byte protocol and a 30-byte URL without header fields cost
// 256 + 1144 = 1400.
size_t costOf(const std::string& key, const httpclient::Response& r) {
  size_t n = kEntryOverhead + key.size() + r.Body.size() + r.Status.size() + r.Proto.size() + r.URL.size();
  for (const auto& [k, v] : r.Headers.Fields()) n += k.size() + v.size() + 2 * sizeof(std::string);
  return n;
}

}  // namespace

std::optional<size_t> ParseByteCount(const char* text) {
  if (!text || !*text) return std::nullopt;
  size_t n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    // Stops before the next step could overflow, allowing for the largest digit: n * 10 + 9 must
    // still fit in size_t.
    if (n > (SIZE_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<size_t>(*p - '0');
  }
  return n;
}

ResponseCache& ResponseCache::Process() {
  // Runs once, even with concurrent first callers, so later changes to the environment have no
  // effect. The cache is never deleted and stays usable while other static objects are destroyed
  // at exit.
  static ResponseCache* cache = [] {
    const char* env = std::getenv("PLUMA_CACHE_MAX_BYTES");
    auto bound = ParseByteCount(env);
    // In front of a shared cache the process keeps a small one.
    const char* shared = std::getenv("PLUMA_REDIS_URL");
    const size_t byDefault = shared && *shared ? kDefaultFrontBytes : kDefaultMaxBytes;
    if (env && *env && !bound)
      backend::log::DefaultLogger()->Warn("invalid PLUMA_CACHE_MAX_BYTES, using the default",
                                          {"value", std::string(env), "default", byDefault});
    return new ResponseCache(bound.value_or(byDefault));
  }();
  return *cache;
}

std::optional<ResponseCache::Hit> ResponseCache::Get(const std::string& key, Clock::time_point now) {
  auto found = entries_.Get(key, now);
  if (!found) return std::nullopt;
  // The copy is made outside the store's lock.
  return Hit{*found->value, now - found->storedAt};
}

std::optional<ResponseCache::Clock::time_point> ResponseCache::FreshSince(const std::string& key,
                                                                          Clock::time_point now) {
  auto found = entries_.Get(key, now);
  if (!found) return std::nullopt;
  return found->storedAt;
}

void ResponseCache::Put(const std::string& key, const httpclient::Response& response, Clock::time_point now,
                        Clock::duration ttl) {
  size_t cost = costOf(key, response);
  // Tested before the copy below, so an answer that cannot fit costs no allocation.
  if (cost > entries_.MaxBytes()) return;
  entries_.Put(key, std::make_shared<const httpclient::Response>(response), now, now + ttl, cost);
}

size_t ResponseCache::Bytes() const { return entries_.Bytes(); }

size_t ResponseCache::Entries() const { return entries_.Entries(); }

}  // namespace pluginclient::upstream
