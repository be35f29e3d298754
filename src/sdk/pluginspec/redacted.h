// The spec as people may see it (editor routes, pluma-host's output): a
// password written in a server's url or an auth method's token url (often
// put there by a PLUMA_SERVER_URL_<ID> override) is shown as "xxxxx", and so
// is the value of a query header marked secret.
#pragma once

#include "sdk/pluginspec/spec.h"

namespace pluginspec {

Spec WithURLPasswordsMasked(Spec spec);
// The query definition with the values of its secret headers as "xxxxx".
Query WithSecretHeadersMasked(Query query);

}  // namespace pluginspec
