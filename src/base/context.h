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
    // The chain's link and the value are one allocation.
    Context c = *this;
    c.node_ = std::make_shared<const Holder<T>>(node_, &key, std::move(value));
    return c;
  }

  // The innermost value stored under key, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    auto* h = static_cast<const Holder<T>*>(findNode(&key));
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
  // One link of the value chain: the innermost value first.
  struct Node {
    Node(std::shared_ptr<const Node> p, const void* k) : parent(std::move(p)), key(k) {}
    virtual ~Node() = default;
    std::shared_ptr<const Node> parent;
    const void* key;
  };
  template <class T>
  struct Holder : Node {
    Holder(std::shared_ptr<const Node> p, const void* k, T v) : Node(std::move(p), k), value(std::move(v)) {}
    T value;
  };

  const Node* findNode(const void* key) const;

  std::shared_ptr<const Node> node_;
  std::shared_ptr<CancelState> cancel_;
};

}  // namespace base
