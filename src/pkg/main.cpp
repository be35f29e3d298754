// The plugin executable: loads the spec in force, then hands the plugin id
// and the instance factory built on that spec to the data-source manager.
#include <absl/synchronization/mutex.h>

#include <cstdlib>

#include "backend/datasource/manage.h"
#include "backend/log/logger.h"
#include "base/descriptor_limit.h"
#include "base/memory_release.h"
#include "internal/args/args.h"
#include "internal/buildinfo/info_mode.h"
#include "pkg/spec_source.h"
#include "profiling/allocator.h"
#include "sdk/pluginspec/pluginclient/instance.h"

namespace {
constexpr const char* kPluginId = PLUMA_PLUGIN_ID;  // from CMake
}

int main(int argc, char** argv) {
  // First: a profiled process is re-executed here with its allocator.
  profiling::PreloadProfilingAllocator(kPluginId, argv);
  // The gRPC runtime's locks would otherwise run abseil's lock-order
  // (deadlock) detection on every acquisition: a debugging aid that costs
  // several percent of CPU per call in production.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  base::LimitRetainedHeap();
  // Every upstream connection, pooled handle and proxy tunnel costs
  // descriptors: the whole hard limit is ours to use.
  base::RaiseDescriptorLimit();
  args::ParseCommandLine(argc, argv);
  // A bad spec ends the process before the handshake, so the host reports
  // a plugin that did not start instead of data sources that all fail.
  // Information mode needs no spec.
  std::shared_ptr<const pluginspec::Spec> spec;
  if (!buildinfo::InfoModeEnabled()) {
    auto inForce = pkg::LoadSpecInForce(pluginspec::ProcessEnv());
    if (!inForce.ok()) {
      backend::log::PlainStderr(inForce.error().Message());
      return 1;
    }
    spec = inForce->spec;
    if (!inForce->file.empty())
      backend::log::DefaultLogger()->Info("plugin spec loaded", {"file", inForce->file, "name", spec->name,
                                                                 "services", static_cast<int64_t>(spec->services.size())});
  } else {
    spec = std::make_shared<const pluginspec::Spec>();
  }
  // The exit status is decided here: 1 after any failure, including a start
  // that the serving loop has already reported.
  if (auto err = datasource::Manage(kPluginId, pluginclient::NewInstanceFactory(spec), datasource::ManageOpts{})) {
    if (!base::Is(err, backend::log::ErrReported())) backend::log::DefaultLogger()->Error(err.Message());
    return 1;
  }
  return 0;
}
