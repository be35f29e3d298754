// Tree-walking evaluator. One Evaluator serves one evaluation on one
// thread; the syntax tree it walks is shared and read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "jsonata/ast.h"
#include "jsonata/env.h"
#include "jsonata/error.h"
#include "jsonata/value.h"

namespace jsonata {

class Evaluator;
using Args = std::vector<Value>;

// A built-in function of the standard library.
struct Builtin {
  const char* name;
  Signature sig;
  int arity;  // parameters a higher-order caller may pass
  Value (*impl)(Evaluator& ev, Args& args, const Value& input, Env* env);
};

const Builtin* findBuiltin(std::string_view name);

struct Limits {
  size_t maxDepth = 0;  // 0: only the native stack bounds recursion
  bool hasDeadline = false;
  std::chrono::steady_clock::time_point deadline;
  const base::Context* context = nullptr;  // checked with the deadline
};

struct Options;
// The limits of one evaluation under options (jsonata.cpp): its depth, and
// the earlier of its own time limit and its call's deadline.
Limits LimitsOf(const Options& options);

class Evaluator {
 public:
  explicit Evaluator(const Limits& limits);
  ~Evaluator();

  Value eval(const Node* e, const Value& input, Env* env);
  // Calls a function value with arguments (validated against its signature).
  Value apply(const Value& fn, Args args, const Value& input, Env* env);
  int arity(const Value& fn) const;
  // Keeps an expression compiled by $eval alive for this evaluation.
  const Program* adopt(std::unique_ptr<Program> p);

  int64_t nowMillis() const { return now_; }
  void setRoot(Env* root) { root_ = root; }
  // A new frame registered with this evaluation.
  Ref<Env> newFrame(Env* parent) { return make<Env>(Ref<Env>(parent), &frames_); }

 private:
  struct Depth;
  void enter();
  void leave() { --depth_; }

  Value evalPath(const Node* e, const Value& input, Env* env);
  Value evalStep(const Node* step, const Value& input, Env* env, bool last);
  Value evalTupleStep(const Node* step, const Value& input, Value tuples, Env* env);
  Value evalStages(const std::vector<Stage>& stages, Value input, Env* env);
  Value evalFilter(const Node* pred, const Value& input, Env* env);
  Value evalBinary(const Node* e, const Value& input, Env* env);
  Value evalWildcard(const Value& input);
  Value evalDescendants(const Value& input);
  Value evalGroup(const GroupSpec& g, const Value& input, Env* env);
  static constexpr size_t kObjectOfOneMax = 32;
  Value evalObjectOfOne(const Node* e, const Value& item, Env* env);
  Value evalSort(const Node* e, const Value& input, Env* env);
  Value evalCall(const Node* e, const Value& input, Env* env, const Value* applyto);
  Value evalPartial(const Node* e, const Value& input, Env* env);
  Value evalApply(const Node* e, const Value& input, Env* env);
  Value evalTransform(const Node* e, const Value& input, Env* env);
  Value evalVariable(const Node* e, const Value& input, Env* env);
  Value evalArray(const Node* e, const Value& input, Env* env);
  Value applyInner(const Value& fn, Args& args, const Value& input, Env* env);
  Value applyLambda(FunctionData* f, Args& args);
  Args validate(const Signature& sig, Args& args, const Value& context);
  Ref<Env> frameFromTuple(Env* env, const Value& tuple);

  void checkTime();  // U1002 once the deadline passed or the call ended

  Limits limits_;
  size_t depth_ = 0;
  uint32_t ticks_ = 0;
  int64_t now_;
  Env* root_ = nullptr;
  EnvList frames_;
  std::vector<std::unique_ptr<Program>> adopted_;
};

// ---- helpers shared with the function library ----

// Number check that rejects infinities (D1001) like the reference does.
bool isNumeric(const Value& v);
bool toBoolean(const Value& v);  // undefined stays false here; callers check
Value lookupKey(const Value& input, std::string_view key);
// Append with sequence flattening ($append semantics).
Value appendValues(const Value& a, const Value& b);
Value toArrayValue(std::vector<Value> items, bool sequence = false);
// Error helpers.
[[noreturn]] void throwError(const char* code, int position = -1, const Value* value = nullptr,
                             const std::string& token = {});
void setValue(Error& e, const Value& v);

// Calls of the function library (functions.cpp): a built-in function
// value, and a regex literal used as a function (the next match).
Value callNative(Evaluator& ev, FunctionData* f, Args& args, const Value& input, Env* env);
Value callRegex(Evaluator& ev, const RegexLit* re, Args& args);
// Applies a transform (|pattern|update, delete|) function value.
Value runTransform(Evaluator& ev, FunctionData* f, Args& args);

// A result as document values (jsonata.cpp): parts borrowed from the
// composer's base stay where they are, the rest is added.
void compose(const Value& v, json::DocumentComposer& c);

}  // namespace jsonata
