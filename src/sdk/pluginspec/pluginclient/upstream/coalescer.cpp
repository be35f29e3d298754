#include "sdk/pluginspec/pluginclient/upstream/coalescer.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace pluginclient::upstream {

// One transfer and the callers waiting for it. Guarded by mu; the map entry
// (see Flights) is only touched under the map's lock, taken first.
struct Coalescer::Flight {
  std::string key;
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

struct Coalescer::Flights {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Flight>> byKey;

  // Marks the flight abandoned (and no longer joinable) when nobody waits
  // for it any more: no follower, and the first caller gone.
  bool abandonIfUnwanted(const std::shared_ptr<Flight>& f) {
    if (!f->first.Done()) return false;
    std::lock_guard<std::mutex> lock(mu);
    std::lock_guard<std::mutex> flock(f->mu);
    if (f->done || f->followers > 0) return false;
    f->abandoned = true;
    if (auto it = byKey.find(f->key); it != byKey.end() && it->second == f) byKey.erase(it);
    return true;
  }
};

Coalescer::Coalescer() : flights_(std::make_shared<Flights>()) {}

Coalescer::Result Coalescer::Do(const base::Context& ctx, const std::string& key, const Transfer& transfer) const {
  std::shared_ptr<Flight> f;
  bool leads = false;
  {
    std::lock_guard<std::mutex> lock(flights_->mu);
    auto it = flights_->byKey.find(key);
    if (it == flights_->byKey.end()) {
      f = std::make_shared<Flight>();
      f->key = key;
      f->first = ctx;
      flights_->byKey.emplace(key, f);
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
    std::weak_ptr<Flight> weak = f;
    auto flights = flights_;
    auto [tctx, cancel] = ctx.WithoutCancel().WithCancelProbe([weak, flights] {
      auto fl = weak.lock();
      return fl && flights->abandonIfUnwanted(fl);
    });
    {
      std::lock_guard<std::mutex> flock(f->mu);
      f->cancel = cancel;
    }
    // Whatever the transfer does, the flight ends: its waiters are never
    // left waiting for an outcome that cannot come.
    Outcome out = base::Error::New("the upstream request failed");
    std::exception_ptr thrown;
    try {
      out = transfer(tctx, f->state);
    } catch (...) {
      thrown = std::current_exception();
    }
    bool shared = false;
    {
      std::lock_guard<std::mutex> lock(flights_->mu);
      if (auto it = flights_->byKey.find(key); it != flights_->byKey.end() && it->second == f)
        flights_->byKey.erase(it);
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
      if (last && flights_->abandonIfUnwanted(f)) {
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
