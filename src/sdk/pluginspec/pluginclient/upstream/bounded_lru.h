// A store of shared, immutable values by key, each with the time it was
// stored and the time it expires, bounded in bytes: the least recently used
// entries go first. Safe for concurrent use. The response cache and the
// framed answers both keep their entries in one.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pluginclient::upstream {

template <class T>
class BoundedLru {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BoundedLru(size_t maxBytes) : maxBytes_(maxBytes) {}

  struct Found {
    std::shared_ptr<const T> value;
    Clock::time_point storedAt;
  };
  // The fresh entry under key, which counts as used. An expired one, or
  // one stored at another time than storedAt when that is given, is dropped.
  std::optional<Found> Get(std::string_view key, Clock::time_point now,
                           std::optional<Clock::time_point> storedAt = std::nullopt) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    Entry& e = *it->second;
    if (now >= e.expiresAt || (storedAt && e.storedAt != *storedAt)) {
      eraseLocked(it->second);
      return std::nullopt;
    }
    lru_.splice(lru_.begin(), lru_, it->second);
    return Found{e.value, e.storedAt};
  }

  // Stores (or replaces) value under key; cost is what it counts against
  // the bound. Nothing is kept when cost exceeds the whole bound.
  void Put(const std::string& key, std::shared_ptr<const T> value, Clock::time_point storedAt,
           Clock::time_point expiresAt, size_t cost) {
    if (cost > maxBytes_) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) eraseLocked(it->second);
    while (!lru_.empty() && bytes_ + cost > maxBytes_) eraseLocked(std::prev(lru_.end()));
    lru_.push_front(Entry{key, std::move(value), storedAt, expiresAt, cost});
    index_.emplace(lru_.front().key, lru_.begin());
    bytes_ += cost;
  }

  size_t Bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }
  size_t Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lru_.size();
  }
  size_t MaxBytes() const { return maxBytes_; }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const T> value;
    Clock::time_point storedAt, expiresAt;
    size_t bytes = 0;
  };
  using Lru = std::list<Entry>;  // most recently used first

  void eraseLocked(typename Lru::iterator it) {
    bytes_ -= it->bytes;
    index_.erase(it->key);
    lru_.erase(it);
  }

  const size_t maxBytes_;
  mutable std::mutex mu_;
  Lru lru_;
  std::unordered_map<std::string_view, typename Lru::iterator> index_;  // views into Entry::key
  size_t bytes_ = 0;
};

}  // namespace pluginclient::upstream
