// A logger that keeps its lines for inspection.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "backend/log/logger.h"

namespace proxytest {

// Stores each log call in memory as a LogLine under a mutex, so that a test can run code with a
// CaptureLogger from one or more threads and afterwards read a copy of the lines and look up their
// arguments by key.
struct LogLine {
  std::string level, msg;
  backend::log::Args args;
  // The value under key, printed.
  std::string Get(const std::string& key) const {
    // Keys and values alternate, so a last key without a value is ignored. With duplicate keys the
    // first wins, and a missing key gives the same result as an empty value.
    for (size_t i = 0; i + 1 < args.size(); i += 2)
      if (args[i].keyText() == key) {
        const auto& v = args[i + 1].storage();
        if (auto* s = std::get_if<std::string>(&v)) return *s;
        if (auto* e = std::get_if<base::Error>(&v)) return e->Message();
        return args[i + 1].keyText();
      }
    return "";
  }
};

class CaptureLogger : public backend::log::Logger, public std::enable_shared_from_this<CaptureLogger> {
 public:
  void Debug(std::string_view m, const backend::log::Args& a = {}) const override { add("debug", m, a); }
  void Error(std::string_view m, const backend::log::Args& a = {}) const override { add("error", m, a); }
  void Info(std::string_view m, const backend::log::Args& a = {}) const override { add("info", m, a); }
  void Warn(std::string_view m, const backend::log::Args& a = {}) const override { add("warn", m, a); }
  std::shared_ptr<Logger> FromContext(const base::Context&) const override {
    // The logger must be owned by a shared_ptr, or shared_from_this throws. The cast is needed
    // because this method is const.
    return std::const_pointer_cast<CaptureLogger>(shared_from_this());
  }
  // Returns the same logger, so its lines land in the same list; the arguments given here are not
  // added to them.
  std::shared_ptr<Logger> With(const backend::log::Args&) const override {
    return std::const_pointer_cast<CaptureLogger>(shared_from_this());
  }
  backend::log::Level Level() const override { return backend::log::Level::Debug; }

  std::vector<LogLine> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void add(const char* level, std::string_view m, const backend::log::Args& a) const {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(m), a});
  }
  mutable std::mutex mu_;  // guards lines_
  mutable std::vector<LogLine> lines_;
};

}  // namespace proxytest
