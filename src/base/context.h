// Context: an immutable chain of request-scoped values plus cancellation and
// a deadline. Copies are cheap and share state; deriving never mutates the
// parent. Passed first to every operation that serves a call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

// Identity of a context value; declare one static key per value kind:
//   inline const base::ContextKey<Endpoint> kEndpointKey{"endpoint"};
template <class T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty, never-cancelled root.
  static Context Background();

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    auto holder = std::make_shared<Holder<T>>(std::move(value));
    return withValue(&key, std::move(holder));
  }

  // The innermost value stored under key, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    auto* h = static_cast<const Holder<T>*>(findValue(&key));
    return h ? &h->value : nullptr;
  }

  // A child that is cancelled by the returned function or with its parent.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child cancelled at the deadline (the earlier of its own and the parent's).
  std::pair<Context, std::function<void()>> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, std::function<void()>> WithTimeout(Clock::duration d) const {
    return WithDeadline(Clock::now() + d);
  }
  // A child that keeps the values but none of the cancellation of this one.
  Context WithoutCancel() const;
  // A child that also counts as cancelled once probe() returns true (for
  // sources that can only be polled, such as a gRPC call's cancellation).
  std::pair<Context, std::function<void()>> WithCancelProbe(std::function<bool()> probe) const;

  bool Done() const { return !Err().IsNil(); }
  // Nil, ErrCanceled() or ErrDeadlineExceeded().
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when this context is cancelled (at once if it already is).
  // Deadlines fire only when observed through Err(); use WaitFor to block.
  // Returns a handle; destroying it unregisters fn.
  std::shared_ptr<void> OnCancel(std::function<void()> fn) const;
  // Sleeps up to d; returns early with true when the context is done.
  bool WaitFor(Clock::duration d) const;

  struct CancelState;

 private:
  struct Node;
  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <class T>
  struct Holder : HolderBase {
    explicit Holder(T v) : value(std::move(v)) {}
    T value;
  };

  Context withValue(const void* key, std::shared_ptr<const HolderBase> holder) const;
  const HolderBase* findValue(const void* key) const;

  std::shared_ptr<const Node> node_;
  std::shared_ptr<CancelState> cancel_;
};

}  // namespace base
