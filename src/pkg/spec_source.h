// The plugin spec a process runs with: the file that PLUMA_SPEC_FILE names
// or, when it is unset, the spec compiled into the executable; loaded once,
// with the PLUMA_SERVER_URL_<ID> overrides applied.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "sdk/pluginspec/load.h"
#include "sdk/pluginspec/spec.h"

namespace pkg {

inline constexpr const char* kSpecFileEnv = "PLUMA_SPEC_FILE";

struct SpecInForce {
  std::shared_ptr<const pluginspec::Spec> spec;
  std::string file;  // the spec file's path; empty for the embedded spec
};

// An empty PLUMA_SPEC_FILE counts as unset. A file that cannot be read or
// loaded gives one line naming the file, the place and the fault
// (pluginspec::LoadFile).
base::Result<SpecInForce> LoadSpecInForce(const pluginspec::EnvLookup& env);

}  // namespace pkg
