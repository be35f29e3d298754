#include "sdk/pluginspec/redacted.h"

#include "base/encoding.h"

namespace pluginspec {

Query WithSecretHeadersMasked(Query query) {
  // A secret header's value is not for showing, whether it is written out
  // or made from variables and parameters.
  for (auto& [name, header] : query.headers)
    if (header.secret) header.value = "xxxxx";
  return query;
}

Spec WithURLPasswordsMasked(Spec spec) {
  for (auto& [id, server] : spec.defs.servers) server.url = base::MaskURLPassword(server.url);
  for (auto& [id, method] : spec.defs.authMethods) method.tokenUrl = base::MaskURLPassword(method.tokenUrl);
  for (auto& [id, query] : spec.defs.queries) query = WithSecretHeadersMasked(std::move(query));
  return spec;
}

}  // namespace pluginspec
