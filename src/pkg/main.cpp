// The plugin executable: hands the plugin id and the instance factory to the
// data-source manager.
#include <cstdlib>

#include "backend/datasource/manage.h"
#include "backend/log/logger.h"
#include "internal/args/args.h"
#include "sdk/pluginspec/pluginclient/instance.h"

int main(int argc, char** argv) {
  args::ParseCommandLine(argc, argv);
  if (auto err = datasource::Manage("vantora-pluma-datasource", pluginclient::NewDataSourceInstance, datasource::ManageOpts{})) {
    backend::log::DefaultLogger()->Error(err.Message());
    return 1;
  }
  return 0;
}
