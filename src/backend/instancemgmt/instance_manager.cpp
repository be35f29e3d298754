/*
 * Caches instances under the key the provider returns and rebuilds one when the provider says it
 * needs an update. Both caching managers follow the same path: look the key up cheaply, and on a
 * miss take that key's exclusive lock, look again, then call NewInstance, so concurrent callers of
 * one key share a single build. They differ in how an instance leaves: one replaces it on demand
 * and disposes it after a delay, the other also drops it once its time runs out. The
 * active-instances gauge rises on creation and falls as instances are retired or evicted.
 */
#include "backend/instancemgmt/instance_manager.h"

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "backend/instancemgmt/locker.h"
#include "backend/log/logger.h"
#include "metrics/plugin_metrics.h"

namespace instancemgmt {

base::Error InstanceManager::Do(const base::Context& ctx, const backend::PluginContext& pc,
                                const InstanceCallbackFunc& fn) {
  if (!fn) return base::Error::New("fn cannot be nil");
  auto inst = Get(ctx, pc);
  if (!inst.ok()) return inst.error();
  // The local result holds a reference, so the instance outlives the callback even if it is
  // replaced meanwhile.
  fn(*inst);
  return {};
}

namespace {

// --- standard strategy --------------------------------------------------------
//
// The cache and the per-key locks live together: each key has one entry
// holding its reader/writer lock and the cached instance. The key map is
// sharded; the hot path takes only shared locks.

class instanceManager final : public InstanceManager {
 public:
  instanceManager(std::shared_ptr<InstanceProvider> provider, std::chrono::milliseconds disposeTTL)
      : provider_(std::move(provider)), disposeTTL_(disposeTTL) {}

  base::Result<InstancePtr> Get(const base::Context& ctx, const backend::PluginContext& pc) override {
    auto key = provider_->GetKey(ctx, pc);
    if (!key.ok()) return key.error();
    // The reference stays valid without the shard lock: entries are never removed, and a rehash
    // moves only the pointers to them.
    entry& e = entryFor(*key);
    {
      std::shared_lock<std::shared_mutex> r(e.mu);
      if (e.cached && !e.retired && !provider_->NeedsUpdate(ctx, pc, *e.cached)) return e.cached->instance;
    }
    // A shared lock can't be upgraded, so another caller may have built or replaced the instance
    // in the gap; the state is therefore checked again below.
    std::unique_lock<std::shared_mutex> w(e.mu);
    if (e.cached && !e.retired) {
      if (!provider_->NeedsUpdate(ctx, pc, *e.cached)) return e.cached->instance;
      retire(e.cached->instance);
      // If NewInstance then fails, the old instance stays in cached but is no longer served, and
      // the next call goes straight to building without retiring it a second time.
      e.retired = true;  // retired once, even if its replacement fails
    }
    auto inst = provider_->NewInstance(ctx, pc);
    if (!inst.ok()) return inst.error();
    e.cached = std::make_unique<CachedInstance>(CachedInstance{pc, *inst});
    e.retired = false;
    // A replaced disposer is subtracted only after its delay, so replacing one takes the gauge
    // from 1 to 2 and back to 1 once the old instance is disposed.
    metrics::PluginsActiveInstances().Inc();
    return *inst;
  }

 private:
  struct entry {
    std::shared_mutex mu;  // the key's lock; guards cached and retired
    std::unique_ptr<CachedInstance> cached;
    bool retired = false;
  };
  static constexpr size_t kShards = 64;
  struct shard {
    std::shared_mutex mu;  // guards entries (entries themselves are never removed)
    std::unordered_map<std::string, std::unique_ptr<entry>> entries;
  };

  entry& entryFor(const std::string& key) {
    shard& s = shards_[std::hash<std::string>{}(key) % kShards];
    {
      std::shared_lock<std::shared_mutex> r(s.mu);
      auto it = s.entries.find(key);
      if (it != s.entries.end()) return *it->second;
    }
    std::unique_lock<std::shared_mutex> w(s.mu);
    auto& slot = s.entries[key];
    // The slot is already filled when another thread added the key between the two locks; its
    // entry must be kept, as callers may hold its mutex.
    if (!slot) slot = std::make_unique<entry>();
    return *slot;
  }

  void retire(const InstancePtr& old) {
    if (auto disposer = std::dynamic_pointer_cast<InstanceDisposer>(old)) {
      // The thread captures copies and not this, because it may outlive the manager; its disposer
      // pointer also keeps the old instance alive through the sleep.
      auto ttl = disposeTTL_;
      std::thread([disposer, ttl] {
        std::this_thread::sleep_for(ttl);
        disposer->Dispose();
        metrics::PluginsActiveInstances().Dec();
      }).detach();
    } else {
      metrics::PluginsActiveInstances().Dec();
    }
  }

