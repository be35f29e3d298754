// Result<T>: a value or an Error.
#pragma once

#include <cassert>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

// Thrown when a Result is read the wrong way (a contract violation).
class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Exactly one of T or Error sits in v_ and is looked up by type, so T cannot be Error itself.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {    // NOLINT
    // Tests the stored copy because err has already been moved from. Rejecting a nil error here
    // means a failed Result carries a real one.
    if (!std::get<Error>(v_)) throw BadResultAccess("Result built from a nil error");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  // On success this refers to one shared nil error; on failure it refers into this Result and must
  // not outlive it.
  const Error& error() const {
    static const Error kNil;
    return ok() ? kNil : std::get<Error>(v_);
  }
  T& value() & { check(); return std::get<T>(v_); }
  const T& value() const& { check(); return std::get<T>(v_); }
  // Moves the value out, yet ok() stays true afterwards.
  T&& value() && { check(); return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const { return ok() ? std::get<T>(v_) : std::move(fallback); }

 private:
  void check() const {
    if (!ok()) throw BadResultAccess("Result holds an error: " + std::get<Error>(v_).Message());
  }
  std::variant<T, Error> v_;
};

}  // namespace base
