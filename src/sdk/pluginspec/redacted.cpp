#include "sdk/pluginspec/redacted.h"

#include "base/encoding.h"

namespace pluginspec {

Spec WithURLPasswordsMasked(Spec spec) {
  for (auto& [id, server] : spec.defs.servers) server.url = base::MaskURLPassword(server.url);
  for (auto& [id, method] : spec.defs.authMethods) method.tokenUrl = base::MaskURLPassword(method.tokenUrl);
  return spec;
}

}  // namespace pluginspec
