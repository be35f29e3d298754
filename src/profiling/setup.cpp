/*
 * Reads the profiling switches from the environment and, when the plugin is selected, serves the
 * profiling endpoints over HTTP from a background thread. SetupProfiler takes its settings from
 * profilerSettings, applies the block and mutex rates, starts heap sampling and registers the
 * endpoints before the server begins to listen. With profiling off it returns before a rate is
 * touched or a thread is made. Parse and listen failures go to the log, not to the caller.
 */
#include "profiling/setup.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "backend/tracing/log.h"
#include "base/format.h"
#include "profiling/allocator.h"
#include "profiling/contention.h"
#include "profiling/endpoints.h"
#include "profiling/heap.h"

namespace profiling {
namespace {

using tracing::Log;
using tracing::LogLevel;

// A decimal integer the way the switches are written; on failure the value
// is what a strict parser leaves (0, or the clamped limit when too large).
int64_t parseRate(const char* var) {
  const char* v = std::getenv(var);
  if (!v || !*v) return 0;
  std::string text(v);
  char* end = nullptr;
  // strtoll reports overflow through errno but does not clear it on success, so an old ERANGE
  // would be taken for this number's.
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  std::string err;
  // strtoll skips leading blanks and stops at the first character that does not fit, so both ends
  // are checked: " 5" and "12x" give 0, "-5" passes.
  bool syntaxOk = !std::isspace(static_cast<unsigned char>(text[0])) && *end == '\0';
  if (!syntaxOk) {
    err = base::Sprintf("invalid number %q", text);
    n = 0;
  } else if (errno == ERANGE) {
    err = base::Sprintf("number %q out of range", text);
    n = n < 0 ? LLONG_MIN : LLONG_MAX;
  }
  if (!err.empty()) Log(LogLevel::Error, "Failed to parse environment variable as integer", {{"envVar", std::string(var)}, {"error", err}});
  return n;
}

}  // namespace

ProfilerSettings profilerSettings(std::string_view pluginId) {
  ProfilerSettings s;
  s.enabled = ProfilingRequested(pluginId);
  if (!s.enabled) return s;
  if (std::getenv("VT_PLUGINS_PROFILER"))
    Log(LogLevel::Warn,
        "Use of VT_PLUGINS_PROFILER environment variable is deprecated and won't be supported in the future. "
        "Please use VT_PLUGIN_PROFILING_ENABLED instead.");
  // The older variable wins when both are set; the default port applies when neither exists.
  if (const char* legacyPort = std::getenv("VT_PLUGINS_PROFILER_PORT")) {
    s.port = legacyPort;
    Log(LogLevel::Warn,
        "Use of VT_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported in the future. "
        "Please use VT_PLUGIN_PROFILING_PORT instead.");
  } else if (const char* port = std::getenv("VT_PLUGIN_PROFILING_PORT")) {
    s.port = port;
  } else {
    s.port = "6060";
  }
  const char* address = std::getenv("PLUMA_PROFILING_ADDRESS");
  s.address = address && *address ? address : "127.0.0.1";
  s.blockRate = parseRate("VT_PLUGIN_PROFILING_BLOCK_RATE");
  s.mutexRate = parseRate("VT_PLUGIN_PROFILING_MUTEX_RATE");
  return s;
}

void SetupProfiler(std::string_view pluginId) {
  ProfilerSettings s = profilerSettings(pluginId);
  if (!s.enabled) return;
  Log(LogLevel::Info, "Profiling enabled",
      {{"port", s.port}, {"address", s.address}, {"blockProfileRate", s.blockRate}, {"mutexProfileRate", s.mutexRate}});
  SetBlockProfileRate(s.blockRate);
  // A negative rate leaves the current mutex fraction untouched.
  if (s.mutexRate >= 0) SetMutexProfileFraction(s.mutexRate);
  (void)StartHeapSampling();  // the heap endpoints explain when it is unavailable

  // Lives as long as the process.
  auto* server = new HttpServer();
  RegisterEndpoints(*server);
  // Port and address are copied because s is gone once SetupProfiler returns, while the detached
  // thread runs on.
  std::thread([server, port = s.port, address = s.address] {
    if (base::Error err = server->Listen(address + ":" + port)) {
      Log(LogLevel::Error, "Error Running profiler", {{"error", err.Message()}});
      delete server;
      return;
    }
    server->Serve();
  }).detach();
}

}  // namespace profiling
