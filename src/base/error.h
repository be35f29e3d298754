// Errors as values: a message, optional wrapped or joined causes, an
// optional marker identity, an optional error source and an optional typed
// detail. A default-constructed Error is "no error".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Polymorphic payload attached to an error, found again with As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;

  // A plain error with this text.
  static Error New(std::string message);
  // A sentinel: compared by identity with Is(); copies stay identical.
  static Error Sentinel(std::string message) { return New(std::move(message)); }
  // "message: cause" keeping cause testable.
  static Error Wrap(const Error& cause, std::string_view message);
  // An error whose text is exactly `text` and whose cause is `cause` (the
  // form a "...%w..." template produces).
  static Error WithCause(std::string text, const Error& cause);
  // Members' texts joined by line feeds; nil members are dropped, all nil -> nil.
  static Error Join(const std::vector<Error>& errs);

  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }
  const std::string& Message() const;

  // Causes: one for a wrapped error, many for a joined one.
  const std::vector<Error>& Causes() const;
  bool IsJoined() const;

  // The error source carried by this error ("plugin", "downstream"), or
  // empty. Source() looks through causes and returns the first one set.
  const std::string& OwnSource() const;
  std::string Source() const;
  Error WithSource(std::string source) const;

  // Marks this error as also matching `marker` under Is().
  Error WithMarker(const Error& marker) const;
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;
  const ErrorDetail* Detail() const;

  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend bool Is(const Error& err, const Error& target);
};

// True when err or anything it wraps or joins is target (or is marked as it).
bool Is(const Error& err, const Error& target);

// The first detail of type T in err's chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* d = dynamic_cast<const T*>(err.Detail())) return d;
  for (const auto& c : err.Causes())
    if (auto* d = As<T>(c)) return d;
  return nullptr;
}

// The system's text for an errno value with its first letter lower-cased,
// as error messages quote it: ECONNREFUSED -> "connection refused".
std::string ErrnoText(int err);

// Well-known sentinels of request contexts.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

}  // namespace base
