// The JSON line logger behind the system and framework loggers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/log/logger.h"

namespace backend::log {

// Shared by every logger derived from one root: the sink and its lock.
struct Sink;

// A logger's stored pairs in their encoded form, made once with the logger:
// each line copies the encoded values instead of encoding them again. One
// text holds every key, its `"key":` and its value; members (sorted by key,
// of equal keys only the last) point into it.
struct EncodedArgs {
  struct member {
    uint32_t keyBegin, keyLen, encodedKeyBegin, encodedKeyLen, valueBegin, valueLen;
  };
  std::string text;
  std::vector<member> members;
  bool unencodable = false;  // the line becomes the warning, as when encoding it
};

class JSONLogger : public Logger, public std::enable_shared_from_this<JSONLogger> {
 public:
  JSONLogger(std::shared_ptr<Sink> sink, log::Level minLevel, const Args& stored = {});
  JSONLogger(std::shared_ptr<Sink> sink, log::Level minLevel, EncodedArgs encoded);

  void Trace(std::string_view msg, const Args& args = {}) const;
  void Debug(std::string_view msg, const Args& args = {}) const override;
  void Error(std::string_view msg, const Args& args = {}) const override;
  std::shared_ptr<Logger> FromContext(const base::Context& ctx) const override;
  void Info(std::string_view msg, const Args& args = {}) const override;
  log::Level Level() const override;
  void Warn(std::string_view msg, const Args& args = {}) const override;
  std::shared_ptr<Logger> With(const Args& args) const override;
  std::shared_ptr<JSONLogger> WithJSON(const Args& args) const;

  // Emits one line at any level (levels outside trace..error print "all").
  void Log(log::Level level, std::string_view msg, const Args& args) const;

 private:
  std::shared_ptr<Sink> sink_;
  log::Level min_;
  EncodedArgs encoded_;
  uint64_t id_;  // unique in the process: names this logger in FromContext's cache
};

// The level PLUMA_LOG_LEVEL names (trace, debug, info, warn, error; any
// case); unset is debug; another value is debug with *warning set.
log::Level LevelFromEnvironment(const char* value, std::string* warning);

// Formats one line exactly as written (exposed for tests and benchmarks).
std::string FormatLine(log::Level level, std::string_view msg, const Args& stored, const Args& args,
                       std::chrono::system_clock::time_point when);

}  // namespace backend::log
