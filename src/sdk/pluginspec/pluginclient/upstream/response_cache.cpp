#include "sdk/pluginspec/pluginclient/upstream/response_cache.h"

#include <cstdlib>

#include "backend/log/logger.h"

namespace pluginclient::upstream {

namespace {

// Bookkeeping of one entry (list node, index slot, response object).
constexpr size_t kEntryOverhead = 256;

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
    if (n > (SIZE_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<size_t>(*p - '0');
  }
  return n;
}

ResponseCache& ResponseCache::Process() {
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
  std::shared_ptr<const httpclient::Response> found;
  Clock::time_point storedAt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (now >= it->second->expiresAt) {
      eraseLocked(it->second);
      return std::nullopt;
    }
    lru_.splice(lru_.begin(), lru_, it->second);
    found = it->second->response;
    storedAt = it->second->storedAt;
  }
  // The copy is made outside the lock.
  return Hit{*found, now - storedAt};
}

std::optional<ResponseCache::Clock::time_point> ResponseCache::FreshSince(const std::string& key,
                                                                          Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  if (now >= it->second->expiresAt) {
    eraseLocked(it->second);
    return std::nullopt;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->storedAt;
}

void ResponseCache::Put(const std::string& key, const httpclient::Response& response, Clock::time_point now,
                        Clock::duration ttl) {
  size_t cost = costOf(key, response);
  if (cost > maxBytes_) return;
  auto stored = std::make_shared<const httpclient::Response>(response);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) eraseLocked(it->second);
  while (!lru_.empty() && bytes_ + cost > maxBytes_) eraseLocked(std::prev(lru_.end()));
  lru_.push_front(Entry{key, std::move(stored), now, now + ttl, cost});
  index_.emplace(lru_.front().key, lru_.begin());
  bytes_ += cost;
}

void ResponseCache::eraseLocked(Lru::iterator it) {
  bytes_ -= it->bytes;
  index_.erase(it->key);
  lru_.erase(it);
}

size_t ResponseCache::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

size_t ResponseCache::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.size();
}

}  // namespace pluginclient::upstream
