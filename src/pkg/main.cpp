// The plugin executable: hands the plugin id and the instance factory to the
// data-source manager.
#include <absl/synchronization/mutex.h>

#include <cstdlib>

#include "backend/datasource/manage.h"
#include "backend/log/logger.h"
#include "internal/args/args.h"
#include "profiling/allocator.h"
#include "sdk/pluginspec/pluginclient/instance.h"

namespace {
constexpr const char* kPluginId = "vantora-pluma-datasource";
}

int main(int argc, char** argv) {
  // First: a profiled process is re-executed here with its allocator.
  profiling::PreloadProfilingAllocator(kPluginId, argv);
  // The gRPC runtime's locks would otherwise run abseil's lock-order
  // (deadlock) detection on every acquisition: a debugging aid that costs
  // several percent of CPU per call in production.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  args::ParseCommandLine(argc, argv);
  if (auto err = datasource::Manage(kPluginId, pluginclient::NewDataSourceInstance, datasource::ManageOpts{})) {
    backend::log::DefaultLogger()->Error(err.Message());
    return 1;
  }
  return 0;
}
