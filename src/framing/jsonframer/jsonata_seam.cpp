#include "framing/jsonframer/jsonata_seam.h"

#include "jsonata/jsonata.h"

namespace jsonframer::detail {

JsonataResult EvaluateJsonata(std::string_view expression, const json::Value& input) {
  JsonataResult r;
  auto expr = jsonata::Expression::Compile(expression);
  if (!expr.ok()) {
    r.compileError = expr.error();
    return r;
  }
  auto out = expr->Evaluate(input);
  if (!out.ok()) {
    r.evaluateError = out.error();
  } else if (!out->has_value()) {
    r.evaluateError = base::Error::New("no results found");
  } else {
    r.value = std::move(**out);
  }
  return r;
}

}  // namespace jsonframer::detail
