/*
 * Goes through the parameters of all queries and reports explode wherever it is set on a parameter
 * whose type is not the array type.
 */
#include "sdk/pluginspec/strictcheck/param_faults.h"

#include <string>

#include "base/format.h"

namespace strictcheck {

namespace ps = pluginspec;

std::vector<ps::SpecFault> ParamFaults(const ps::Spec& spec) {
  std::vector<ps::SpecFault> out;
  for (const auto& [id, q] : spec.defs.queries) {
    for (size_t i = 0; i < q.params.size(); ++i) {
      const ps::QueryParam& p = q.params[i];
      // An empty type is faulted too; the message then names kParamTypeString in its place.
      if (!p.explode || p.type == ps::kParamTypeArray) continue;
      out.push_back({"$defs.queries" + ps::KeySegment(id) + ".params" + ps::IndexSegment(i) + ".explode",
                     base::Sprintf("explode applies to \"array\" parameters only, not to %q",
                                   p.type.empty() ? std::string(ps::kParamTypeString) : p.type)});
    }
  }
  return out;
}

}  // namespace strictcheck
