// The plugin context the memory drivers send: one data source (id 7) with
// empty settings, as a host sends it for a fresh data source.
#pragma once

#include "pluginv2/backend.pb.h"

namespace e2ebench {

inline pluginv2::PluginContext OneDataSourceContext() {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("vantora-pluma-datasource");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("ds-7");
  ds->set_jsondata("{}");
  ds->set_lastupdatedms(1700000000000);
  return pc;
}

}  // namespace e2ebench
