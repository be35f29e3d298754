// CPU profiles from the sampling profiler of gperftools: it writes its own
// binary format to a file, which is read back and converted to a profile.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "profiling/pprof/builder.h"

namespace profiling {

// Profiles the whole process for the given duration (ended early when ctx
// is cancelled). Only one CPU profile runs at a time.
base::Result<pprof::ProfileBuilder> CpuProfile(std::chrono::milliseconds duration, const base::Context& ctx);

// Converts the profiler's file format (exposed for tests).
base::Result<pprof::ProfileBuilder> ConvertCpuProfile(std::string_view legacy, int64_t durationNanos);

}  // namespace profiling
