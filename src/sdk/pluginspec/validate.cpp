// Reference checks of a spec: every id a service lists must be defined, and
// the parameters of a query definition must not refer to each other in a
// cycle.
#include "base/format.h"
#include "sdk/pluginspec/check.h"
#include "sdk/pluginspec/param_refs.h"
#include "sdk/pluginspec/spec.h"

namespace pluginspec {

namespace {

// Stops the walk as soon as visit says so.
class Walk {
 public:
  // Both arguments are kept as references, so they must outlive the Walk; VisitReferenceFaults
  // uses it as a temporary within one statement.
  Walk(const Spec& spec, const FaultVisitor& visit) : spec_(spec), visit_(visit) {}

  void run() {
    // An empty service list is a fault of its own, but the queries below are still checked when
    // the visitor asks for more.
    if (spec_.services.empty() && !report("services", base::Error::New("no services defined in the plugin")))
      return;
    for (size_t i = 0; i < spec_.services.size() && !stop_; ++i) service(i);
    for (const auto& [id, q] : spec_.defs.queries) {
      if (stop_) return;
      // This covers every defined query, including those that no service lists.
      if (CanonicalMethod(q.method).empty())
        report("$defs.queries" + KeySegment(id) + ".method",
               base::Errorf("unsupported method %q in query %s: use GET, HEAD, POST, PUT or PATCH", q.method, id));
      paramCycle(id, q);
    }
  }

 private:
  // Returns false once the walk is stopped. Most callers ignore the result and rely on stop_ in
  // their loop conditions instead.
  bool report(const std::string& path, base::Error err) {
    if (!visit_(path, std::move(err))) stop_ = true;
    return !stop_;
  }

  // A bad list entry is placed at its position in services, while faults inside a definition are
  // placed under $defs. A service id listed twice has its definition walked twice.
  void service(size_t i) {
    const std::string& serviceId = spec_.services[i];
    std::string at = "services" + IndexSegment(i);
    if (serviceId.empty()) {
      report(at, base::Errorf("invalid/empty spec id found in index %d", i));
      return;
    }
    const Service* service = spec_.defs.services.get(serviceId);
    if (!service) {
      report(at, base::Errorf("definition not found for service id %s", serviceId));
      return;
    }
    std::string defPath = "$defs.services" + KeySegment(serviceId);
    for (size_t j = 0; j < service->servers.size() && !stop_; ++j)
      server(serviceId, service->servers[j], defPath + ".servers" + IndexSegment(j));
    for (size_t j = 0; j < service->queries.size() && !stop_; ++j) {
      const std::string& queryId = service->queries[j];
      std::string qat = defPath + ".queries" + IndexSegment(j);
      if (queryId.empty()) {
        report(qat, base::Errorf("empty query id found in the service %s", serviceId));
      } else if (!spec_.defs.queries.get(queryId)) {
        report(qat, base::Errorf("definition not found for query id %s in service %s", queryId, serviceId));
      }
    }
  }

  void server(const std::string& serviceId, const std::string& serverId, const std::string& at) {
    if (serverId.empty()) {
      report(at, base::Errorf("empty server id found in the service %s", serviceId));
      return;
    }
    const Server* server = spec_.defs.servers.get(serverId);
    if (!server) {
      report(at, base::Errorf("definition not found for server id %s in service %s", serverId, serviceId));
      return;
    }
    // The path names the server definition, not the service. A server shared by two services is
    // therefore visited for each, giving the same path with a different service in the message.
    std::string authPath = "$defs.servers" + KeySegment(serverId) + ".authMethods";
    for (size_t k = 0; k < server->authMethods.size() && !stop_; ++k) {
      const std::string& authId = server->authMethods[k];
      if (authId.empty()) {
        report(authPath + IndexSegment(k),
               base::Errorf("empty auth method id found in the service %s, server %s", serviceId, serverId));
      } else if (!spec_.defs.authMethods.get(authId)) {
        report(authPath + IndexSegment(k),
               base::Errorf("definition not found for auth method id %s in service %s, server %s", authId,
                            serviceId, serverId));
      }
    }
  }

  // Parameters computed from each other need an order to be prepared in.
  void paramCycle(const std::string& queryId, const Query& q) {
    // The cycle holds indices into q.params. A cycle of 2 and 0, in that order, is reported at
    // params[2].
    std::vector<size_t> cycle = ParamCycle(q.params);
    if (cycle.empty()) return;
    report("$defs.queries" + KeySegment(queryId) + ".params" + IndexSegment(cycle.front()),
           base::Errorf("parameters of query %s refer to each other in a cycle: %s", queryId,
                        DescribeParamCycle(q.params, cycle)));
  }

  const Spec& spec_;
  const FaultVisitor& visit_;
  bool stop_ = false;
};

}  // namespace

void VisitReferenceFaults(const Spec& spec, const FaultVisitor& visit) {
  bool stopped = false;
  // The || keeps visit from being called again after it has returned false. Walk can still report
  // a parameter cycle right after a method fault that stopped it; without this guard, Validate
  // would have its first error overwritten.
  FaultVisitor tracked = [&](const std::string& path, base::Error err) {
    stopped = stopped || !visit(path, std::move(err));
    return !stopped;
  };
  Walk(spec, tracked).run();
  // Pagination faults come after all reference faults, and only if the visitor has not stopped by
  // then.
  if (!stopped) VisitPaginationFaults(spec, tracked);
}

// Returns the first fault in visiting order, or a default-constructed Error when there is none.
base::Error Spec::Validate() const {
  base::Error first;
  VisitReferenceFaults(*this, [&](const std::string&, base::Error err) {
    first = std::move(err);
    return false;
  });
  return first;
}

// A null pagination and a maxPages of zero or less both give 10; a positive value such as 25 is
// returned as it is, with no upper limit.
int64_t ResolvedMaxPages(const Pagination* p) {
  constexpr int64_t kDefaultMaxPages = 10;
  if (!p || p->maxPages <= 0) return kDefaultMaxPages;
  return p->maxPages;
}

int64_t ResolvedMaxPages(const std::optional<Pagination>& p) {
  return ResolvedMaxPages(p ? &*p : nullptr);
}

}  // namespace pluginspec
