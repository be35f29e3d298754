// Variable frames: a chain of small binding lists. Names point at text
// owned by the compiled expression or the caller's bindings, both of which
// outlive the evaluation.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "jsonata/value.h"

namespace jsonata {

// Frames of one evaluation are linked into a list so that the evaluator can
// break closure cycles (a frame holding a lambda that captured the frame)
// when the evaluation ends.
struct EnvList {
  Env* head = nullptr;
};

class Env : public Heap {
 public:
  Env(Ref<Env> parent, EnvList* list) : Heap(Type::Env), parent_(std::move(parent)), list_(list) {
    if (list_) {
      next_ = list_->head;
      if (next_) next_->prev_ = this;
      list_->head = this;
    }
  }
  ~Env() override {
    if (list_) {
      if (prev_) prev_->next_ = next_;
      else list_->head = next_;
      if (next_) next_->prev_ = prev_;
    }
  }
  // Drops every binding (used once the evaluation is over).
  void clear() {
    vars_.clear();
    anchor = Value();
    parent_ = Ref<Env>();
  }
  Env* nextInList() const { return next_; }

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
  EnvList* list_;
  Env* prev_ = nullptr;
  Env* next_ = nullptr;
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

inline Value Value::function(Ref<FunctionData> f) { return heap(tFunc, f.get()); }
}  // namespace jsonata
