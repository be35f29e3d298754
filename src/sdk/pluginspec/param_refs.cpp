#include "sdk/pluginspec/param_refs.h"

#include <algorithm>
#include <map>
#include <queue>

#include "jsonata/compiled_cache.h"

namespace pluginspec {

void ForEachPlaceholder(std::string_view text,
                        const std::function<void(size_t begin, size_t end, std::string_view name)>& visit) {
  size_t at = 0;
  while ((at = text.find('{', at)) != std::string_view::npos) {
    size_t close = text.find_first_of("{}", at + 1);
    if (close == std::string_view::npos) return;
    if (text[close] == '{') {  // "{a{b}": only the inner one can be a placeholder
      at = close;
      continue;
    }
    bool reference = at > 0 && text[at - 1] == '$';
    if (!reference && close > at + 1) visit(at, close + 1, text.substr(at + 1, close - at - 1));
    at = close + 1;
  }
}

void ForEachText(const json::Value& value, const std::function<void(const std::string&)>& visit) {
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->isString()) {
      visit(v->asString());
    } else if (v->isArray()) {
      for (const auto& item : v->asArray()) pending.push_back(&item);
    } else if (v->isObject()) {
      for (const auto& member : v->asObject()) pending.push_back(&member.second);
    }
  }
}

namespace {

using KeyIndex = std::map<std::string_view, size_t, std::less<>>;

// Each key's first parameter.
KeyIndex keyIndex(const std::vector<QueryParam>& params) {
  KeyIndex index;
  for (size_t i = 0; i < params.size(); ++i) index.emplace(params[i].key, i);
  return index;
}

bool hasBrace(const json::Value& value) {
  bool found = false;
  ForEachText(value, [&](const std::string& text) { found = found || text.find('{') != std::string::npos; });
  return found;
}

}  // namespace

namespace {

std::vector<size_t> dependencies(const std::vector<QueryParam>& params, size_t i, const KeyIndex& index) {
  std::vector<size_t> deps;
  const QueryParam& p = params[i];
  auto add = [&](std::string_view key) {
    if (key == p.key) return;
    auto j = index.find(key);
    if (j != index.end() && std::find(deps.begin(), deps.end(), j->second) == deps.end()) deps.push_back(j->second);
  };
  ForEachText(p.defaultValue, [&](const std::string& text) {
    ForEachPlaceholder(text, [&](size_t, size_t, std::string_view name) { add(name); });
  });
  // An expression that does not compile refers to nothing: it fails when
  // the query runs, with its own message.
  if (!p.expression.empty())
    if (auto expr = jsonata::CompileCached(p.expression); expr.ok())
      for (const auto& name : (*expr)->FieldNames()) add(name);
  std::sort(deps.begin(), deps.end());
  return deps;
}

std::vector<std::vector<size_t>> allDependencies(const std::vector<QueryParam>& params) {
  KeyIndex index = keyIndex(params);
  std::vector<std::vector<size_t>> deps(params.size());
  for (size_t i = 0; i < params.size(); ++i) deps[i] = dependencies(params, i, index);
  return deps;
}

}  // namespace

std::vector<size_t> ParamDependencies(const std::vector<QueryParam>& params, size_t i) {
  return dependencies(params, i, keyIndex(params));
}

bool ParamsMayReferToEachOther(const std::vector<QueryParam>& params) {
  return std::any_of(params.begin(), params.end(),
                     [](const QueryParam& p) { return !p.expression.empty() || hasBrace(p.defaultValue); });
}

std::vector<size_t> ParamCycle(const std::vector<QueryParam>& params) {
  if (!ParamsMayReferToEachOther(params)) return {};
  const size_t n = params.size();
  std::vector<std::vector<size_t>> deps = allDependencies(params);
  // Depth-first, without recursion: 0 unvisited, 1 on the current path, 2 done.
  std::vector<int> state(n, 0);
  for (size_t start = 0; start < n; ++start) {
    if (state[start] != 0) continue;
    std::vector<std::pair<size_t, size_t>> path{{start, 0}};  // node, next dependency to look at
    state[start] = 1;
    while (!path.empty()) {
      auto& [node, next] = path.back();
      if (next == deps[node].size()) {
        state[node] = 2;
        path.pop_back();
        continue;
      }
      size_t dep = deps[node][next++];
      if (state[dep] == 1) {
        std::vector<size_t> cycle;
        auto from = std::find_if(path.begin(), path.end(), [dep](const auto& step) { return step.first == dep; });
        for (auto it = from; it != path.end(); ++it) cycle.push_back(it->first);
        return cycle;
      }
      if (state[dep] == 0) {
        state[dep] = 1;
        path.emplace_back(dep, 0);
      }
    }
  }
  return {};
}

std::string DescribeParamCycle(const std::vector<QueryParam>& params, const std::vector<size_t>& cycle) {
  std::string out;
  for (size_t i : cycle) out += params[i].key + " -> ";
  if (!cycle.empty()) out += params[cycle.front()].key;
  return out;
}

std::vector<size_t> ParamOrder(const std::vector<QueryParam>& params) {
  const size_t n = params.size();
  std::vector<size_t> order;
  order.reserve(n);
  if (!ParamsMayReferToEachOther(params)) {
    for (size_t i = 0; i < n; ++i) order.push_back(i);
    return order;
  }
  std::vector<std::vector<size_t>> deps = allDependencies(params);
  // Kahn's algorithm taking the lowest ready index first: list order
  // wherever references allow.
  std::vector<size_t> waiting(n, 0);
  std::vector<std::vector<size_t>> dependents(n);
  for (size_t i = 0; i < n; ++i) {
    waiting[i] = deps[i].size();
    for (size_t d : deps[i]) dependents[d].push_back(i);
  }
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
  for (size_t i = 0; i < n; ++i)
    if (waiting[i] == 0) ready.push(i);
  std::vector<bool> placed(n, false);
  while (!ready.empty()) {
    size_t i = ready.top();
    ready.pop();
    placed[i] = true;
    order.push_back(i);
    for (size_t d : dependents[i])
      if (--waiting[d] == 0) ready.push(d);
  }
  for (size_t i = 0; i < n; ++i)
    if (!placed[i]) order.push_back(i);
  return order;
}

}  // namespace pluginspec
