/*
 * Maps expression text to a shared compiled Expression. Hits need only a shared lock; a miss
 * compiles with no lock held, so slow compilations don't block other callers.
 */
#include "jsonata/compiled_cache.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace jsonata {

namespace {

class compiledCache {
 public:
  base::Result<std::shared_ptr<const Expression>> Get(std::string_view text) {
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      auto it = cache_.find(std::string(text));
      if (it != cache_.end()) return it->second;
    }
    auto compiled = Expression::Compile(text);
    if (!compiled.ok()) return compiled.error();
    auto expr = std::make_shared<const Expression>(std::move(*compiled));
    std::unique_lock<std::shared_mutex> lock(mu_);
    // Expressions already handed out survive the clearing through their shared_ptr.
    if (cache_.size() >= kMaxEntries) cache_.clear();
    // Two threads may compile the same text at once; emplace keeps the first entry, and the later
    // thread returns its own copy.
    cache_.emplace(std::string(text), expr);
    return expr;
  }

 private:
  static constexpr size_t kMaxEntries = 512;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Expression>> cache_;
};

}  // namespace

base::Result<std::shared_ptr<const Expression>> CompileCached(std::string_view text) {
  static auto* cache = new compiledCache();  // lives as long as the process
  return cache->Get(text);
}

}  // namespace jsonata
