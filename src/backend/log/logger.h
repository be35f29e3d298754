// The logging interface every component uses, and the process-wide default
// logger: one JSON object per line on the standard error stream the process
// started with (the host parses these lines).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/value.h"

namespace backend::log {

enum class Level : int32_t { NoLevel = 0, Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

// One element of a flat key/value list: even positions are keys, odd ones
// values of any of these kinds.
class Value {
 public:
  using Duration = std::chrono::nanoseconds;
  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}             // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}      // NOLINT
  Value(bool b) : v_(b) {}                               // NOLINT
  Value(double d) : v_(d) {}                             // NOLINT
  Value(const base::Error& e) : v_(e) {}                 // NOLINT
  Value(Duration d) : v_(d) {}                           // NOLINT
  Value(json::Value j) : v_(std::move(j)) {}             // NOLINT
  Value(std::vector<std::string> list) : v_(std::move(list)) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  template <class R, class P>
  Value(std::chrono::duration<R, P> d) : v_(std::chrono::duration_cast<Duration>(d)) {}  // NOLINT

  using Storage = std::variant<std::string, bool, int64_t, uint64_t, double, base::Error, Duration,
                               json::Value, std::vector<std::string>>;
  const Storage& storage() const { return v_; }
  // The text of a key (a string value); other kinds print in their JSON form.
  std::string keyText() const;

 private:
  Storage v_;
};

using Args = std::vector<Value>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg, const Args& args = {}) const = 0;
  virtual void Error(std::string_view msg, const Args& args = {}) const = 0;
  // A logger that also carries the attributes stored in ctx.
  virtual std::shared_ptr<Logger> FromContext(const base::Context& ctx) const = 0;
  virtual void Info(std::string_view msg, const Args& args = {}) const = 0;
  virtual log::Level Level() const = 0;
  virtual void Warn(std::string_view msg, const Args& args = {}) const = 0;
  virtual std::shared_ptr<Logger> With(const Args& args) const = 0;
};

// The system logger: debug and above, JSON lines, original standard error.
std::shared_ptr<Logger> DefaultLogger();

// The framework's logger: same sink and format, enabled from trace.
class JSONLogger;
std::shared_ptr<JSONLogger> FrameworkLogger();

// Request-scoped attributes kept in the context: the existing list with
// pairs appended. FromContext of any logger picks them up.
base::Context WithContextualAttributes(const base::Context& ctx, const Args& pairs);
Args ContextualAttributes(const base::Context& ctx);

// The "plain standard-error logger": "YYYY/MM/DD HH:MM:SS text\n" on the
// process's current standard error.
void PlainStderr(std::string_view text);

// Marker of a failure already reported where it happened (in the log or on
// standard error): whoever ends the process picks the exit status and does
// not report it again.
const base::Error& ErrReported();

// Writes subsequent lines of the loggers above to this file descriptor
// instead (tests); returns the previous one.
int SetSinkForTesting(int fd);

}  // namespace backend::log
