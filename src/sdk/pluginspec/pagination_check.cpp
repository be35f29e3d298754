// The paging of every query definition: a strategy the connector knows,
// with the members that strategy cannot do without. A spec that fails here
// would otherwise make one silent request, or the same page over and over.
#include "base/format.h"
#include "sdk/pluginspec/check.h"
#include "sdk/pluginspec/spec.h"

namespace pluginspec {

void VisitPaginationFaults(const Spec& spec, const FaultVisitor& visit) {
  for (const auto& [queryId, q] : spec.defs.queries) {
    if (!q.pagination) continue;
    const std::string& id = queryId;  // a lambda cannot capture a structured binding
    const Pagination& p = *q.pagination;
    const std::string at = "$defs.queries" + KeySegment(id) + ".pagination";
    auto needs = [&](const char* member) {
      return visit(at + "." + member, base::Errorf("pagination %q of query %s needs %s", p.strategy, id, member));
    };
    bool more = true;
    if (p.strategy == kPaginationStrategyPage) {
      if (p.pageParam.empty()) more = needs("pageParam");
    } else if (p.strategy == kPaginationStrategyCursor) {
      if (p.cursorSelector.empty()) more = needs("cursorSelector");
      if (more && p.cursorParam.empty()) more = needs("cursorParam");
      if (more && !p.cursorIn.empty() && p.cursorIn != kParamInQuery && p.cursorIn != kParamInBody)
        more = visit(at + ".cursorIn",
                     base::Errorf("unknown cursorIn %q for query %s: \"query\" or \"body\"", p.cursorIn, id));
    } else if (p.strategy != kPaginationStrategyOffset && p.strategy != kPaginationStrategyLinkHeader) {
      more = visit(at + ".strategy",
                   base::Errorf("unknown pagination strategy %q for query %s: \"offset\", \"page\", \"cursor\" or "
                                "\"link_header\"",
                                p.strategy, id));
    }
    if (!more) return;
  }
}

void VisitPaginationWarnings(const Spec& spec, const FaultVisitor& visit) {
  for (const auto& [id, q] : spec.defs.queries) {
    if (!q.pagination) continue;
    const Pagination& p = *q.pagination;
    const std::string at = "$defs.queries" + KeySegment(id) + ".pagination";
    bool sendsBody = MethodHasBody(CanonicalMethod(q.method));
    if (p.strategy == kPaginationStrategyCursor && p.cursorIn == kParamInBody && !sendsBody &&
        !visit(at + ".cursorIn",
               base::Errorf("the pagination cursor of query %s goes in the JSON body, but the request has none", id)))
      return;
    bool counts = p.strategy == kPaginationStrategyOffset || p.strategy == kPaginationStrategyPage;
    if (!counts && !p.totalHeader.empty() &&
        !visit(at + ".totalHeader", base::Errorf("totalHeader of query %s is not used by pagination %q", id,
                                                 p.strategy)))
      return;
  }
}

}  // namespace pluginspec
