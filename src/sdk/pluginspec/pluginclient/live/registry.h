// The live queries one data source instance has issued keys for. A key
// stays known while it is used (issued again, subscribed, run) and for
// kKeyTTL after; the registry holds at most kMaxKeys, forgetting the least
// recently used first. A key it forgot (or that another instance issued)
// answers "not found": the host then asks the query again and gets a key.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/pluginspec/pluginclient/live/live_query.h"

namespace pluginclient::live {

class Registry {
 public:
  static constexpr std::chrono::hours kKeyTTL{6};
  static constexpr size_t kMaxKeys = 10000;
  using Clock = std::chrono::steady_clock;

  explicit Registry(size_t maxKeys = kMaxKeys, Clock::duration ttl = kKeyTTL) : maxKeys_(maxKeys), ttl_(ttl) {}

  // Records (or refreshes) the query behind key.
  void Issue(const std::string& key, LiveQuery query);
  // The query behind key, refreshing its expiry; empty when unknown or expired.
  std::optional<LiveQuery> Find(const std::string& key);
  size_t Size() const;

 private:
  struct Entry {
    LiveQuery query;
    Clock::time_point used;
    std::list<std::string>::iterator order;
  };
  void touch(Entry& e);

  size_t maxKeys_;
  Clock::duration ttl_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::list<std::string> order_;  // most recently used first
};

}  // namespace pluginclient::live
