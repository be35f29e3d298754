#include "sdk/pluginspec/pluginclient/upstream/coalescer.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace pluginclient::upstream {

// One transfer and the callers waiting for it. Guarded by mu; the map entry
// (see Flights) is only touched under the map's lock, taken first.
struct Coalescer::Flight {
  std::string key;  // the map's key is a view of this
  Flights* flights = nullptr;
  base::Context first;  // the caller running the transfer
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // outcome is there
  bool abandoned = false;  // every waiter left; the transfer is being cancelled
  int followers = 0;       // joined callers still waiting
  std::shared_ptr<const Outcome> outcome;
  TransferState state;
  std::function<void()> cancel;  // cancels the transfer's context
};

// One shard of the flights in the air: keys are spread over several, so
// that distinct requests seldom meet on a lock.
struct Coalescer::Flights {
  std::mutex mu;
  std::unordered_map<std::string_view, std::shared_ptr<Flight>> byKey;

  // Marks the flight abandoned (and no longer joinable) when nobody waits
  // for it any more: no follower, and the first caller gone.
  bool abandonIfUnwanted(Flight& f) {
    if (!f.first.Done()) return false;
    std::lock_guard<std::mutex> lock(mu);
    std::lock_guard<std::mutex> flock(f.mu);
    if (f.done || f.followers > 0) return false;
    f.abandoned = true;
    if (auto it = byKey.find(f.key); it != byKey.end() && it->second.get() == &f) byKey.erase(it);
    return true;
  }
};

struct Coalescer::Shards {
  static constexpr size_t kCount = 32;
  std::array<Flights, kCount> shards;
  Flights& For(std::string_view key) { return shards[std::hash<std::string_view>{}(key) % kCount]; }
};

Coalescer::Coalescer() : shards_(std::make_shared<Shards>()) {}

const base::Error& Coalescer::NoOutcome() {
  static const base::Error kNoOutcome = base::Error::New("no upstream outcome");
  return kNoOutcome;
}

namespace {

// What followers of a transfer that threw are told; made once.
const base::Error& transferFailed() {
  static const base::Error kFailed = base::Error::New("the upstream request failed");
  return kFailed;
}

}  // namespace

Coalescer::Result Coalescer::Do(const base::Context& ctx, const std::string& key, TransferRef transfer) const {
  Flights& flights = shards_->For(key);
  // Made before the lock is taken; dropped again when another is in flight.
  auto mine = std::make_shared<Flight>();
  mine->key = key;
  mine->flights = &flights;
  mine->first = ctx;
  std::shared_ptr<Flight> f;
  bool leads = false;
  {
    std::lock_guard<std::mutex> lock(flights.mu);
    auto it = flights.byKey.find(key);
    if (it == flights.byKey.end()) {
      f = std::move(mine);
      flights.byKey.emplace(f->key, f);
      leads = true;
    } else {
      f = it->second;
      std::lock_guard<std::mutex> flock(f->mu);
      ++f->followers;
    }
  }

  Result r;
  if (leads) {
    // The transfer keeps this call's values but not its cancellation: it is
    // polled, and ends once this caller and every follower are gone.
    // The probe runs only while the transfer does, which this caller's f
    // outlives.
    Flight* self = f.get();
    auto [tctx, cancel] = ctx.WithoutCancel().WithCancelProbe([self] { return self->flights->abandonIfUnwanted(*self); });
    {
      std::lock_guard<std::mutex> flock(f->mu);
      f->cancel = cancel;
    }
    // Whatever the transfer does, the flight ends: its waiters are never
    // left waiting for an outcome that cannot come.
    Outcome out = transferFailed();
    std::exception_ptr thrown;
    try {
      out = transfer(tctx, f->state);
    } catch (...) {
      thrown = std::current_exception();
    }
    bool shared = false;
    {
      std::lock_guard<std::mutex> lock(flights.mu);
      if (auto it = flights.byKey.find(key); it != flights.byKey.end() && it->second == f) flights.byKey.erase(it);
      std::lock_guard<std::mutex> flock(f->mu);
      f->done = true;
      if (f->followers > 0) {
        f->outcome = std::make_shared<const Outcome>(out);
        shared = true;
      }
    }
    if (shared) f->cv.notify_all();
    cancel();
    if (thrown) std::rethrow_exception(thrown);
    // A first caller that left early stays for the transfer (it runs on this
    // thread) but reports its own departure, not a cancelled transfer.
    if (!out.ok())
      if (auto err = ctx.Err()) r.left = err;
    r.outcome = std::move(out);
    return r;
  }

  r.joined = true;
  // Explicit cancellations wake the wait at once; deadlines and polled
  // sources are looked at every 20 ms.
  auto hook = ctx.OnCancel([f] {
    std::lock_guard<std::mutex> flock(f->mu);
    f->cv.notify_all();
  });
  std::unique_lock<std::mutex> flock(f->mu);
  while (!f->done) {
    auto until = base::Context::Clock::now() + std::chrono::milliseconds(20);
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    f->cv.wait_until(flock, until);
    if (f->done) break;
    flock.unlock();
    base::Error err = ctx.Err();
    flock.lock();
    if (err && !f->done) {
      --f->followers;
      r.left = err;
      r.leftWhileThrottled = f->state.waitingForToken.load();
      bool last = f->followers == 0;
      flock.unlock();
      // The last one out cancels the transfer once its first caller is gone
      // too (otherwise the transfer's own poll sees it later).
      if (last && flights.abandonIfUnwanted(*f)) {
        std::function<void()> cancel;
        {
          std::lock_guard<std::mutex> l(f->mu);
          cancel = f->cancel;
        }
        if (cancel) cancel();
      }
      return r;
    }
  }
  r.outcome = *f->outcome;
  return r;
}

}  // namespace pluginclient::upstream
