// The data source settings pluma-host hands the plugin: read from a
// --settings file ({"id","uid","name","jsonData","secureJsonData"}) and the
// flags that override parts of it. Everything is checked before the plugin
// starts; problems are errors that say where (line and column) or warnings
// about keys the plugin would silently ignore.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace plumahost {

struct DataSourceSettings {
  int64_t id = 1;
  std::string uid = "pluma-host", name = "pluma-host";
  json::Value jsonData = json::Value(json::Object());
  std::map<std::string, std::string> secure;
};

// Reads and checks a settings file; *warnings gets one line per unknown key.
base::Result<DataSourceSettings> LoadSettingsFile(const std::string& path, std::vector<std::string>* warnings);

// Checks --json-data text (an object); *warnings as above.
base::Result<json::Value> ParseJsonData(const std::string& text, const std::string& what,
                                        std::vector<std::string>* warnings);

// "line L, column C" of a byte offset in text.
std::string LineAndColumn(const std::string& text, size_t offset);

// The ids of the services a data source with these settings has enabled,
// given the spec's service ids in order.
std::vector<std::string> EnabledServices(const std::vector<std::string>& specServices, const json::Value& jsonData);

}  // namespace plumahost
