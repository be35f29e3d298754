// Loading a spec document: parse, decode leniently, apply the deployment's
// server URL overrides, validate.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sdk/pluginspec/spec.h"

namespace pluginspec {

// Looks a variable up in an environment; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup ProcessEnv();

// Parses and validates a spec document, applying the server URL overrides of
// the process environment. Errors: "error parsing the plugin spec. %s" and
// "error while validating the spec. %s".
base::Result<Spec> Load(std::string_view bytes);
base::Result<Spec> Load(std::string_view bytes, const EnvLookup& env);

// The variable that replaces a server's url: PLUMA_SERVER_URL_ followed by
// the server id in upper case, every character other than A-Z and 0-9 as "_".
std::string ServerURLEnvName(std::string_view serverId);

// Replaces the url of every defined server whose variable is set to a
// non-empty value (an empty value keeps the spec's url).
void ApplyServerURLOverrides(Spec& spec, const EnvLookup& env);

}  // namespace pluginspec
