// Identical requests in flight at the same time share one transfer. The
// first caller of a key runs the transfer on its own thread; later callers
// of the same key wait for its outcome and each get their own copy. A
// waiter whose context ends (deadline, cancellation) leaves on its own; the
// transfer runs under a context of its own that is cancelled only once
// every waiter, the first one included, has left. One coalescer serves one
// service of one data source instance. Safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "backend/httpclient/httpclient.h"
#include "base/context.h"
#include "base/result.h"

namespace pluginclient::upstream {

using Outcome = base::Result<httpclient::Response>;

// What a transfer shows its waiters while it runs.
struct TransferState {
  std::atomic<bool> waitingForToken{false};  // held back by the rate limit
};

class Coalescer {
 public:
  // The transfer, called on the first caller's thread. Borrowed for the
  // call only (no copy, no allocation): any callable with the signature
  // Outcome(const base::Context& transferCtx, TransferState& state).
  class TransferRef {
   public:
    template <class F>
    TransferRef(F& f)  // NOLINT: converts from the caller's callable
        : obj_(&f), call_([](void* o, const base::Context& c, TransferState& s) { return (*static_cast<F*>(o))(c, s); }) {}
    Outcome operator()(const base::Context& c, TransferState& s) const { return call_(obj_, c, s); }

   private:
    void* obj_;
    Outcome (*call_)(void*, const base::Context&, TransferState&);
  };

  struct Result {
    Outcome outcome = NoOutcome();
    bool joined = false;  // this caller waited for another's transfer
    // Set when this caller left before the outcome was there: its own
    // context's error, and whether the transfer was waiting for a token.
    base::Error left;
    bool leftWhileThrottled = false;
  };

  Coalescer();
  // "no upstream outcome": the outcome of a result not filled in (made
  // once, shared by every result).
  static const base::Error& NoOutcome();
  Result Do(const base::Context& ctx, const std::string& key, TransferRef transfer) const;

 private:
  struct Flight;
  struct Flights;
  struct Shards;
  std::shared_ptr<Shards> shards_;
};

}  // namespace pluginclient::upstream
