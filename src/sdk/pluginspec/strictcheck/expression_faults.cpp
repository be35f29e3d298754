#include "sdk/pluginspec/strictcheck/expression_faults.h"

#include <string>

#include "base/format.h"
#include "jsonata/jsonata.h"

namespace strictcheck {

namespace {

namespace ps = pluginspec;

// Time and user macros (${__from}, ${__to:date:iso}, ${__user.login}) are
// replaced before a root selector is compiled. A run of digits as long as
// the macro stands in for it, so that positions stay those of the spec's
// text and the stand-in reads as a number or inside a string alike.
std::string withoutMacros(const std::string& text) {
  std::string out = text;
  for (size_t at = out.find("${"); at != std::string::npos; at = out.find("${", at)) {
    size_t end = out.find('}', at);
    if (end == std::string::npos) break;
    out.replace(at, end - at + 1, std::string(end - at + 1, '0'));
    out[at] = '1';
    at = end + 1;
  }
  return out;
}

// A root selector is first looked up as a dot path (items, data.result,
// items.#.name, item?, a\.b); only one that is no such path must be JSONata.
bool dotPath(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == '#' || c == '*' || c == '?' || c == '\\' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::string compileFault(const char* what, const std::string& text, const base::Error& err) {
  const jsonata::Error* detail = jsonata::AsError(err);
  std::string where;
  if (detail && !detail->code.empty()) where = detail->code;
  if (detail && detail->position >= 0) where += (where.empty() ? "" : " ") + base::Sprintf("at character %d", detail->position);
  return base::Sprintf("%s %q does not compile%s: %s", what, text, where.empty() ? "" : " (" + where + ")", err.Message());
}

}  // namespace

std::vector<ps::SpecFault> ExpressionFaults(const ps::Spec& spec) {
  std::vector<ps::SpecFault> out;
  auto check = [&](const std::string& path, const char* what, const std::string& text, bool rootSelector = false) {
    if (text.empty()) return;
    std::string source = rootSelector ? withoutMacros(text) : text;
    auto expr = jsonata::Expression::Compile(source);
    if (expr.ok() || (rootSelector && dotPath(text))) return;
    out.push_back({path, compileFault(what, text, expr.error())});
  };
  auto handler = [&](const std::string& at, const std::optional<ps::ErrorHandler>& h) {
    if (!h) return;
    check(at + ".errorHandler.errorSelector", "the error selector", h->errorSelector);
    check(at + ".errorHandler.bodyErrorSelector", "the body error selector", h->bodyErrorSelector);
  };
  for (const auto& [id, service] : spec.defs.services) handler("$defs.services" + ps::KeySegment(id), service.errorHandler);
  for (const auto& [id, q] : spec.defs.queries) {
    std::string at = "$defs.queries" + ps::KeySegment(id);
    check(at + ".parsingOptions.rootSelector", "the root selector", q.parsingOptions.rootSelector, true);
    if (q.pagination) {
      check(at + ".pagination.totalSelector", "the total selector", q.pagination->totalSelector);
      check(at + ".pagination.countSelector", "the count selector", q.pagination->countSelector);
      check(at + ".pagination.cursorSelector", "the cursor selector", q.pagination->cursorSelector);
    }
    handler(at, q.errorHandler);
    for (size_t i = 0; i < q.params.size(); ++i) {
      const std::string what = "the expression of parameter " + q.params[i].key;
      check(at + ".params" + ps::IndexSegment(i) + ".expression", what.c_str(), q.params[i].expression);
    }
  }
  return out;
}

}  // namespace strictcheck
