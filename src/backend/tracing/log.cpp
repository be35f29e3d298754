/*
 * Routes tracing's log messages to an installed function, or to the backend's default logger when
 * none is set. The function is shared by all threads and guarded by a mutex.
 */
#include "backend/tracing/log.h"

#include <mutex>

#include "backend/log/logger.h"

namespace tracing {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

LogFunc& current() {
  static LogFunc fn;
  return fn;
}

// The system logger, with the fields as its flat key/value list.
void defaultLog(LogLevel level, std::string_view message, const LogFields& fields) {
  backend::log::Args args;
  // Each field becomes two entries, key then value, so 3 fields give 6 arguments.
  args.reserve(fields.size() * 2);
  for (const auto& [k, v] : fields) {
    args.emplace_back(k);
    std::visit([&](const auto& x) { args.emplace_back(x); }, v);
  }
  auto logger = backend::log::DefaultLogger();
  switch (level) {
    case LogLevel::Debug: logger->Debug(message, args); break;
    case LogLevel::Info: logger->Info(message, args); break;
    case LogLevel::Warn: logger->Warn(message, args); break;
    case LogLevel::Error: logger->Error(message, args); break;
  }
}

}  // namespace

void SetLogFunc(LogFunc fn) {
  std::lock_guard<std::mutex> g(logMutex());
  // An empty function brings back the default logger.
  current() = std::move(fn);
}

void Log(LogLevel level, std::string_view message, const LogFields& fields) {
  LogFunc fn;
  {
    std::lock_guard<std::mutex> g(logMutex());
    // Copied so that the call runs outside the lock; otherwise a function that itself calls Log or
    // SetLogFunc would deadlock.
    fn = current();
  }
  if (fn) fn(level, message, fields);
  else defaultLog(level, message, fields);
}

}  // namespace tracing
