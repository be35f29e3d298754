// The field names of a compiled expression, read off its syntax tree: what
// a caller needs to know which members of the input an expression reads
// (the plugin orders parameters that are computed from each other by it).
#include <algorithm>

#include "jsonata/ast.h"
#include "jsonata/jsonata.h"

namespace jsonata {

std::vector<std::string> Expression::FieldNames() const {
  std::vector<std::string> names;
  // Nodes are kept in the order the parser made them, which follows the
  // text; every name step is one node, whatever the rewrite made of it.
  std::vector<const Node*> found;
  for (const auto& n : prog_->nodes)
    if (n->type == NodeType::Name) found.push_back(n.get());
  std::stable_sort(found.begin(), found.end(), [](const Node* a, const Node* b) { return a->position < b->position; });
  for (const Node* n : found)
    if (std::find(names.begin(), names.end(), n->value) == names.end()) names.push_back(n->value);
  return names;
}

}  // namespace jsonata
