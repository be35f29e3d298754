// The framer's view of the JSONata engine: compile an expression, evaluate
// it over a value. Kept behind this small interface so that the framer does
// not depend on the engine's internals.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "json/document.h"
#include "json/value.h"
#include "jsonata/element_steps.h"

namespace jsonframer::detail {

struct JsonataResult {
  base::Error compileError;   // set: the expression did not compile
  base::Error evaluateError;  // set: evaluation failed (or gave nothing)
  json::Value value;
};

// ctx (may be nullptr) bounds the evaluation: it stops once the call ends.
JsonataResult EvaluateJsonata(std::string_view expression, const json::Value& input, const base::Context* ctx);

struct JsonataDocumentResult {
  base::Error compileError;   // set: the expression did not compile
  base::Error evaluateError;  // set: evaluation failed (or gave nothing)
  json::DocValue value;       // a value of the input or of `composed`
  std::unique_ptr<json::Document> composed;
};

// The same over a document, without copying it.
JsonataDocumentResult EvaluateJsonataDocument(std::string_view expression, const json::Document& input,
                                              const base::Context* ctx);

// The selector read as a plain path and element-wise steps (see
// jsonata/element_steps.h); nothing when it is not one or does not compile.
std::optional<jsonata::ElementSteps> SelectorElementSteps(std::string_view expression);

}  // namespace jsonframer::detail
