#include "backend/httpclient/connection_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/descriptor_limit.h"

namespace httpclient {

namespace {

void destroy(const Handle& h) {
  if (h.easy) curl_easy_cleanup(h.easy);
  if (h.multi) curl_multi_cleanup(h.multi);
  delete h.state;
  delete h.watch;
}

// Every pool of the process, the shared ones by key, the count of idle
// handles across them, and the sweeper that closes idle handles. Never
// destroyed: the sweeper runs until the process ends.
class Registry {
 public:
  std::shared_ptr<ConnectionPool> Shared(const std::string& key, PoolLimits limits) {
    std::lock_guard<std::mutex> g(mu_);
    auto& slot = shared_[key];
    if (auto p = slot.lock()) return p;
    auto p = std::make_shared<ConnectionPool>(limits);
    slot = p;
    trackLocked(p);
    return p;
  }
  std::shared_ptr<ConnectionPool> Private(PoolLimits limits) {
    auto p = std::make_shared<ConnectionPool>(limits);
    std::lock_guard<std::mutex> g(mu_);
    trackLocked(p);
    return p;
  }

  std::atomic<size_t> idle{0};

 private:
  void trackLocked(const std::shared_ptr<ConnectionPool>& p) {
    all_.push_back(p);
    if (sweeping_) return;
    // Without a thread to spare the pools still work; idle handles then
    // wait for the next pool made to start the sweeper.
    try {
      std::thread([this] { sweepLoop(); }).detach();
      sweeping_ = true;
    } catch (const std::system_error&) {
    }
  }

  void sweepLoop() {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::vector<std::shared_ptr<ConnectionPool>> live;
      {
        std::lock_guard<std::mutex> g(mu_);
        live.reserve(all_.size());
        std::erase_if(all_, [&](const std::weak_ptr<ConnectionPool>& w) {
          auto p = w.lock();
          if (!p) return true;
          live.push_back(std::move(p));
          return false;
        });
        std::erase_if(shared_, [](const auto& kv) { return kv.second.expired(); });
      }
      const auto now = std::chrono::steady_clock::now();
      for (const auto& p : live) p->CloseIdle(now);
      // A pool whose last client went away meanwhile is freed here.
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<ConnectionPool>> shared_;
  std::vector<std::weak_ptr<ConnectionPool>> all_;
  bool sweeping_ = false;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

size_t ProcessIdleLimit() {
  static const size_t limit = [] {
    int64_t fds = base::DescriptorLimit();
    if (fds < 0) return size_t{512};
    return std::clamp<size_t>(static_cast<size_t>(fds / 16), 4, 512);
  }();
  return limit;
}

ConnectionPool::ConnectionPool(PoolLimits limits) : limits_(limits) {
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionPool::~ConnectionPool() {
  registry().idle -= idle_.size();
  for (const auto& i : idle_) destroy(i.handle);
  curl_share_cleanup(share_);
}

void ConnectionPool::lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
  static_cast<ConnectionPool*>(user)->locks_[static_cast<size_t>(d)].lock();
}

void ConnectionPool::unlock(CURL*, curl_lock_data d, void* user) {
  static_cast<ConnectionPool*>(user)->locks_[static_cast<size_t>(d)].unlock();
}

Handle ConnectionPool::Take(int* sysErrno) {
  *sysErrno = 0;
  {
    std::lock_guard<std::mutex> g(idleMu_);
    if (!idle_.empty()) {
      Handle h = idle_.back().handle;
      idle_.pop_back();
      registry().idle--;
      return h;
    }
  }
  // A new handle costs descriptors (the multi handle's wake-up pair, then
  // its connection).
  if (base::DescriptorsExhausted()) {
    *sysErrno = EMFILE;
    return Handle{};
  }
  errno = 0;
  Handle h{curl_easy_init(), curl_multi_init(), new HandshakeWatch, new HandleState};
  if (!h.easy || !h.multi) {
    *sysErrno = errno;
    destroy(h);
    return Handle{};
  }
  // One transfer at a time per handle: a few connections cover redirects
  // to other hosts.
  curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 4L);
  return h;
}

void ConnectionPool::Give(const Handle& h) {
  // The error buffer, the set-up data and the transfer record live on the
  // stack of the transfer that set them.
  curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h.easy, CURLOPT_SSL_CTX_DATA, nullptr);
  curl_easy_setopt(h.easy, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h.easy, CURLOPT_HEADERDATA, nullptr);
  {
    std::lock_guard<std::mutex> g(idleMu_);
    if (idle_.size() < limits_.maxIdle && registry().idle < ProcessIdleLimit()) {
      registry().idle++;
      idle_.push_back({h, std::chrono::steady_clock::now()});
      return;
    }
  }
  destroy(h);
}

void ConnectionPool::CloseIdle(std::chrono::steady_clock::time_point now) {
  std::vector<Handle> expired;
  {
    std::lock_guard<std::mutex> g(idleMu_);
    auto end = std::find_if(idle_.begin(), idle_.end(),
                            [&](const idleHandle& i) { return now - i.since < limits_.idleTimeout; });
    for (auto it = idle_.begin(); it != end; ++it) expired.push_back(it->handle);
    idle_.erase(idle_.begin(), end);
    registry().idle -= expired.size();
  }
  for (const Handle& h : expired) destroy(h);
}

size_t ConnectionPool::IdleCount() {
  std::lock_guard<std::mutex> g(idleMu_);
  return idle_.size();
}

std::shared_ptr<ConnectionPool> SharedPool(const std::string& configKey, const std::string& origin,
                                           PoolLimits limits) {
  std::string key = configKey;
  key += '\n';
  key += origin;
  return registry().Shared(key, limits);
}

std::shared_ptr<ConnectionPool> PrivatePool(PoolLimits limits) { return registry().Private(limits); }

}  // namespace httpclient
