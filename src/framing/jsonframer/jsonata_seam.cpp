#include "framing/jsonframer/jsonata_seam.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "framing/jsonframer/errors.h"
#include "jsonata/jsonata.h"

namespace jsonframer::detail {

namespace {

// Compiled root selectors, shared by every query that uses the same text: a
// data source's selector is the same on every call, and a compiled
// expression is immutable and safe to evaluate from many threads. Failed
// compilations are not kept. The cache is bounded; when full it starts over.
class CompiledCache {
 public:
  base::Result<std::shared_ptr<const jsonata::Expression>> Get(std::string_view text) {
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      auto it = cache_.find(std::string(text));
      if (it != cache_.end()) return it->second;
    }
    auto compiled = jsonata::Expression::Compile(text);
    if (!compiled.ok()) return compiled.error();
    auto expr = std::make_shared<const jsonata::Expression>(std::move(*compiled));
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (cache_.size() >= kMaxEntries) cache_.clear();
    cache_.emplace(std::string(text), expr);
    return expr;
  }

 private:
  static constexpr size_t kMaxEntries = 512;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const jsonata::Expression>> cache_;
};

CompiledCache& compiledCache() {
  static auto* cache = new CompiledCache();  // lives as long as the process
  return *cache;
}

}  // namespace

JsonataResult EvaluateJsonata(std::string_view expression, const json::Value& input, const base::Context* ctx) {
  JsonataResult r;
  auto expr = compiledCache().Get(expression);
  if (!expr.ok()) {
    r.compileError = expr.error();
    return r;
  }
  jsonata::Options opts;
  opts.maxDepth = jsonata::kSelectorMaxDepth;
  opts.context = ctx;
  auto out = (*expr)->Evaluate(&input, nullptr, opts);
  if (!out.ok()) {
    r.evaluateError = out.error();
  } else if (!out->has_value()) {
    r.evaluateError = ErrNoResults();
  } else {
    r.value = std::move(**out);
  }
  return r;
}

}  // namespace jsonframer::detail