  std::shared_ptr<InstanceProvider> provider_;
  std::chrono::milliseconds disposeTTL_;
  std::array<shard, kShards> shards_;
};

// --- expiring strategy ----------------------------------------------------------

// A string-keyed cache whose entries expire ttl after they were last stored;
// a sweeper task removes expired entries every sweepInterval. onEvicted runs
// (outside the cache lock) for every entry deleted or swept.
class expiringCache {
 public:
  using Clock = std::chrono::steady_clock;
  using EvictFunc = std::function<void(const std::string&, const CachedInstance&)>;

  expiringCache(std::chrono::milliseconds ttl, std::chrono::milliseconds sweepInterval, ClockFunc now, EvictFunc onEvicted)
      : ttl_(ttl), now_(now ? std::move(now) : ClockFunc([] { return Clock::now(); })), onEvicted_(std::move(onEvicted)) {
    // Started in the body, after the members it uses are initialized. The predicate makes wait_for
    // return false on a plain timeout, which triggers a sweep, and true once stop_ is set, which
    // ends the loop.
    sweeper_ = std::thread([this, sweepInterval] {
      std::unique_lock<std::mutex> l(stopMu_);
      while (!stopCv_.wait_for(l, sweepInterval, [this] { return stop_; })) {
        // Released during the sweep so that eviction callbacks don't run under stopMu_.
        l.unlock();
        DeleteExpired();
        l.lock();
      }
    });
  }
  ~expiringCache() {
    {
      // Setting the flag under the mutex keeps the notification from falling between the sweeper's
      // check and its wait, which would delay the join by up to a whole sweep interval.
      std::lock_guard<std::mutex> l(stopMu_);
      stop_ = true;
    }
    stopCv_.notify_all();
    sweeper_.join();
  }

  std::optional<CachedInstance> Get(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = items_.find(key);
    // An entry counts as gone from the exact moment of expiry, swept or not: stored at 0 with a
    // ttl of 60 minutes, it is served at 59 but not at 60. Reading doesn't extend it.
    if (it == items_.end() || it->second.expires <= now_()) return std::nullopt;
    return it->second.value;
  }
  // Stores v with a fresh expiry. An entry it replaces that holds another
  // instance (an expired one not swept yet) is evicted like a deletion, so
  // every instance that leaves the cache is disposed and counted once.
  void Set(const std::string& key, CachedInstance v) {
    std::optional<CachedInstance> replaced;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = items_.find(key);
      if (it != items_.end() && it->second.value.instance != v.instance) replaced = std::move(it->second.value);
      items_[key] = item{std::move(v), now_() + ttl_};
    }
    if (replaced) onEvicted_(key, *replaced);
  }
  // Restarts the expiry of the entry when it still holds instance and has
  // not expired; false when it is gone, expired or replaced meanwhile.
  bool Touch(const std::string& key, const InstancePtr& instance) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = items_.find(key);
    auto now = now_();
    // Comparing the pointer stops a caller that looked up an old instance from prolonging the one
    // that replaced it.
    if (it == items_.end() || it->second.expires <= now || it->second.value.instance != instance) return false;
    it->second.expires = now + ttl_;
    return true;
  }
  // Does nothing when the key is absent, for example because the sweep took it first. Removal
  // happens under mu_, so only one of the two passes the entry to onEvicted_.
  void Delete(const std::string& key) {
    std::optional<CachedInstance> removed;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = items_.find(key);
      if (it == items_.end()) return;
      removed = std::move(it->second.value);
      items_.erase(it);
    }
    onEvicted_(key, *removed);
  }
  void DeleteExpired() {
    // Expired entries are collected first and evicted after unlocking, so a slow Dispose doesn't
    // block lookups.
    std::vector<std::pair<std::string, CachedInstance>> removed;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto now = now_();
      for (auto it = items_.begin(); it != items_.end();) {
        if (it->second.expires <= now) {
          removed.emplace_back(it->first, std::move(it->second.value));
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& [k, v] : removed) onEvicted_(k, v);
  }

 private:
  struct item {
    CachedInstance value;
    Clock::time_point expires;
  };
  std::chrono::milliseconds ttl_;
  ClockFunc now_;
  EvictFunc onEvicted_;
  std::mutex mu_;  // guards items_
  std::unordered_map<std::string, item> items_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread sweeper_;
};

class instanceManagerWithTTL final : public InstanceManager {
 public:
  instanceManagerWithTTL(std::shared_ptr<InstanceProvider> provider, std::chrono::milliseconds ttl,
                         std::chrono::milliseconds sweep, ClockFunc now)
      : provider_(std::move(provider)), cache_(ttl, sweep, std::move(now), [](const std::string& key, const CachedInstance& ci) {
          // Dispose runs at once, on the thread that evicts: the sweeper, or a caller inside Get.
          if (auto d = std::dynamic_pointer_cast<InstanceDisposer>(ci.instance)) d->Dispose();
          backend::log::DefaultLogger()->Debug("Evicted instance", {"key", key});
          metrics::PluginsActiveInstances().Dec();
        }) {}

