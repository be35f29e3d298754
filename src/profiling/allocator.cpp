#include "profiling/allocator.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace profiling {

// Only a build that can preload tcmalloc re-executes itself.
#if !defined(PLUMA_SANITIZED) && defined(PLUMA_TCMALLOC_LIBRARY)
namespace {

// Set on the re-executed process: "=" followed by the caller's LD_PRELOAD,
// or "-" when it had none. Marks the attempt as made, so a library that
// fails to preload can never cause a loop, and lets the original
// environment be restored for any child process.
constexpr const char* kMarker = "PLUMA_ALLOCATOR_PRELOADED";

bool tcmallocActive() { return dlsym(RTLD_DEFAULT, "MallocHook_AddNewHook") != nullptr; }

void restoreEnvironment(const char* marker) {
  if (marker[0] == '=')
    setenv("LD_PRELOAD", marker + 1, 1);
  else
    unsetenv("LD_PRELOAD");
  unsetenv(kMarker);
}

}  // namespace
#endif

bool ProfilingRequested(std::string_view pluginId) {
  if (const char* legacy = std::getenv("VT_PLUGINS_PROFILER")) return pluginId == legacy;
  const char* on = std::getenv("VT_PLUGIN_PROFILING_ENABLED");
  return on && std::string_view(on) == "true";
}

void PreloadProfilingAllocator(std::string_view pluginId, char** argv) {
#if defined(PLUMA_SANITIZED) || !defined(PLUMA_TCMALLOC_LIBRARY)
  // The sanitizer owns the allocator.
  (void)pluginId;
  (void)argv;
#else
  if (const char* marker = std::getenv(kMarker)) {
    restoreEnvironment(marker);
    return;
  }
  if (!ProfilingRequested(pluginId) || tcmallocActive()) return;
  const char* lib = PLUMA_TCMALLOC_LIBRARY;
  if (access(lib, R_OK) != 0) return;
  const char* previous = std::getenv("LD_PRELOAD");
  std::string marker = previous ? std::string("=") + previous : std::string("-");
  std::string preload = previous && *previous ? std::string(lib) + ":" + previous : std::string(lib);
  setenv(kMarker, marker.c_str(), 1);
  setenv("LD_PRELOAD", preload.c_str(), 1);
  execv("/proc/self/exe", argv);
  // Not replaced: carry on with the default allocator.
  restoreEnvironment(marker.c_str());
#endif
}

}  // namespace profiling
