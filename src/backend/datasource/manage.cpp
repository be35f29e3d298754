/*
 * Starts a data source plugin: it either answers an information request and returns, or sets up
 * profiling and tracing, builds one manager around the factory and hands it to the general serving
 * code.
 */
#include "backend/datasource/manage.h"

#include "backend/log/logger.h"
#include "base/format.h"
#include "internal/args/args.h"
#include "internal/automanagement/manager.h"
#include "internal/buildinfo/info_mode.h"
#include "internal/tracerprovider/setup.h"
#include "profiling/setup.h"

namespace datasource {

base::Error Manage(const std::string& pluginID, InstanceFactoryFunc factory, const ManageOpts& opts) {
  if (buildinfo::InfoModeEnabled()) {
    // A failure is printed here and returned with a marker, so that the caller can tell it was
    // already reported.
    if (auto err = buildinfo::RunInfoMode()) {
      backend::log::PlainStderr(err.Message());
      return err.WithMarker(backend::log::ErrReported());
    }
    return {};
  }
  profiling::SetupProfiler(pluginID);
  // Tracing comes before the manager and serving, so a failure here returns before any request is
  // handled.
  if (auto err = tracerprovider::SetupTracer(pluginID, opts.TracingOpts.CustomAttributes))
    return base::Errorf("setup tracer: %w", err);
  auto manager = std::make_shared<automanagement::Manager>(NewInstanceManager(std::move(factory)));
  backend::ServeOpts serveOpts;
  // The same manager object serves all five capabilities, so they work on the same set of
  // instances.
  serveOpts.CheckHealthHandler = manager;
  serveOpts.CallResourceHandler = manager;
  serveOpts.QueryDataHandler = manager;
  serveOpts.QueryChunkedDataHandler = manager;
  serveOpts.StreamHandler = manager;
  serveOpts.AdmissionHandler = opts.AdmissionHandler;
  serveOpts.ConversionHandler = opts.ConversionHandler;
  serveOpts.QueryConversionHandler = opts.QueryConversionHandler;
  serveOpts.GRPCSettings = opts.GRPCSettings;
  return backend::Manage(pluginID, std::move(serveOpts));
}

}  // namespace datasource
