// The logging seam of the tracing and profiling code: lines go to the
// system logger unless a test installs its own function.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tracing {

enum class LogLevel { Debug, Info, Warn, Error };
using LogValue = std::variant<std::string, int64_t, double, bool>;
using LogFields = std::vector<std::pair<std::string, LogValue>>;
using LogFunc = std::function<void(LogLevel, std::string_view message, const LogFields& fields)>;

// Replaces the process-wide log function (nullptr restores the default).
void SetLogFunc(LogFunc fn);
void Log(LogLevel level, std::string_view message, const LogFields& fields = {});

}  // namespace tracing
