/*
 * Supplies the environment lookup and the server URL overrides used in loading a spec; the loading
 * itself is handed to `LoadPlaced`.
 */
#include "sdk/pluginspec/load.h"

#include <cstdlib>

#include "sdk/pluginspec/check.h"

namespace pluginspec {

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Distinct ids can share a variable: `my-api` and `my_api` both give `PLUMA_SERVER_URL_MY_API`,
// which then overrides both servers.
std::string ServerURLEnvName(std::string_view serverId) {
  std::string name = "PLUMA_SERVER_URL_";
  for (char c : serverId) {
    if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name += c;
    } else {
      name += '_';
    }
  }
  return name;
}

void ApplyServerURLOverrides(Spec& spec, const EnvLookup& env) {
  // Calling an empty `std::function` would throw, so no lookup means no overrides.
  if (!env) return;
  for (auto& [id, server] : spec.defs.servers) {
    auto value = env(ServerURLEnvName(id));
    if (value && !value->empty()) server.url = *value;
  }
}

base::Result<Spec> Load(std::string_view bytes) { return Load(bytes, ProcessEnv()); }

base::Result<Spec> Load(std::string_view bytes, const EnvLookup& env) {
  return LoadPlaced(bytes, env, nullptr);
}

}  // namespace pluginspec
