// Error source: whether a failure lies with the plugin or downstream of it
// (the remote service, the network, the user's cancellation), the error
// wrapper that carries it and the per-request status source cell.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace status {

class Source {
 public:
  Source() = default;
  explicit Source(std::string v) : v_(std::move(v)) {}
  bool IsValid() const { return v_ == "plugin" || v_ == "downstream"; }
  // The value when valid, "plugin" otherwise.
  std::string String() const { return IsValid() ? v_ : "plugin"; }
  const std::string& Raw() const { return v_; }
  bool Empty() const { return v_.empty(); }
  friend bool operator==(const Source& a, const Source& b) = default;

 private:
  std::string v_;
};

inline const Source SourcePlugin{"plugin"};
inline const Source SourceDownstream{"downstream"};

// An error carrying a source; its message is err's message and it still
// matches err under base::Is.
base::Error ErrorWithSource(const base::Error& err, const Source& source);
base::Error DownstreamError(const base::Error& err);
base::Error PluginError(const base::Error& err);
// The first source set in the error's chain (visiting wrapped and joined
// errors depth first), or an empty source.
Source SourceOf(const base::Error& err);
// True when some error in the chain carries exactly this source.
bool HasSource(const base::Error& err, const Source& source);

// The per-request status source cell. Only the task running the request's
// handler chain writes it; readers may run on other tasks, hence atomics.
class SourceCell {
 public:
  SourceCell() = default;
  Source Get() const { return downstream_.load(std::memory_order_relaxed) ? SourceDownstream : SourcePlugin; }
  void Set(const Source& s) { downstream_.store(s.Raw() == "downstream", std::memory_order_relaxed); }

 private:
  std::atomic<bool> downstream_{false};
};

// A child context with a fresh cell holding "plugin".
base::Context InitSource(const base::Context& ctx);
// Stores source in the context's cell; fails with "the provided context does
// not have a status source" when there is none.
base::Error WithSource(const base::Context& ctx, const Source& source);
// The cell's value, or "plugin" without a cell.
Source SourceFromContext(const base::Context& ctx);

}  // namespace status
