/*
 * Supplies the key, staleness check and construction of data source instances for the manager that
 * NewInstanceManager wraps around this provider. The three provider methods read the same plugin
 * context. GetKey and NewInstance turn missing settings into one shared error, while NeedsUpdate
 * accepts contexts without settings on either side.
 */
#include "backend/datasource/instance_provider.h"

#include <stdexcept>

#include "backend/instancemgmt/instance_manager.h"
#include "backend/log/logger.h"
#include "internal/tenant/tenant.h"
#include "metrics/plugin_metrics.h"

namespace datasource {

namespace {
base::Error settingsNil() { return base::Error::New("data source instance settings cannot be nil"); }
}  // namespace

// Both separators are written even when a part is missing, so the parts keep their positions. Id 7
// with tenant "acme" and proxy hash "ab12" gives "7#acme#ab12"; without tenant and configuration
// it gives "7##".
base::Result<std::string> instanceProvider::GetKey(const base::Context& ctx, const backend::PluginContext& pc) {
  if (!pc.DataSourceInstanceSettings) return settingsNil();
  std::string key = std::to_string(pc.DataSourceInstanceSettings->ID);
  key += '#';
  if (const std::string* t = tenant::IDPtrFromContext(ctx)) key += *t;
  key += '#';
  if (pc.VantoraConfig) key += pc.VantoraConfig->ProxyHash();
  return key;
}

bool instanceProvider::NeedsUpdate(const base::Context& ctx, const backend::PluginContext& pc,
                                   const instancemgmt::CachedInstance& cached) {
  const auto& cur = pc.VantoraConfig;
  const auto& old = cached.PluginContext.VantoraConfig;
  // Comparing the pointers first skips the deep comparison when both contexts share one
  // configuration object or both have none.
  bool configChanged = cur != old && !config::Equal(old.get(), cur.get());
  const auto* curDS = pc.DataSourceInstanceSettings.get();
  const auto* oldDS = cached.PluginContext.DataSourceInstanceSettings.get();
  // Settings present on one side only count as a change. Past that test both pointers are null or
  // both set, so checking curDS alone also covers the read through oldDS.
  bool settingsChanged = (curDS == nullptr) != (oldDS == nullptr) || (curDS && curDS->Updated != oldDS->Updated);
  if (!configChanged && !settingsChanged) return false;
  auto logger = backend::log::DefaultLogger()->FromContext(ctx);
  // The key only labels the log lines; when the settings have gone, GetKey fails and an empty key
  // is logged.
  std::string key = GetKey(ctx, pc).value_or("");
  if (settingsChanged) logger->Debug("Datasource instance needs update: datasource settings changed", {"key", key});
  if (configChanged)
    logger->Debug("Datasource instance needs update: config changed",
                  {"key", key, "diff", config::Diff(old.get(), cur.get())});
  return true;
}

base::Result<instancemgmt::InstancePtr> instanceProvider::NewInstance(const base::Context& ctx,
                                                                      const backend::PluginContext& pc) {
  if (!pc.DataSourceInstanceSettings) return settingsNil();
  metrics::PluginsDataSourceInstancesTotal().Inc();
  backend::log::DefaultLogger()->FromContext(ctx)->Debug("Datasource instance created",
                                                          {"key", GetKey(ctx, pc).value_or("")});
  // The copy lives only until the factory returns, so an instance must not keep a reference to it.
  backend::DataSourceInstanceSettings copy = *pc.DataSourceInstanceSettings;
  return factory_(ctx, copy);
}

instancemgmt::InstanceManagerPtr NewInstanceManager(InstanceFactoryFunc factory) {
  // Rejects an empty factory at setup; otherwise the first NewInstance call would throw
  // std::bad_function_call.
  if (!factory) throw std::invalid_argument("fn cannot be nil");
  return instancemgmt::NewInstanceManagerWrapper(std::make_shared<instanceProvider>(std::move(factory)));
}

}  // namespace datasource
