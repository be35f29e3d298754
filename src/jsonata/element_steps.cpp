#include "jsonata/element_steps.h"

#include <chrono>
#include <cmath>
#include <new>
#include <string_view>

#include "base/answer_budget.h"
#include "json/reader.h"
#include "jsonata/ast.h"
#include "jsonata/evaluator.h"
#include "jsonata/stack_guard.h"

namespace jsonata {

namespace {

// Anything that binds, positions, groups, sorts or keeps arrays: what makes
// a step depend on more than the value it is given.
bool attached(const Node* n) {
  return n->group || n->keepArray || n->keepSingletonArray || n->tuple || n->consarray || !n->focus.empty() ||
         !n->index.empty() || n->ancestor || n->hasSeeking || !n->seekingParent.empty() || n->slot;
}

// Functions whose value depends on the moment or on chance, or that
// evaluate text (which could reach the whole input).
bool momentary(std::string_view name) {
  return name == "now" || name == "millis" || name == "random" || name == "eval";
}

// Whether the expression at n reads only its input (the element, or a part
// of it) and the function library.
bool local(const Node* n) {
  if (!n) return true;
  if (stackNearlyExhausted()) return false;
  switch (n->type) {
    case NodeType::Parent:
    case NodeType::Lambda:
    case NodeType::Block:
    case NodeType::Bind:
    case NodeType::Transform:
    case NodeType::Partial:
    case NodeType::Placeholder:
    case NodeType::RawDot:
    case NodeType::RawPredicate:
    case NodeType::RawGroup:
    case NodeType::RawSort:
    case NodeType::RawFocus:
    case NodeType::RawIndex:
    case NodeType::RawOperator: return false;
    case NodeType::Variable:
      // "$" is the input; "$$" (named "$") the whole input; any other name
      // is a library function (nothing else is bound).
      if (n->value == "$" || momentary(n->value)) return false;
      break;
    default: break;
  }
  if (!n->focus.empty() || !n->index.empty() || n->tuple || n->ancestor || n->hasSeeking ||
      !n->seekingParent.empty() || n->slot)
    return false;
  for (const Node* c : {n->lhs, n->rhs, n->expr, n->then, n->otherwise})
    if (!local(c)) return false;
  for (const Node* c : n->items)
    if (!local(c)) return false;
  for (const auto& [k, v] : n->pairs)
    if (!local(k) || !local(v)) return false;
  for (const auto& t : n->terms)
    if (!local(t.expr)) return false;
  for (const auto& s : n->stages)
    if (s.isIndex || !local(s.expr)) return false;
  for (const Node* p : n->predicates)
    if (!local(p)) return false;
  if (n->group)
    for (const auto& [k, v] : n->group->pairs)
      if (!local(k) || !local(v)) return false;
  return true;
}

// A step of the path with no filters: a member name.
bool plainName(const Node* n) {
  return n->type == NodeType::Name && n->stages.empty() && n->predicates.empty() && !attached(n);
}

}  // namespace

std::optional<ElementSteps> ElementSteps::Of(const Expression& expression) {
  const Program& prog = *expression.prog_;
  const Node* root = prog.root;
  ElementSteps s;
  s.prog_ = expression.prog_;
  if (root && root->type == NodeType::Variable && root->value.empty() && root->stages.empty() &&
      root->predicates.empty() && !attached(root)) {
    s.fromRoot_ = true;  // "$" alone: the input itself
    return s;
  }
  if (!root || root->type != NodeType::Path || attached(root) || !root->predicates.empty() || root->items.empty())
    return std::nullopt;
  const auto& items = root->items;
  size_t i = 0;
  if (const Node* first = items[0]; first->type == NodeType::Variable && first->value.empty()) {
    if (!first->stages.empty() || !first->predicates.empty() || attached(first)) return std::nullopt;
    s.fromRoot_ = true;
    i = 1;
  }
  while (i < items.size() && plainName(items[i])) s.path_.push_back(items[i++]->value);
  if (i == items.size()) return s;  // a plain path
  // The list's own filters: stages of its name.
  const Node* list = items[i];
  if (list->type == NodeType::Name && list->predicates.empty() && !attached(list)) {
    for (const Stage& st : list->stages) {
      if (st.isIndex || !local(st.expr)) return std::nullopt;
      s.filters_.push_back(st.expr);
    }
    s.path_.push_back(list->value);
    i++;
  }
  if (s.path_.empty()) return std::nullopt;
  for (; i < items.size(); i++) {
    const Node* step = items[i];
    // A sort step orders across elements; a group or kept array gathers them.
    if (step->type == NodeType::Sort || attached(step) || !local(step)) return std::nullopt;
    s.steps_.push_back(step);
  }
  return s;
}

struct ElementRun::State {
  explicit State(const Limits& l) : ev(l), root(ev.newFrame(nullptr)) { ev.setRoot(root.get()); }
  Evaluator ev;
  Ref<Env> root;
  Value last;  // the last built row
};

ElementRun::ElementRun(const ElementSteps& steps, const Options& options) : steps_(steps) {
  Limits limits = LimitsOf(options);
  s_ = std::make_unique<State>(limits);
}

ElementRun::~ElementRun() = default;

namespace {

enum class Kept { No, Yes, ByPosition };

bool plainNumber(double d) {
  int c = std::fpclassify(d);
  return c == FP_NORMAL || (c == FP_ZERO && !std::signbit(d));
}

bool validText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    size_t n = json::detail::utf8SeqLen(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

enum class Flat {
  Yes,      // every member is a scalar or a part of the element
  No,       // some member is built (a list or object of the evaluation)
  Changes,  // some member would not read back as itself once written
};

// The members of a built object, when none needs composing.
Flat flatMembers(const Value& obj, std::vector<ElementRow::Member>& out) {
  Flat flat = Flat::Yes;
  obj.forEachMember([&](std::string_view k, const Value& m) {
    if (flat != Flat::Yes || m.isUndefined()) return;
    ElementRow::Member e;
    e.key = k;
    switch (m.tag()) {
      case Value::tNull: e.kind = json::Kind::Null; break;
      case Value::tBool:
        e.kind = json::Kind::Bool;
        e.boolean = m.boolVal();
        break;
      case Value::tNum:
        if (!plainNumber(m.num())) flat = Flat::Changes;
        e.kind = json::Kind::Number;
        e.number = m.num();
        break;
      case Value::tStr:
      case Value::tStrRef:
        if (!validText(m.str())) flat = Flat::Changes;
        [[fallthrough]];
      case Value::tStrView:
        e.kind = json::Kind::String;
        e.text = m.str();
        break;
      case Value::tDArr:
      case Value::tDObj:
        e.part = m.docValue();
        e.kind = e.part.kind();
        break;
      default: flat = Flat::No; return;
    }
    out.push_back(e);
  });
  return flat;
}

// A filter over one value, as the whole evaluation applies it to each
// element: numbers select by position, which only the whole list knows.
Kept filter(Evaluator& ev, const Node* pred, const Value& v, Env* env) {
  Value res = ev.eval(pred, v, env);
  if (isNumeric(res)) return Kept::ByPosition;
  if (res.isArray() && res.size() > 0) {
    bool allNumbers = true;
    for (size_t j = 0, m = res.size(); j < m && allNumbers; j++) allNumbers = isNumeric(res.at(j));
    if (allNumbers) return Kept::ByPosition;
  }
  return toBoolean(res) ? Kept::Yes : Kept::No;
}

}  // namespace

ElementRun::Outcome ElementRun::apply(const json::Document& element, ElementRow* row) {
  Evaluator& ev = s_->ev;
  Env* env = s_->root.get();
  try {
    Value v = Value::fromDoc(element.root());
    // The whole evaluation flattens a list element into the list; only
    // objects are taken one by one.
    if (!v.isObject()) return Outcome::GiveUp;
    auto filters = [&](const auto& preds, const auto& exprOf) {
      for (const auto& p : preds) {
        switch (filter(ev, exprOf(p), v, env)) {
          case Kept::Yes: break;
          case Kept::No: return Outcome::Dropped;
          case Kept::ByPosition: return Outcome::GiveUp;
        }
      }
      return Outcome::Row;
    };
    if (auto o = filters(steps_.filters_, [](const Node* n) { return n; }); o != Outcome::Row) return o;
    for (const Node* step : steps_.steps_) {
      v = ev.eval(step, v, env);
      if (v.isUndefined()) return Outcome::Dropped;
      if (!v.isObject()) return Outcome::GiveUp;
      if (auto o = filters(step->stages, [](const Stage& st) { return st.expr; }); o != Outcome::Row) return o;
    }
    row->object = {};
    row->composed.reset();
    row->members.clear();
    if (v.tag() == Value::tDObj) {
      row->object = v.docValue();
      return Outcome::Row;
    }
    if (v.tag() == Value::tObj) {
      s_->last = v;  // keeps the members' texts
      switch (flatMembers(v, row->members)) {
        case Flat::Yes: return Outcome::Row;
        case Flat::Changes: return Outcome::GiveUp;
        case Flat::No: row->members.clear(); break;
      }
    }
    json::DocumentComposer c(&element);
    compose(v, c);
    row->composed = c.finish();
    row->object = row->composed->root();
    return Outcome::Row;
  } catch (Error&) {
    return Outcome::GiveUp;
  } catch (const base::AnswerStopped&) {
    throw;
  } catch (const std::bad_alloc&) {
    return Outcome::GiveUp;
  }
}

}  // namespace jsonata
