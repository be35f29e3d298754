// The allocator of a profiled process. Heap profiles need tcmalloc's
// allocation hooks, but tcmalloc's start-up (it builds its page map before
// main) costs several milliseconds and megabytes that a normal start should
// not pay. So the executable does not link it: when profiling is switched
// on, the process re-executes itself once with tcmalloc preloaded, before
// anything else happens in main.
#pragma once

#include <string_view>

namespace profiling {

// True when the environment switches profiling on for this plugin (the
// same rule as SetupProfiler, without its log lines).
bool ProfilingRequested(std::string_view pluginId);

// Call first in main, before any thread starts. Returns normally when no
// re-execution is needed or possible (heap profiles then report why they
// are unavailable); otherwise the process image is replaced.
void PreloadProfilingAllocator(std::string_view pluginId, char** argv);

}  // namespace profiling
