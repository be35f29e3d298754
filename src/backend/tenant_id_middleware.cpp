// The tenant id middleware: the tenant of the incoming gRPC metadata goes
// into the request context.
#include "backend/around_middleware.h"
#include "backend/middlewares.h"
#include "internal/tenant/tenant.h"

namespace backend {

namespace {

class tenantIDMiddleware final : public aroundMiddleware<tenantIDMiddleware> {
 public:
  using aroundMiddleware::aroundMiddleware;
  template <class F>
  auto around(const Ctx& ctx, const PluginContext&, F&& call) {
    if (auto id = tenant::IDFromIncomingGRPCContext(ctx)) return call(tenant::WithTenantID(ctx, std::move(*id)));
    return call(ctx);
  }
};

}  // namespace

HandlerMiddlewarePtr newTenantIDMiddleware() { return middlewareOf<tenantIDMiddleware>(); }

}  // namespace backend
