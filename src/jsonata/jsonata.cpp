#include "jsonata/jsonata.h"

#include <new>

#include "base/format.h"
#include "jsonata/evaluator.h"
#include "jsonata/parser.h"

namespace jsonata {

namespace {
base::Error toBaseError(Error e) {
  e.finish();
  std::string msg = e.message;
  return base::Error::New(std::move(msg)).WithDetail(std::make_shared<Error>(std::move(e)));
}
}  // namespace

base::Result<Expression> Expression::Compile(std::string_view text) {
  try {
    std::shared_ptr<const Program> p = parse(text);
    return Expression(std::move(p));
  } catch (Error& e) {
    return toBaseError(std::move(e));
  } catch (const std::bad_alloc&) {
    return toBaseError(Error("U1001", -1));
  }
}

const std::string& Expression::source() const { return prog_->source; }

base::Result<std::optional<json::Value>> Expression::Evaluate(const json::Value* input, const json::Object* bindings,
                                                              const Options& options) const {
  Limits limits;
  limits.maxDepth = options.maxDepth;
  if (options.timeLimit.count() > 0) {
    limits.hasDeadline = true;
    limits.deadline = std::chrono::steady_clock::now() + options.timeLimit;
  }
  if (options.context) {
    limits.context = options.context;
    if (auto d = options.context->Deadline(); d && (!limits.hasDeadline || *d < limits.deadline)) {
      limits.hasDeadline = true;
      limits.deadline = *d;
    }
  }
  // The call's end explains a stop better than the language's timeout text.
  auto callEnded = [&]() -> base::Error {
    if (!options.context) return {};
    base::Error why = options.context->Err();
    if (!why) return {};
    return base::Error::WithCause(base::Sprintf("evaluation stopped: %s", why.Message()), why);
  };
  try {
    Evaluator ev(limits);
    Ref<Env> root = ev.newFrame(nullptr);
    Value in;
    if (input) {
      in = Value::fromJson(*input);
      if (in.isArray()) {
        auto wrap = newSequence();
        wrap->items.push_back(in);
        wrap->outerWrapper = true;
        in = Value::array(std::move(wrap));
      }
    }
    root->bind("$", in);
    if (bindings)
      for (const auto& m : *bindings) root->bind(m.first, Value::fromJson(m.second));
    ev.setRoot(root.get());
    Value result = ev.eval(prog_->root, in, root.get());
    if (result.isUndefined()) return std::optional<json::Value>();
    return std::optional<json::Value>(toJson(result));
  } catch (Error& e) {
    if (base::Error ended = callEnded()) return ended;
    return toBaseError(std::move(e));
  } catch (const std::bad_alloc&) {
    // Also how the answer's budget or the call's end stops an evaluation.
    if (base::Error ended = callEnded()) return ended;
    return toBaseError(Error("U1001", -1));
  }
}

const Error* AsError(const base::Error& err) { return base::As<Error>(err); }

}  // namespace jsonata
