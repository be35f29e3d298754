// Reference checks of a spec: every id a service lists must be defined.
#include "base/format.h"
#include "sdk/pluginspec/spec.h"

namespace pluginspec {

namespace {

base::Error checkServer(const Spec& spec, const std::string& serviceId, const std::string& serverId) {
  if (serverId.empty()) return base::Errorf("empty server id found in the service %s", serviceId);
  const Server* server = spec.defs.servers.get(serverId);
  if (!server)
    return base::Errorf("definition not found for server id %s in service %s", serverId, serviceId);
  for (const auto& authId : server->authMethods) {
    if (authId.empty())
      return base::Errorf("empty auth method id found in the service %s, server %s", serviceId,
                          serverId);
    if (!spec.defs.authMethods.get(authId))
      return base::Errorf("definition not found for auth method id %s in service %s, server %s",
                          authId, serviceId, serverId);
  }
  return {};
}

}  // namespace

base::Error Spec::Validate() const {
  if (services.empty()) return base::Error::New("no services defined in the plugin");
  for (size_t i = 0; i < services.size(); ++i) {
    const std::string& serviceId = services[i];
    if (serviceId.empty()) return base::Errorf("invalid/empty spec id found in index %d", i);
    const Service* service = defs.services.get(serviceId);
    if (!service) return base::Errorf("definition not found for service id %s", serviceId);
    for (const auto& serverId : service->servers)
      if (auto err = checkServer(*this, serviceId, serverId)) return err;
    for (const auto& queryId : service->queries) {
      if (queryId.empty()) return base::Errorf("empty query id found in the service %s", serviceId);
      if (!defs.queries.get(queryId))
        return base::Errorf("definition not found for query id %s in service %s", queryId,
                            serviceId);
    }
  }
  return {};
}

int64_t ResolvedMaxPages(const Pagination* p) {
  constexpr int64_t kDefaultMaxPages = 10;
  if (!p || p->maxPages <= 0) return kDefaultMaxPages;
  return p->maxPages;
}

int64_t ResolvedMaxPages(const std::optional<Pagination>& p) {
  return ResolvedMaxPages(p ? &*p : nullptr);
}

}  // namespace pluginspec
