// Reader/writer locks by key. A key's lock is created on first use and kept
// for the life of the process; the key map is sharded so that keys in
// different shards never touch the same mutex.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace instancemgmt {

class locker {
 public:
  void Lock(const std::string& key) { get(key, true)->lock(); }
  void Unlock(const std::string& key) { get(key, false)->unlock(); }
  void RLock(const std::string& key) { get(key, true)->lock_shared(); }
  void RUnlock(const std::string& key) { get(key, false)->unlock_shared(); }

 private:
  // Throws std::logic_error("lock for key '<key>' not initialized") when
  // create is false and the key was never locked.
  std::shared_mutex* get(const std::string& key, bool create);

  static constexpr size_t kShards = 64;
  struct Shard {
    std::shared_mutex mu;  // guards locks
    std::unordered_map<std::string, std::unique_ptr<std::shared_mutex>> locks;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace instancemgmt
