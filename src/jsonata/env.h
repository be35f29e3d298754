// Variable frames: a chain of small binding lists. Names point at text
// owned by the compiled expression or the caller's bindings, both of which
// outlive the evaluation.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "jsonata/value.h"

namespace jsonata {

class Env : public Heap {
 public:
  explicit Env(Ref<Env> parent) : Heap(Type::Env), parent_(std::move(parent)) {}

  void bind(std::string_view name, Value v) {
    for (auto& b : vars_)
      if (b.first == name) { b.second = std::move(v); return; }
    vars_.emplace_back(name, std::move(v));
  }
  // The nearest binding or nullptr.
  const Value* lookup(std::string_view name) const {
    for (const Env* e = this; e; e = e->parent_.get())
      for (const auto& b : e->vars_)
        if (b.first == name) return &b.second;
    return nullptr;
  }

 Value anchor;  // keeps the text of tuple-bound names alive

 private:
  Ref<Env> parent_;
  std::vector<std::pair<std::string_view, Value>> vars_;
};

// Lambda, partial application or chain (f ~> g).
struct FunctionData : Heap {
  explicit FunctionData(Type t) : Heap(t) {}
  // Lambda
  const Node* node = nullptr;  // the lambda node (arguments, signature, body)
  Ref<Env> env;                // closure
  Value input;                 // context at creation
  bool thunk = false;
  // Partial application / chain
  Value target;                 // the function applied (partial) or first function (chain)
  Value second;                 // chain: second function
  std::vector<Value> args;      // partial: bound arguments
  std::vector<bool> holes;      // partial: which arguments are still open
  // Native closure (transform, regex matcher results' next, ...)
  int nativeKind = 0;
};

inline Value Value::function(Ref<FunctionData> f) {
  Value v;
  v.tag_ = tFunc;
  v.h_ = f.get();
  retain(v.h_);
  return v;
}
}  // namespace jsonata
