#include "framing/utils/jq_watchdog.h"

extern "C" {
#include <jq.h>
}

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace utils {

struct JqWatch::Entry {
  jq_state* jq;
  const base::Context* ctx;
  std::atomic<bool>* stopped;
};

namespace {

// How often running filters are looked at: well inside the 100 ms a query
// may overrun its deadline.
constexpr std::chrono::milliseconds kPollInterval{10};

class Watchdog {
 public:
  static Watchdog& Get() {
    static auto* w = new Watchdog();  // lives as long as the process
    return *w;
  }

  uint64_t Add(jq_state* jq, const base::Context* ctx, std::atomic<bool>* stopped) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    uint64_t id = ++lastId_;
    running_.emplace(id, JqWatch::Entry{jq, ctx, stopped});
    cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    running_.erase(id);
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (running_.empty()) cv_.wait(lock, [this] { return !running_.empty(); });
      cv_.wait_for(lock, kPollInterval);
      // Halting under the lock: a filter is only halted while its Run is
      // still inside libjq (its watch removes it before returning).
      for (auto it = running_.begin(); it != running_.end();) {
        const JqWatch::Entry& e = it->second;
        if (e.ctx->Done()) {
          // Marked before the halt: a Run that sees the halt must also
          // see why, or it would take it for the filter's own halt.
          e.stopped->store(true, std::memory_order_release);
          if (!jq_halted(e.jq)) jq_halt(e.jq, jv_invalid(), jv_null());
          it = running_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, JqWatch::Entry> running_;
  uint64_t lastId_ = 0;
  std::thread thread_;
};

}  // namespace

JqWatch::JqWatch(jq_state* jq, const base::Context* ctx) {
  if (ctx) id_ = Watchdog::Get().Add(jq, ctx, &stopped_);
}

JqWatch::~JqWatch() {
  if (id_) Watchdog::Get().Remove(id_);
}

}  // namespace utils
