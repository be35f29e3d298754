// JSONata expressions: compile once, evaluate many times.
//
//   auto expr = jsonata::Expression::Compile("$sum(Account.Order.Product.Price)");
//   if (!expr.ok()) ...                      // syntax error (S0xxx)
//   auto r = expr->Evaluate(&input);         // input: json::Value*, nullptr = no input
//   if (!r.ok()) ...                         // evaluation error (T/D/U codes)
//   if (!r->has_value()) ...                 // the expression gave nothing (undefined)
//   json::Value v = **r;
//
// Errors are base::Error values whose text is the language's message and
// whose detail (jsonata::AsError) carries the code, position and token.
// A compiled Expression is immutable; any number of threads may evaluate
// it at the same time with their own inputs and bindings.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "json/document.h"
#include "json/value.h"
#include "jsonata/error.h"

namespace jsonata {

struct Program;

struct Options {
  // Maximum nesting of evaluation steps (0 = bounded only by the thread's
  // native stack). Exceeding it fails with U1001.
  size_t maxDepth = 0;
  // Wall-clock budget for one evaluation (0 = none). Exceeding it fails
  // with U1001.
  std::chrono::milliseconds timeLimit{0};
  // The call the evaluation serves (nullptr: none). Evaluation stops soon
  // after it is cancelled or its deadline passes, with an error that says so.
  const base::Context* context = nullptr;
};

// The nesting bound the plugin uses for expressions that come from specs and
// queries: deep enough for any real selector, far below the native stack.
inline constexpr size_t kSelectorMaxDepth = 2000;

class Expression {
 public:
  static base::Result<Expression> Compile(std::string_view text);

  // Evaluates against input (nullptr: no input). bindings maps variable
  // names without the leading '$' to values. Nothing (undefined) is
  // returned as an empty optional.
  base::Result<std::optional<json::Value>> Evaluate(const json::Value* input, const json::Object* bindings = nullptr,
                                                    const Options& options = {}) const;
  base::Result<std::optional<json::Value>> Evaluate(const json::Value& input) const { return Evaluate(&input); }

  // Evaluates over a document without copying it. The result is a value of
  // the input when the expression selects a part of it; otherwise it is the
  // root of a new document stored in *composed, which borrows from input
  // (both must outlive the result).
  base::Result<std::optional<json::DocValue>> EvaluateDocument(const json::Document& input,
                                                               std::unique_ptr<json::Document>* composed,
                                                               const Options& options = {},
                                                               const json::Object* bindings = nullptr) const;
  // The same with the result as a generic value (for small results such as
  // a message or a count).
  base::Result<std::optional<json::Value>> EvaluateDocumentValue(const json::Document& input,
                                                                 const Options& options = {}) const;

  const std::string& source() const;

  // The field names written anywhere in the expression (path steps such as
  // a and b in a.b), each once, in order of appearance. Names an
  // expression builds at run time ($lookup, $each) are not among them.
  std::vector<std::string> FieldNames() const;

 private:
  friend class ElementSteps;
  explicit Expression(std::shared_ptr<const Program> p) : prog_(std::move(p)) {}
  std::shared_ptr<const Program> prog_;
};

// The language error behind a failed Compile or Evaluate, or nullptr.
const Error* AsError(const base::Error& err);

}  // namespace jsonata
