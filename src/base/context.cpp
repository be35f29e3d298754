/*
 * Links each derived level's CancelState to its parent, with strong pointers going up and weak
 * ones going down. cancel() pushes an error down through the children, while current() looks
 * upward for expired deadlines, probes and cancelled ancestors and records what it finds by
 * cancelling its own level. Callbacks, probes and calls into other levels run with mu released. No
 * timer backs a deadline: it takes effect when current() or WaitFor() looks.
 */
#include "base/context.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace base {

// Shared cancellation state of one WithCancel/WithDeadline level.
struct Context::CancelState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  // Registered by OnCancel; taken out whole when cancelled (err set), after
  // which no handle touches the list again.
  std::list<std::function<void()>> callbacks;
  // The levels derived from this one, cancelled with it; taken out whole
  // like the callbacks. A child leaves the list when it goes away.
  std::list<std::weak_ptr<CancelState>> children;
  std::list<std::weak_ptr<CancelState>>::iterator inParent;  // valid while registered
  bool registered = false;                                    // under parent->mu
  std::function<bool()> probe;
  // Ancestors are consulted so that polled sources and deadlines above
  // are seen from every descendant.
  std::shared_ptr<CancelState> parent;

  ~CancelState() {
    if (!registered) return;
    std::lock_guard<std::mutex> lock(parent->mu);
    // Once the parent has err set, cancel() has moved the list out and inParent may no longer be
    // valid, so the erase is skipped.
    if (!parent->err) parent->children.erase(inParent);
  }

  // The first reason wins: a later call finds err set and returns. Setting err and emptying both
  // lists under one lock keeps a callback from being run twice.
  void cancel(const Error& why) {
    std::list<std::function<void()>> fire;
    std::list<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      fire.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    // Run after unlocking, since a callback may drop a handle or query this context, and both take
    // mu.
    for (auto& f : fire)
      if (f) f();
    for (auto& k : kids)
      if (auto child = k.lock()) child->cancel(why);
  }

  Error current() {
    std::unique_lock<std::mutex> lock(mu);
    if (err) return err;
    if (deadline && Clock::now() >= *deadline) {
      lock.unlock();
      cancel(ErrDeadlineExceeded());
      return ErrDeadlineExceeded();
    }
    // Copied so that the probe and the walk up the parents run without mu, which cancel() and the
    // parents' own calls need.
    auto p = probe;
    auto up = parent;
    lock.unlock();
    if (p && p()) {
      cancel(ErrCanceled());
      return ErrCanceled();
    }
    if (up) {
      Error e = up->current();
      if (e) {
        // Stored at this level too, so the next call stops at err instead of climbing again.
        cancel(e);
        return e;
      }
    }
    return Error();
  }
};

Context Context::Background() { return Context(); }

const Context::Node* Context::findNode(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return n;
  return nullptr;
}

Error Context::Err() const { return cancel_ ? cancel_->current() : Error(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard<std::mutex> lock(cancel_->mu);
  return cancel_->deadline;
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto state = std::make_shared<CancelState>();
  if (cancel_) {
    state->deadline = Deadline();
    state->parent = cancel_;
    Error already = cancel_->current();
    if (!already) {
      std::lock_guard<std::mutex> lock(cancel_->mu);
      // The parent may have been cancelled since current() returned. As cancel() sets err and
      // takes the children under this same lock, the new level is either listed in time or sees
      // err here.
      if (!cancel_->err) {
        state->inParent = cancel_->children.insert(cancel_->children.end(), state);
        state->registered = true;
      } else {
        already = cancel_->err;
      }
    }
    if (already) state->cancel(already);
  }
  Context c = *this;
  // Held weakly, so the returned function does not keep the level alive and does nothing once the
  // level is gone.
  std::weak_ptr<CancelState> weak = state;
  c.cancel_ = std::move(state);
  return {std::move(c), [weak = std::move(weak)] {
            if (auto s = weak.lock()) s->cancel(ErrCanceled());
          }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(Clock::time_point deadline) const {
  auto [c, cancel] = WithCancel();
  {
    std::lock_guard<std::mutex> lock(c.cancel_->mu);
    // With an inherited deadline 10 s away, asking for 30 s keeps 10 s and asking for 5 s takes 5
    // s.
    if (!c.cancel_->deadline || deadline < *c.cancel_->deadline) c.cancel_->deadline = deadline;
  }
  return {std::move(c), std::move(cancel)};
}

std::pair<Context, std::function<void()>> Context::WithCancelProbe(std::function<bool()> probe) const {
  auto [c, cancel] = WithCancel();
  {
    std::lock_guard<std::mutex> lock(c.cancel_->mu);
    c.cancel_->probe = std::move(probe);
  }
  return {std::move(c), std::move(cancel)};
}

Context Context::WithoutCancel() const {
  Context c = *this;
  c.cancel_.reset();
  return c;
}

std::shared_ptr<void> Context::OnCancel(std::function<void()> fn) const {
  if (!cancel_) return nullptr;
  Error already = cancel_->current();
  if (!already) {
    std::unique_lock<std::mutex> lock(cancel_->mu);
    if (!cancel_->err) {
      auto it = cancel_->callbacks.insert(cancel_->callbacks.end(), std::move(fn));
      // The handle below wraps a null pointer with a deleter, so it tests false just like the
      // nullptr returned after cancellation; the deleter still runs.
      std::weak_ptr<CancelState> weak = cancel_;
      // The handle unregisters the callback when dropped; once cancelled the
      // callback is no longer in the list (nor being erased from it).
      return std::shared_ptr<void>(nullptr, [weak, it](void*) {
        if (auto s = weak.lock()) {
          std::lock_guard<std::mutex> l(s->mu);
          if (!s->err) s->callbacks.erase(it);
        }
      });
    }
  }
  if (fn) fn();
  return nullptr;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (!cancel_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock<std::mutex> lock(cancel_->mu);
  while (!cancel_->err) {
    auto limit = until;
    // With d of 50 ms and a deadline 30 ms away, the wait ends at 30 ms and the check after the
    // loop returns true.
    if (cancel_->deadline && *cancel_->deadline < limit) limit = *cancel_->deadline;
    if (Clock::now() >= limit) break;
    if (cancel_->probe || cancel_->parent) {
      // Polled sources are looked at every 20 ms.
      auto slice = Clock::now() + std::chrono::milliseconds(20);
      cancel_->cv.wait_until(lock, std::min(limit, slice));
      lock.unlock();
      // current() locks mu itself, so the lock is released around it and err is read again
      // afterwards.
      bool done = !cancel_->current().IsNil();
      lock.lock();
      if (done) break;
    } else {
      cancel_->cv.wait_until(lock, limit);
    }
  }
  if (cancel_->err) return true;
  if (cancel_->deadline && Clock::now() >= *cancel_->deadline) {
    lock.unlock();
    cancel_->cancel(ErrDeadlineExceeded());
    return true;
  }
  return false;
}

}  // namespace base
