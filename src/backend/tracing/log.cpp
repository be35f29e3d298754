#include "backend/tracing/log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/format.h"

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

void jsonString(std::string& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void defaultLog(LogLevel level, std::string_view message, const LogFields& fields) {
  static constexpr const char* kLevels[] = {"debug", "info", "warn", "error"};
  std::string line = "{\"@level\":\"";
  line += kLevels[static_cast<int>(level)];
  line += "\",\"@message\":";
  jsonString(line, message);
  for (const auto& [k, v] : fields) {
    line += ',';
    jsonString(line, k);
    line += ':';
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) jsonString(line, x);
          else if constexpr (std::is_same_v<T, bool>) line += x ? "true" : "false";
          else if constexpr (std::is_same_v<T, double>) line += base::FormatFloat(x, 21);
          else line += std::to_string(x);
        },
        v);
  }
  line += "}\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

}  // namespace

void SetLogFunc(LogFunc fn) {
  std::lock_guard<std::mutex> g(logMutex());
  current() = std::move(fn);
}

void Log(LogLevel level, std::string_view message, const LogFields& fields) {
  LogFunc fn;
  {
    std::lock_guard<std::mutex> g(logMutex());
    fn = current();
  }
  if (fn) fn(level, message, fields);
  else defaultLog(level, message, fields);
}

}  // namespace tracing
