/*
 * Finds a key's mutex under the shard's shared lock, or adds it under the exclusive one; the
 * caller then locks it.
 */
#include "backend/instancemgmt/locker.h"

#include <stdexcept>

namespace instancemgmt {

std::shared_mutex* locker::get(const std::string& key, bool create) {
  Shard& s = shards_[std::hash<std::string>{}(key) % kShards];
  {
    std::shared_lock<std::shared_mutex> r(s.mu);
    auto it = s.locks.find(key);
    if (it != s.locks.end()) return it->second.get();
  }
  if (!create) throw std::logic_error("lock for key '" + key + "' not initialized");
  std::unique_lock<std::shared_mutex> w(s.mu);
  auto& slot = s.locks[key];
  // Already set if another thread added the key between the two locks.
  if (!slot) slot = std::make_unique<std::shared_mutex>();
  return slot.get();
}

}  // namespace instancemgmt
