// The instance factory of this plugin.
#pragma once

#include "backend/datasource/instance_provider.h"

namespace pkg {

// Builds the data source instance from the embedded plugin spec and the
// data source's settings.
base::Result<instancemgmt::InstancePtr> NewDataSourceInstance(const base::Context& ctx,
                                                              const backend::DataSourceInstanceSettings& settings);

}  // namespace pkg
