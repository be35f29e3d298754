/*
 * Picks one spec source through the given environment lookup and loads it; a failing spec file is
 * reported to the caller, with no fallback to the embedded document.
 */
#include "pkg/spec_source.h"

#include "pkg/embedded/embedded_spec.h"
#include "sdk/pluginspec/check.h"

namespace pkg {

base::Result<SpecInForce> LoadSpecInForce(const pluginspec::EnvLookup& env) {
  SpecInForce out;
  // A null lookup is treated like an unset variable, so the embedded spec is loaded.
  auto file = env ? env(kSpecFileEnv) : std::nullopt;
  if (file && !file->empty()) {
    auto spec = pluginspec::LoadFile(*file, env);
    if (!spec.ok()) return spec.error();
    out.spec = std::make_shared<const pluginspec::Spec>(std::move(spec).value());
    out.file = *file;
    return out;
  }
  auto spec = pluginspec::Load(embedded::PluginSpecJSON(), env);
  if (!spec.ok()) return spec.error();
  out.spec = std::make_shared<const pluginspec::Spec>(std::move(spec).value());
  return out;
}

}  // namespace pkg
