/*
 * Turns expression text into a shared program and runs that program against a JSON value or a
 * document. The evaluation methods all pass through runProgram and differ in two callbacks: one
 * supplies the input, the other converts the result. The conversion runs inside the try block
 * while the evaluator and its frame are still alive, so errors thrown there are handled like
 * evaluation errors. Callers get language errors and failed allocations as base::Error values.
 */
#include "jsonata/jsonata.h"

#include <new>

#include "base/answer_budget.h"
#include "base/format.h"
#include "jsonata/evaluator.h"
#include "jsonata/parser.h"

namespace jsonata {

namespace {
// finish() runs before the message is read. The message is copied out first because e itself is
// then moved into the detail, where AsError looks for it.
base::Error toBaseError(Error e) {
  e.finish();
  std::string msg = e.message;
  return base::Error::New(std::move(msg)).WithDetail(std::make_shared<Error>(std::move(e)));
}
}  // namespace

base::Result<Expression> Expression::Compile(std::string_view text) {
  try {
    // The parser's unique_ptr becomes a shared pointer to const, so copies of an Expression share
    // one tree.
    std::shared_ptr<const Program> p = parse(text);
    return Expression(std::move(p));
  } catch (Error& e) {
    return toBaseError(std::move(e));
  } catch (const std::bad_alloc&) {
    return toBaseError(Error("U1001", -1));
  }
}

const std::string& Expression::source() const { return prog_->source; }

// A result as document values: borrowed parts of the input stay where
// they are, everything else is added to the composer.
void compose(const Value& v, json::DocumentComposer& c) {
  // Runs for each composed value, so a large answer can be stopped midway; the exception unwinds
  // into runProgram's handlers.
  base::CheckAnswer();
  switch (v.tag()) {
    // Undefined becomes null only when passed in directly: the loops below skip undefined elements
    // and members, and EvaluateDocument returns before composing an undefined result.
    case Value::tUndef:
    case Value::tNull: c.null(); return;
    case Value::tBool: c.boolean(v.boolVal()); return;
    case Value::tNum: c.number(v.num()); return;
    case Value::tStrRef:
    case Value::tStr:
    case Value::tStrView: c.string(v.str()); return;
    // Containers of a document are handed over whole, without visiting their children.
    case Value::tDArr:
    case Value::tDObj: c.borrowed(v.docValue()); return;
    // Bindings bring in tJArr and tJObj values, which are rebuilt piece by piece. A tJObj breaks
    // out to the member loop after the switch.
    case Value::tJArr:
    case Value::tJObj:
    case Value::tArr:
      if (v.isObject()) break;
      c.beginArray();
      for (size_t i = 0, n = v.size(); i < n; i++) {
        Value e = v.at(i);
        // Dropping undefined elements closes the gap: 1, undefined, 2 is written as [1,2].
        if (e.isDefined()) compose(e, c);
      }
      c.end();
      return;
    case Value::tObj: break;
    default: c.string(""); return;
  }
  c.beginObject();
  v.forEachMember([&](std::string_view k, const Value& m) {
    if (m.isUndefined()) return;
    c.key(k);
    compose(m, c);
  });
  c.end();
}

Limits LimitsOf(const Options& options) {
  Limits limits;
  limits.maxDepth = options.maxDepth;
  // The clock starts here, once per evaluation. A zero or negative limit sets no deadline.
  if (options.timeLimit.count() > 0) {
    limits.hasDeadline = true;
    limits.deadline = std::chrono::steady_clock::now() + options.timeLimit;
  }
  if (options.context) {
    limits.context = options.context;
    // The earlier deadline wins: with a 500 ms limit, a context ending in 200 ms shortens it to
    // 200 ms, while one ending in 2 s leaves 500 ms.
    if (auto d = options.context->Deadline(); d && (!limits.hasDeadline || *d < limits.deadline)) {
      limits.hasDeadline = true;
      limits.deadline = *d;
    }
  }
  return limits;
}

namespace {

// One evaluation: input() gives the input value, finish(result) the answer.
template <class Out, class In, class Finish>
base::Result<Out> runProgram(const Program& prog, const In& input, const json::Object* bindings,
                             const Options& options, const Finish& finish) {
  Limits limits = LimitsOf(options);
  // The call's end explains a stop better than the language's timeout text.
  auto callEnded = [&]() -> base::Error {
    // An empty error means there is no context or it has not ended; the handlers then report the
    // language error.
    if (!options.context) return {};
    base::Error why = options.context->Err();
    if (!why) return {};
    return base::Error::WithCause(base::Sprintf("evaluation stopped: %s", why.Message()), why);
  };
  try {
    Evaluator ev(limits);
    Ref<Env> root = ev.newFrame(nullptr);
    Value in = input();
    // An array input becomes the single item of a flagged sequence: for [1,2], $ is bound to a
    // sequence of size 1 whose item is [1,2].
    if (in.isArray()) {
      auto wrap = newSequence();
      wrap->items.push_back(in);
      wrap->outerWrapper = true;
      in = Value::array(std::move(wrap));
    }
    root->bind("$", in);
    // fromJson borrows texts and containers, so the caller's bindings must stay alive and
    // unchanged until the evaluation returns.
    if (bindings)
      for (const auto& m : *bindings) root->bind(m.first, Value::fromJson(m.second));
    ev.setRoot(root.get());
    Value result = ev.eval(prog.root, in, root.get());
    return finish(result);
  } catch (Error& e) {
    if (base::Error ended = callEnded()) return ended;
    return toBaseError(std::move(e));
  } catch (const std::bad_alloc&) {
    // Also how the answer's budget or the call's end stops an evaluation.
    if (base::Error ended = callEnded()) return ended;
    return toBaseError(Error("U1001", -1));
  }
}

}  // namespace

base::Result<std::optional<json::Value>> Expression::Evaluate(const json::Value* input, const json::Object* bindings,
                                                              const Options& options) const {
  using Out = std::optional<json::Value>;
  // A null pointer makes the input undefined, which differs from a JSON null. The result keeps the
  // same distinction: undefined gives an empty optional, null an optional holding null.
  return runProgram<Out>(
      *prog_, [&] { return input ? Value::fromJson(*input) : Value(); }, bindings, options,
      [](const Value& result) -> Out {
        if (result.isUndefined()) return Out();
        return Out(toJson(result));
      });
}

base::Result<std::optional<json::DocValue>> Expression::EvaluateDocument(const json::Document& input,
                                                                         std::unique_ptr<json::Document>* composed,
                                                                         const Options& options,
                                                                         const json::Object* bindings) const {
  using Out = std::optional<json::DocValue>;
  return runProgram<Out>(
      *prog_, [&] { return Value::fromDoc(input.root()); }, bindings, options, [&](const Value& result) -> Out {
        if (result.isUndefined()) return Out();
        // Only containers can be returned in place, since a Value keeps no node for a scalar. A
        // number or text picked from the input is therefore composed into a new document.
        // *composed is assigned only on that path.
        if (result.tag() == Value::tDArr || result.tag() == Value::tDObj) return Out(result.docValue());
        json::DocumentComposer c(&input);
        compose(result, c);
        *composed = c.finish();
        return Out((*composed)->root());
      });
}

base::Result<std::optional<json::Value>> Expression::EvaluateDocumentValue(const json::Document& input,
                                                                           const Options& options) const {
  using Out = std::optional<json::Value>;
  return runProgram<Out>(
      *prog_, [&] { return Value::fromDoc(input.root()); }, nullptr, options, [](const Value& result) -> Out {
        if (result.isUndefined()) return Out();
        return Out(toJson(result));
      });
}

const Error* AsError(const base::Error& err) { return base::As<Error>(err); }

}  // namespace jsonata
