#include "framing/jsonframer/jsonata_seam.h"

#include "framing/jsonframer/errors.h"
#include "jsonata/compiled_cache.h"

namespace jsonframer::detail {

JsonataResult EvaluateJsonata(std::string_view expression, const json::Value& input, const base::Context* ctx) {
  JsonataResult r;
  auto expr = jsonata::CompileCached(expression);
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

JsonataDocumentResult EvaluateJsonataDocument(std::string_view expression, const json::Document& input,
                                              const base::Context* ctx) {
  JsonataDocumentResult r;
  auto expr = jsonata::CompileCached(expression);
  if (!expr.ok()) {
    r.compileError = expr.error();
    return r;
  }
  jsonata::Options opts;
  opts.maxDepth = jsonata::kSelectorMaxDepth;
  opts.context = ctx;
  auto out = (*expr)->EvaluateDocument(input, &r.composed, opts);
  if (!out.ok()) {
    r.evaluateError = out.error();
  } else if (!out->has_value()) {
    r.evaluateError = ErrNoResults();
  } else {
    r.value = **out;
  }
  return r;
}

}  // namespace jsonframer::detail
