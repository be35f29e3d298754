/*
 * Runs JSONata selectors for the framer, over a value tree or a compact document. Both evaluating
 * functions go through one template that compiles, applies the limits, evaluates and sorts the
 * outcome into the result, so at most one of its two errors is set and callers test those before
 * using the value. A third function only classifies a selector and evaluates nothing.
 */
#include "framing/jsonframer/jsonata_seam.h"

#include "framing/jsonframer/errors.h"
#include "jsonata/compiled_cache.h"

namespace jsonframer::detail {

namespace {

// Compiles (cached) and evaluates with the root selectors' bounds; a
// failure or an empty result is recorded in the result's errors.
template <class Result, class Evaluate>
Result evaluateSelector(std::string_view expression, const base::Context* ctx, Evaluate evaluate) {
  Result r;
  auto expr = jsonata::CompileCached(expression);
  if (!expr.ok()) {
    r.compileError = expr.error();
    return r;
  }
  jsonata::Options opts;
  opts.maxDepth = jsonata::kSelectorMaxDepth;
  opts.context = ctx;
  auto out = evaluate(**expr, opts, r);
  if (!out.ok()) {
    r.evaluateError = out.error();
  } else if (!out->has_value()) {
    // Evaluation can succeed yet select nothing: $.b over {"a":1} ends here, as an error and not
    // as a null.
    r.evaluateError = ErrNoResults();
  } else {
    r.value = std::move(**out);
  }
  return r;
}

}  // namespace

JsonataResult EvaluateJsonata(std::string_view expression, const json::Value& input, const base::Context* ctx) {
  return evaluateSelector<JsonataResult>(
      expression, ctx, [&](const jsonata::Expression& e, const jsonata::Options& opts, JsonataResult&) {
        return e.Evaluate(&input, nullptr, opts);
      });
}

JsonataDocumentResult EvaluateJsonataDocument(std::string_view expression, const json::Document& input,
                                              const base::Context* ctx) {
  return evaluateSelector<JsonataDocumentResult>(
      expression, ctx, [&](const jsonata::Expression& e, const jsonata::Options& opts, JsonataDocumentResult& r) {
        // A result that is not part of input is kept in r.composed; value may point into it, so
        // the two travel together.
        return e.EvaluateDocument(input, &r.composed, opts);
      });
}

std::optional<jsonata::ElementSteps> SelectorElementSteps(std::string_view expression) {
  auto expr = jsonata::CompileCached(expression);
  if (!expr.ok()) return std::nullopt;
  return jsonata::ElementSteps::Of(**expr);
}

}  // namespace jsonframer::detail
