// Entry of a data source plugin: parse-time options, tracing, the instance
// manager around the factory, the handler chain and serving.
#pragma once

#include <memory>
#include <string>

#include "backend/datasource/instance_provider.h"
#include "backend/serve.h"
#include "backend/tracing/attributes.h"

namespace datasource {

struct TracingOpts {
  tracing::Attributes CustomAttributes;
};

struct ManageOpts {
  backend::GRPCSettings GRPCSettings;
  datasource::TracingOpts TracingOpts;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;
  std::shared_ptr<backend::QueryConversionHandler> QueryConversionHandler;
};

// Expects args::ParseCommandLine to have run. Information mode prints and
// returns (its failure already reported, marked log::ErrReported());
// otherwise serves until the host's Shutdown. Returns the error that should
// end the process with a failure status; it never exits the process itself.
base::Error Manage(const std::string& pluginID, InstanceFactoryFunc factory, const ManageOpts& opts);

}  // namespace datasource