  base::Result<InstancePtr> Get(const base::Context& ctx, const backend::PluginContext& pc) override {
    auto key = provider_->GetKey(ctx, pc);
    if (!key.ok()) return key.error();
    // Reuse restarts the expiry; when the sweep took the entry in between,
    // the locked path below builds a new one.
    if (auto ci = cache_.Get(*key); ci && !provider_->NeedsUpdate(ctx, pc, *ci) && cache_.Touch(*key, ci->instance))
      return ci->instance;
    locker_.Lock(*key);
    // Releases the key on every way out, including errors and exceptions. It refers to the key
    // string, which is declared earlier and so outlives it.
    struct unlock {
      locker& l;
      const std::string& k;
      ~unlock() { l.Unlock(k); }
    } guard{locker_, *key};
    if (auto ci = cache_.Get(*key)) {
      if (!provider_->NeedsUpdate(ctx, pc, *ci) && cache_.Touch(*key, ci->instance)) return ci->instance;
      // The old instance goes before the new one is built; if NewInstance fails, the key is left
      // empty and the next call tries again.
      cache_.Delete(*key);
    }
    auto inst = provider_->NewInstance(ctx, pc);
    if (!inst.ok()) return inst.error();
    // May evict an expired leftover under this key, lowering the gauge by one before the line
    // below raises it again.
    cache_.Set(*key, CachedInstance{pc, *inst});
    metrics::PluginsActiveInstances().Inc();
    return *inst;
  }

 private:
  std::shared_ptr<InstanceProvider> provider_;
  locker locker_;
  expiringCache cache_;
};

// --- wrapper ----------------------------------------------------------------------

class instanceManagerWrapper final : public InstanceManager {
 public:
  instanceManagerWrapper(std::shared_ptr<InstanceProvider> provider, InstanceManagerPtr standard, InstanceManagerPtr ttl)
      : provider_(std::move(provider)), standardManager_(std::move(standard)), ttlManager_(std::move(ttl)) {}

  base::Result<InstancePtr> Get(const base::Context& ctx, const backend::PluginContext& pc) override {
    return pick(pc).Get(ctx, pc);
  }
  base::Error Do(const base::Context& ctx, const backend::PluginContext& pc, const InstanceCallbackFunc& fn) override {
    return pick(pc).Do(ctx, pc, fn);
  }

 private:
  InstanceManager& pick(const backend::PluginContext& pc) {
    // Without a host configuration the standard manager is used. Each manager has its own cache,
    // so calls that differ in the toggle can get different instances for the same key.
    if (pc.VantoraConfig && pc.VantoraConfig->FeatureToggleEnabled(kTTLInstanceManagerToggle)) return *ttlManager_;
    return *standardManager_;
  }
  std::shared_ptr<InstanceProvider> provider_;
  InstanceManagerPtr standardManager_;
  InstanceManagerPtr ttlManager_;
};

}  // namespace

InstanceManagerPtr New(std::shared_ptr<InstanceProvider> provider, std::chrono::milliseconds disposeTTL) {
  // Checked here because Get uses the provider without testing it.
  if (!provider) throw std::invalid_argument("provider cannot be nil");
  return std::make_shared<instanceManager>(std::move(provider), disposeTTL);
}

InstanceManagerPtr NewTTLInstanceManager(std::shared_ptr<InstanceProvider> provider, std::chrono::milliseconds ttl,
                                         std::chrono::milliseconds sweepInterval, ClockFunc now) {
  if (!provider) throw std::invalid_argument("provider cannot be nil");
  return std::make_shared<instanceManagerWithTTL>(std::move(provider), ttl, sweepInterval, std::move(now));
}

InstanceManagerPtr NewInstanceManagerWrapper(std::shared_ptr<InstanceProvider> provider) {
  if (!provider) throw std::invalid_argument("provider cannot be nil");
  // The provider is copied, not moved, because both managers and the wrapper share it. Building
  // the expiring manager starts its sweeper thread even if the toggle is never on.
  return NewInstanceManagerWrapper(provider, New(provider), NewTTLInstanceManager(provider));
}

InstanceManagerPtr NewInstanceManagerWrapper(std::shared_ptr<InstanceProvider> provider, InstanceManagerPtr standard,
                                             InstanceManagerPtr ttl) {
  if (!provider) throw std::invalid_argument("provider cannot be nil");
  // Both managers must be non-null, since pick dereferences the one it chooses.
  return std::make_shared<instanceManagerWrapper>(std::move(provider), std::move(standard), std::move(ttl));
}

}  // namespace instancemgmt
