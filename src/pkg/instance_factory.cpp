#include "pkg/instance_factory.h"

namespace pkg {

namespace {
// Stand-in until the connector client is wired in: an instance without
// capabilities, so every call is answered "unimplemented".
class placeholderInstance final : public instancemgmt::Instance {};
}  // namespace

base::Result<instancemgmt::InstancePtr> NewDataSourceInstance(const base::Context&,
                                                              const backend::DataSourceInstanceSettings&) {
  return instancemgmt::InstancePtr(std::make_shared<placeholderInstance>());
}

}  // namespace pkg
