// The logging interface every component uses, and the process-wide default
// logger: one JSON object per line on the standard error stream the process
// started with (the host parses these lines).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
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
// values of any of these kinds. Text given as a pointer, a view or a string
// that stays is only pointed to (a list lives for the line it is written
// into; whatever keeps pairs for longer copies them), a string given up is
// kept.
class Value {
 public:
  using Duration = std::chrono::nanoseconds;
  Value(const char* s) : v_(std::string_view(s ? s : "")) {}  // NOLINT
  Value(std::string&& s) : v_(std::move(s)) {}                // NOLINT
  Value(const std::string& s) : v_(std::string_view(s)) {}    // NOLINT
  Value(std::string_view s) : v_(s) {}                        // NOLINT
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

  using Storage = std::variant<std::string, std::string_view, bool, int64_t, uint64_t, double, base::Error,
                               Duration, json::Value, std::vector<std::string>>;
  const Storage& storage() const { return v_; }
  // The text of a key (a string value); other kinds print in their JSON form.
  std::string keyText() const;
  // The same value owning its text (for lists kept beyond a line).
  Value Owned() const;

 private:
  Storage v_;
};

// A flat key/value list. The pairs of a line are few: up to kInline values
// are held in place, so a line's list allocates nothing.
class Args {
 public:
  static constexpr size_t kInline = 16;

  Args() noexcept {}
  Args(std::initializer_list<Value> init) {
    reserve(init.size());
    for (const Value& v : init) new (data_ + size_++) Value(v);
  }
  Args(const Args& o) : Args() { append(o.begin(), o.end()); }
  Args(Args&& o) noexcept { take(o); }
  Args& operator=(const Args& o) {
    if (this != &o) {
      clear();
      append(o.begin(), o.end());
    }
    return *this;
  }
  Args& operator=(Args&& o) noexcept {
    if (this != &o) {
      clear();
      release();
      take(o);
    }
    return *this;
  }
  ~Args() {
    clear();
    release();
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Value* begin() noexcept { return data_; }
  Value* end() noexcept { return data_ + size_; }
  const Value* begin() const noexcept { return data_; }
  const Value* end() const noexcept { return data_ + size_; }
  Value& operator[](size_t i) noexcept { return data_[i]; }
  const Value& operator[](size_t i) const noexcept { return data_[i]; }
  const Value& back() const noexcept { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  template <class... A>
  Value& emplace_back(A&&... a) {
    Value v(std::forward<A>(a)...);  // before growing: a may be an element
    if (size_ == cap_) grow(2 * cap_);
    new (data_ + size_) Value(std::move(v));
    return data_[size_++];
  }
  void push_back(const Value& v) { emplace_back(v); }
  void push_back(Value&& v) { emplace_back(std::move(v)); }
  // Appends [first, last) (only at the end).
  template <class It>
  void insert(const Value* /*end*/, It first, It last) {
    append(first, last);
  }
  template <class It>
  void append(It first, It last) {
    for (; first != last; ++first) emplace_back(*first);
  }
  void clear() noexcept {
    for (size_t i = 0; i < size_; i++) data_[i].~Value();
    size_ = 0;
  }

 private:
  Value* inlineData() noexcept { return reinterpret_cast<Value*>(inline_); }
  void grow(size_t n) {
    auto* p = static_cast<Value*>(::operator new(n * sizeof(Value)));
    for (size_t i = 0; i < size_; i++) {
      new (p + i) Value(std::move(data_[i]));
      data_[i].~Value();
    }
    if (data_ != inlineData()) ::operator delete(data_);
    data_ = p;
    cap_ = n;
  }
  void release() noexcept {
    if (data_ != inlineData()) ::operator delete(data_);
    data_ = inlineData();
    cap_ = kInline;
  }
  void take(Args& o) noexcept {
    if (o.data_ == o.inlineData()) {
      for (size_t i = 0; i < o.size_; i++) {
        new (data_ + i) Value(std::move(o.data_[i]));
        o.data_[i].~Value();
      }
      size_ = o.size_;
    } else {
      data_ = o.data_;
      cap_ = o.cap_;
      size_ = o.size_;
      o.data_ = o.inlineData();
      o.cap_ = kInline;
    }
    o.size_ = 0;
  }

  alignas(Value) unsigned char inline_[kInline * sizeof(Value)];
  Value* data_ = inlineData();
  size_t size_ = 0;
  size_t cap_ = kInline;
};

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
