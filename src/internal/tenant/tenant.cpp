/*
 * Reads the tenant id from incoming call metadata and, separately, stores it in and fetches it
 * from a request context under one file-local key.
 */
#include "internal/tenant/tenant.h"

#include "backend/grpcplugin/call_context.h"

namespace tenant {

namespace {
const base::ContextKey<std::string> kTenantKey{"tenant.id"};
}

std::optional<std::string> IDFromIncomingGRPCContext(const base::Context& ctx) {
  const auto* md = grpcplugin::IncomingMetadata(ctx);
  if (!md) return std::nullopt;
  auto it = md->lower_bound("tenantid");
  // lower_bound lands on a later key when the name is absent, hence the name check.
  if (it == md->end() || it->first != "tenantid" || it->second.empty()) return std::nullopt;
  return it->second;
}

base::Context WithTenantID(const base::Context& ctx, std::string id) { return ctx.WithValue(kTenantKey, std::move(id)); }

std::optional<std::string> IDFromContext(const base::Context& ctx) {
  if (auto* p = ctx.Value(kTenantKey)) return *p;
  return std::nullopt;
}

const std::string* IDPtrFromContext(const base::Context& ctx) { return ctx.Value(kTenantKey); }

}  // namespace tenant
