// The tenant a request belongs to, sent by the host in the "tenantID" call
// metadata and kept in the request context.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"

namespace tenant {

inline constexpr const char* kCtxKeyName = "tenantID";

// The first value of the incoming "tenantid" metadata when non-empty.
std::optional<std::string> IDFromIncomingGRPCContext(const base::Context& ctx);
base::Context WithTenantID(const base::Context& ctx, std::string id);
// The tenant id stored by the tenant middleware, if any.
std::optional<std::string> IDFromContext(const base::Context& ctx);
// Same, as a pointer into the context (no copy); nullptr when absent.
const std::string* IDPtrFromContext(const base::Context& ctx);

}  // namespace tenant
