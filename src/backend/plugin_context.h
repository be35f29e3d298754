// Who calls and for which configured object: the plugin context that comes
// with every call, and the settings of app and data source instances.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "backend/useragent/useragent.h"
#include "config/vantora_cfg.h"

namespace backend {

// Instants; conversions from epoch milliseconds keep millisecond precision.
using Time = std::chrono::system_clock::time_point;
Time TimeFromEpochMS(int64_t ms);
int64_t EpochMS(Time t);

struct User {
  std::string Login;
  std::string Name;
  std::string Email;
  std::string Role;
};

using SecureJSONData = std::map<std::string, std::string>;

struct AppInstanceSettings {
  std::string JSONData;  // raw JSON
  std::shared_ptr<const SecureJSONData> DecryptedSecureJSONData;
  Time Updated{};
  std::string APIVersion;
};

struct DataSourceInstanceSettings {
  int64_t ID = 0;
  std::string UID;
  std::string Type;
  std::string Name;
  std::string URL;
  std::string User;
  std::string Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string JSONData;  // raw JSON
  SecureJSONData DecryptedSecureJSONData;
  Time Updated{};
  std::string APIVersion;
};

// The host configuration of a plugin context that carries none: one empty
// configuration shared by all of them.
inline const std::shared_ptr<const config::VantoraCfg>& EmptyVantoraConfig() {
  static const auto empty = std::make_shared<const config::VantoraCfg>();
  return empty;
}

// Immutable after conversion; optional parts are shared and null when absent.
struct PluginContext {
  int64_t OrgID = 0;
  std::string PluginID;
  std::string PluginVersion;
  std::shared_ptr<const backend::User> User;
  std::shared_ptr<const backend::AppInstanceSettings> AppInstanceSettings;
  std::shared_ptr<const backend::DataSourceInstanceSettings> DataSourceInstanceSettings;
  // Always present after conversion.
  std::shared_ptr<const config::VantoraCfg> VantoraConfig = EmptyVantoraConfig();
  std::shared_ptr<const useragent::UserAgent> UserAgent;
  std::string APIVersion;
  std::string Namespace;
};

}  // namespace backend
