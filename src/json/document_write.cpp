// Compact JSON text of a document value, with the writer's rules.
#include <algorithm>

#include "base/answer_budget.h"
#include "json/document.h"
#include "json/write.h"

namespace json {

// Iterative so that deeply nested values cannot exhaust the stack.
base::Error AppendDocValue(std::string& out, DocValue root, const WriteOptions& o) {
  struct Level {
    DocValue v;
    size_t i = 0;
    std::vector<uint32_t> order;  // sorted member order when sorting keys
  };
  std::vector<Level> stack;
  auto scalar = [&](DocValue v) -> base::Error {
    switch (v.kind()) {
      case Kind::Null: out += "null"; return {};
      case Kind::Bool: out += v.asBool() ? "true" : "false"; return {};
      case Kind::Number: return AppendNumber(out, v.asNumber(), o.floats);
      case Kind::String: AppendString(out, v.asString(), o.escapeHtml); return {};
      default: return {};
    }
  };
  auto open = [&](DocValue v) {
    Level l{v, 0, {}};
    if (v.isArray()) {
      out += '[';
    } else {
      out += '{';
      if (o.sortKeys && v.size() > 1) {
        l.order.resize(v.size());
        for (uint32_t k = 0; k < v.size(); k++) l.order[k] = k;
        std::sort(l.order.begin(), l.order.end(), [&](uint32_t a, uint32_t b) { return v.keyAt(a) < v.keyAt(b); });
      }
    }
    stack.push_back(std::move(l));
  };
  if (!root.isArray() && !root.isObject()) return scalar(root);
  // A list of scalars (the usual nested value of a row) needs no stack.
  if (root.isArray()) {
    bool flat = true;
    for (size_t i = 0; i < root.size() && flat; i++) flat = !root.at(i).isArray() && !root.at(i).isObject();
    if (flat) {
      out += '[';
      for (size_t i = 0; i < root.size(); i++) {
        if (i) out += ',';
        if (auto e = scalar(root.at(i))) return e;
      }
      out += ']';
      return {};
    }
  }
  open(root);
  while (!stack.empty()) {
    base::CheckAnswer();
    Level& l = stack.back();
    if (l.i == l.v.size()) {
      out += l.v.isArray() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (l.i) out += ',';
    size_t at = l.order.empty() ? l.i : l.order[l.i];
    l.i++;
    if (l.v.isObject()) {
      AppendString(out, l.v.keyAt(at), o.escapeHtml);
      out += ':';
    }
    DocValue child = l.v.at(at);
    if (child.isArray() || child.isObject()) {
      open(child);  // may invalidate l
    } else if (auto e = scalar(child)) {
      return e;
    }
  }
  return {};
}

}  // namespace json
