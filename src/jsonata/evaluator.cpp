/*
 * Evaluates a compiled expression by walking its syntax tree. eval dispatches on the node type,
 * then applies the node's filters and grouping and collapses short sequences, in that order. Paths
 * pass a sequence from step to step: plain values through evalStep or, once a step binds
 * something, tuples through evalTupleStep, where "@" holds the context value and the other members
 * become variables by way of frameFromTuple. Variables live in Env frames linked through frames_,
 * so that the destructor can undo cycles with closures. Function calls go through apply, which
 * runs tail calls in a loop. Errors travel as exceptions and pick up a missing position and token
 * on the way out.
 */
#include "jsonata/evaluator.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/answer_budget.h"
#include "jsonata/prefetch.h"
#include "jsonata/stack_guard.h"

namespace jsonata {

// ---------------------------------------------------------------- helpers

void setValue(Error& e, const Value& v) {
  e.hasValue = true;
  if (v.isUndefined()) {
    e.value = "undefined";
    return;
  }
  // A failure while rendering the offending value must not replace the error being built, so
  // whatever stringify throws ends here and the text becomes "null".
  try {
    e.value = stringify(v);
  } catch (...) {
    e.value = "null";
  }
}

// value may be null, which leaves hasValue false. A negative position means unknown; evalBinary,
// evalCall and apply replace it with that of their own node.
void throwError(const char* code, int position, const Value* value, const std::string& token) {
  Error e(code, position, token);
  if (value) setValue(e, *value);
  throw e;
}

// More than a type test: NaN is not numeric, and an infinity throws D1001. Arithmetic in
// evalBinary does not check its own result, so the infinity from 1/0 is reported when the value
// next passes through here.
bool isNumeric(const Value& v) {
  if (!v.isNumber()) return false;
  double d = v.num();
  if (std::isnan(d)) return false;
  if (!std::isfinite(d)) {
    Error e("D1001", -1);
    e.hasValue = true;
    e.value = d > 0 ? "Infinity" : "-Infinity";
    throw e;
  }
  return true;
}

// An array is true when some element is, at any depth: [0, 0] and [] are false, [0, 1] is true.
// NaN counts as false, while an infinity throws from isNumeric.
bool toBoolean(const Value& v) {
  switch (v.kind()) {
    case Kind::Undefined:
    case Kind::Null: return false;
    case Kind::Bool: return v.boolVal();
    case Kind::Number: return isNumeric(v) && v.num() != 0;
    case Kind::String: return !v.str().empty();
    case Kind::Array: {
      size_t n = v.size();
      if (n == 1) return toBoolean(v.at(0));
      for (size_t i = 0; i < n; ++i)
        if (toBoolean(v.at(i))) return true;
      return false;
    }
    case Kind::Object: return v.memberCount() > 0;
    case Kind::Function: return false;
  }
  return false;
}

// The sequence flag decides what eval may do with the array later: a flagged one collapses to
// undefined when empty and to its element when it holds one, a plain one stays an array.
Value toArrayValue(std::vector<Value> items, bool sequence) {
  auto a = make<ArrayData>(std::move(items));
  a->sequence = sequence;
  return Value::array(std::move(a));
}

// Opens one level: adding [1, [2, 3]] appends 1 and [2, 3]. flattenInto is the one that goes all
// the way down.
static void pushFlat(std::vector<Value>& out, const Value& v) {
  if (v.isArray()) {
    size_t n = v.size();
    for (size_t i = 0; i < n; ++i) out.push_back(v.at(i));
  } else {
    out.push_back(v);
  }
}

// Over an array the key is looked up in each element, nested arrays included, and what is found is
// joined: key a over [{"a": 1}, {"b": 2}, {"a": [3, 4]}] gives 1, 3, 4. The answer is then a
// sequence even when it is empty or holds one value; collapsing it is left to the caller.
Value lookupKey(const Value& input, std::string_view key) {
  if (input.isArray()) {
    auto result = newSequence();
    size_t n = input.size();
    for (size_t i = 0; i < n; ++i) {
      Value r = lookupKey(input.at(i), key);
      if (r.isDefined()) pushFlat(result->items, r);
    }
    return Value::array(std::move(result));
  }
  if (input.isObject()) return input.get(key);
  return Value();
}

// lookupKey for one record of a run: a borrowed object is tried first at
// the position where the previous record had the key (records of one
// array tend to share a layout); member is updated to where it was found.
static Value lookupHinted(const Value& item, std::string_view key, size_t& member) {
  if (item.tag() == Value::tDObj) {
    const json::DocValue o = item.docValue();
    if (member < o.size() && o.keyAt(member) == key) return Value::fromDoc(o.at(member));
    // The hint missed, so scan the members. When the key is absent, member keeps its old position,
    // so one record without the key does not lose the hint for the next.
    for (size_t i = 0; i < o.size(); i++) {
      if (o.keyAt(i) == key) {
        member = i;
        return Value::fromDoc(o.at(i));
      }
    }
    return Value();
  }
  // Arrays, scalars and objects built during the evaluation take the general lookup and leave the
  // hint as it was.
  if (item.tag() != Value::tJObj) return lookupKey(item, key);
  const json::Object& o = item.json()->asObject();
  if (member < o.size() && o[member].first == key) return Value::fromJson(o[member].second);
  const json::Value* found = o.find(key);
  if (!found) return Value();
  // found points at the value inside its member, not at the member's start. The byte distance
  // divided by the member size rounds down to the index: if members took 48 bytes and the value
  // sat at offset 16, the third would give 112 / 48 = 2.
  member = static_cast<size_t>(reinterpret_cast<const char*>(found) - reinterpret_cast<const char*>(&o[0])) /
           sizeof(json::Object::Member);
  return Value::fromJson(*found);
}

// Undefined is the neutral element: the other side comes back as it is, not wrapped in an array.
// Otherwise each side is opened one level, so 1 and [2, 3] give [1, 2, 3].
Value appendValues(const Value& a, const Value& b) {
  if (a.isUndefined()) return b;
  if (b.isUndefined()) return a;
  std::vector<Value> out;
  out.reserve((a.isArray() ? a.size() : 1) + (b.isArray() ? b.size() : 1));
  pushFlat(out, a);
  pushFlat(out, b);
  return toArrayValue(std::move(out));
}

// ---------------------------------------------------------------- evaluator

Evaluator::Evaluator(const Limits& limits) : limits_(limits) {
  now_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
Evaluator::~Evaluator() {
  base::AnswerNoRefusal mustNotThrow;  // a destructor
  // Break reference cycles between frames and the closures they hold.
  std::vector<Ref<Env>> alive;
  // Clearing one frame can release the last reference to another, which unlinks itself from the
  // list as it dies. Taking a reference to every frame first keeps both loops on live objects.
  for (Env* e = frames_.head; e; e = e->nextInList()) alive.emplace_back(e);
  for (auto& e : alive) e->clear();
}

// The program stays with the evaluator because values point into its nodes: a lambda keeps its
// node, and a string literal refers to the node's text.
const Program* Evaluator::adopt(std::unique_ptr<Program> p) {
  adopted_.push_back(std::move(p));
  return adopted_.back().get();
}

void Evaluator::enter() {
  base::CheckAnswer();
  ++depth_;
  // A maxDepth of 0 turns the counted limit off. The check of the real stack below applies in
  // either case.
  if (limits_.maxDepth && depth_ > limits_.maxDepth) throwError("U1001");
  if (stackNearlyExhausted()) throwError("U1001");
  // The clock and the call's cancellation are looked at every 256 steps, so
  // an endless loop costs one counter increment per step.
  if ((++ticks_ & 255) == 0 && (limits_.hasDeadline || limits_.context)) checkTime();
}

// Passing the deadline and being cancelled end in the same error. deadline has a meaning only with
// hasDeadline, and context may be null.
void Evaluator::checkTime() {
  if (limits_.hasDeadline && std::chrono::steady_clock::now() > limits_.deadline) throwError("U1002");
  if (limits_.context && limits_.context->Done()) throwError("U1002");
}

// Ties the depth count to a scope, so it goes down again when an evaluation returns and also when
// it throws.
struct Evaluator::Depth {
  explicit Depth(Evaluator& e) : ev(e) { e.enter(); }
  ~Depth() { ev.leave(); }
  Evaluator& ev;
};

// A case that finds nothing leaves result undefined, which is how a missing value travels through
// the evaluator without being an error.
Value Evaluator::eval(const Node* e, const Value& input, Env* env) {
  Depth guard(*this);
  Value result;
  switch (e->type) {
    case NodeType::Path: result = evalPath(e, input, env); break;
    case NodeType::Binary: result = evalBinary(e, input, env); break;
    case NodeType::Negate: {
      Value v = eval(e->expr, input, env);
      if (v.isUndefined()) break;
      if (isNumeric(v)) result = Value::number(-v.num());
      else throwError("D1002", e->position, &v, "-");
      break;
    }
    case NodeType::ArrayCons: result = evalArray(e, input, env); break;
    case NodeType::ObjectCons: {
      // One value cannot bring the same key twice from one pair, so grouping is skipped. The bound
      // on the pairs is the size of the fixed table in evalObjectOfOne. An array needs evalGroup,
      // because several elements may share a key.
      if (!input.isArray() && e->pairs.size() <= kObjectOfOneMax) {
        result = evalObjectOfOne(e, input, env);
        break;
      }
      GroupSpec g;
      g.position = e->position;
      g.pairs = e->pairs;
      result = evalGroup(g, input, env);
      break;
    }
    case NodeType::Name: result = lookupKey(input, e->value); break;
    // The value borrows the node's text instead of copying it, so the node must outlive it.
    case NodeType::String: result = Value::stringRef(&e->value); break;
    case NodeType::Number: result = Value::number(e->number); break;
    case NodeType::Value:
      // The literal is coded in number: 0 is null, 1 is true, anything else is false.
      result = e->number == 0 ? Value::null() : Value::boolean(e->number == 1);
      break;
    case NodeType::Wildcard: result = evalWildcard(input); break;
    case NodeType::Descendant: result = evalDescendants(input); break;
    case NodeType::Parent: {
      // The parent is an ordinary binding: evalTupleStep stores the context under the slot's
      // label, and frameFromTuple turns it into a variable.
      const Value* v = env->lookup(e->slot->label);
      if (v) result = *v;
      break;
    }
    case NodeType::Variable: result = evalVariable(e, input, env); break;
    case NodeType::Regex: result = Value::regex(e->regex.get()); break;
    case NodeType::Call: result = evalCall(e, input, env, nullptr); break;
    case NodeType::Partial: result = evalPartial(e, input, env); break;
    case NodeType::Lambda: {
      // The closure keeps the frame itself, not a copy, and the context of this moment;
      // applyLambda runs the body with both. Binding it to a name in the same frame makes a cycle,
      // which the destructor breaks.
      auto f = make<FunctionData>(Heap::Type::Lambda);
      f->node = e;
      f->env = Ref<Env>(env);
      f->input = input;
      f->thunk = e->thunk;
      result = Value::function(std::move(f));
      break;
    }
    case NodeType::Condition: {
      Value c = eval(e->expr, input, env);
      if (toBoolean(c)) result = eval(e->then, input, env);
      else if (e->otherwise) result = eval(e->otherwise, input, env);
      break;
    }
    case NodeType::Elvis: {
      Value c = eval(e->lhs, input, env);
      // The left side is evaluated once and reused. This case tests truth while Coalesce tests
      // presence: with 0 on the left and 5 on the right, Elvis gives 5 and Coalesce gives 0.
      result = toBoolean(c) ? c : eval(e->rhs, input, env);
      break;
    }
    case NodeType::Coalesce: {
      Value c = eval(e->lhs, input, env);
      result = c.isDefined() ? c : eval(e->rhs, input, env);
      break;
    }
    case NodeType::Block: {
      // A frame of its own keeps names bound inside the block from leaking out. The value is that
      // of the last item, or undefined for an empty block.
      Ref<Env> frame = newFrame(env);
      for (const Node* item : e->items) result = eval(item, input, frame.get());
      break;
    }
    case NodeType::Bind: {
      // The right side is evaluated before the name is bound, so it still sees an older binding. A
      // lambda there can call itself all the same, since it looks the name up in the shared frame
      // when it runs.
      result = eval(e->rhs, input, env);
      env->bind(e->lhs->value, result);
      break;
    }
    case NodeType::Apply: result = evalApply(e, input, env); break;
    case NodeType::Transform: result = evalTransform(e, input, env); break;
    case NodeType::Sort: result = evalSort(e, input, env); break;
    case NodeType::Placeholder: break;
    default: throwError("S0206", e->position);
  }

  // Each predicate works on what the one before it kept, so an index in the second counts
  // positions in the filtered list.
  for (const Node* p : e->predicates) result = evalFilter(p, result, env);
  // evalPath has already run the group of a path, at a point where the tuples were still at hand.
  if (e->type != NodeType::Path && e->group) result = evalGroup(*e->group, result, env);

  // Arrays not marked as sequences, such as a literal [5], pass unchanged. A tuple stream must
  // keep its wrapper too, because later steps recognise the bindings by its flag. keepArray
  // protects a single element, but an empty sequence still becomes undefined.
  if (ArrayData* a = result.arr(); a && a->sequence && !a->tupleStream) {
    if (e->keepArray) a->keepSingleton = true;
    if (a->items.empty()) return Value();
    if (a->items.size() == 1 && !a->keepSingleton) return Value(a->items[0]);
  }
  return result;
}

Value Evaluator::evalVariable(const Node* e, const Value& input, Env* env) {
  // The variable without a name is the context, "$". A marked outer wrapper is opened so that the
  // expression sees the input inside it.
  if (e->value.empty()) {
    if (input.isOuterWrapper() && input.size() > 0) return input.at(0);
    return input;
  }
  // Bindings come before built-ins, so an expression can redefine the name of a built-in function.
  if (const Value* v = env->lookup(e->value)) return *v;
  if (const Builtin* b = findBuiltin(e->value)) return Value::builtin(b);
  return Value();
}

Value Evaluator::evalArray(const Node* e, const Value& input, Env* env) {
  std::vector<Value> out;
  for (const Node* item : e->items) {
    Value v = eval(item, input, env);
    // Items without a value leave no gap: the array is simply shorter.
    if (v.isUndefined()) continue;
    // Taking the vector replaces out, hence the test that out is still empty. With a reference
    // count of 1 nobody else can see the elements disappear. A nested array literal is excluded
    // because it has to stay one element.
    if (out.empty() && item->type != NodeType::ArrayCons && v.arr() && v.arr()->rc == 1 &&
        !v.arr()->tupleStream) {
      out = std::move(v.arr()->items);  // sole owner: take the elements instead of copying
      continue;
    }
    // Nested literals stay nested, other arrays are opened one level: with a = [3, 4], the items
    // [1, 2] and a give [[1, 2], 3, 4].
    if (item->type == NodeType::ArrayCons) out.push_back(std::move(v));
    else pushFlat(out, v);
  }
  auto a = make<ArrayData>(std::move(out));
  // The mark tells evalStep to treat this array as one value instead of opening it.
  a->cons = e->consarray;
  return Value::array(std::move(a));
}

// ---- paths

// A path of plain field names with nothing attached (no filters, bindings,
// grouping or array keeping), on it or on any of its steps.
static bool isPlainNameChain(const Node* e) {
  // evalPath takes its shortcut on this answer and then looks at nothing but the names. A new node
  // attribute that affects evaluation has to be tested here as well, or the shortcut would ignore
  // it.
  if (e->keepSingletonArray || e->group || e->tuple || e->keepArray || !e->predicates.empty() || e->hasSeeking ||
      !e->seekingParent.empty())
    return false;
  for (const Node* s : e->items) {
    if (s->type != NodeType::Name || !s->predicates.empty() || !s->stages.empty() || s->group || s->keepArray ||
        s->tuple || s->consarray || !s->focus.empty() || !s->index.empty() || s->ancestor || s->hasSeeking ||
        !s->seekingParent.empty())
      return false;
  }
  return true;
}

Value Evaluator::evalPath(const Node* e, const Value& input, Env* env) {
  if (!input.isArray() && isPlainNameChain(e)) {
    // Fields of one value (a predicate's or an object constructor's): walk
    // them without building sequences while no step meets an array.
    Value v = input;
    bool walked = true;
    for (const Node* step : e->items) {
      // An array before a further step needs the mapping and flattening of evalStep. The general
      // loop starts over from input, which costs nothing but the repeated lookups.
      if (v.isArray()) {
        walked = false;
        break;
      }
      v = lookupKey(v, step->value);
      if (v.isUndefined()) return v;
    }
    // An array built during the evaluation may carry flags that the general loop takes into
    // account, so it goes there. A borrowed array has none and can be returned at once.
    if (walked && !v.arr()) return v;
  }
  Value inputSeq;
  // The first step runs once per element of an array input. A variable must see the input as a
  // whole, so in that case the array is wrapped and becomes a single item, as a scalar input does.
  if (input.isArray() && e->items[0]->type != NodeType::Variable) inputSeq = input;
  else inputSeq = sequenceOf(input);

  Value resultSeq;
  bool isTuple = false;
  Value tuples;
  size_t n = e->items.size();
  for (size_t i = 0; i < n; ++i) {
    const Node* step = e->items[i];
    // The switch is one-way: after the first step that binds something, the remaining steps also
    // work on tuples, so that the bindings reach the end of the path.
    if (step->tuple) isTuple = true;
    // A leading array constructor runs once over the whole input, not once per item, and so gives
    // one array.
    if (i == 0 && step->consarray) {
      resultSeq = eval(step, inputSeq, env);
    } else if (isTuple) {
      tuples = evalTupleStep(step, inputSeq, tuples, env);
    } else {
      resultSeq = evalStep(step, inputSeq, env, i == n - 1);
    }
    // With nothing found, the remaining steps have nothing to read. In tuple mode resultSeq does
    // not carry the state, so it cannot be used for this test.
    if (!isTuple && (resultSeq.isUndefined() || (resultSeq.isArray() && resultSeq.size() == 0))) break;
    if (step->focus.empty()) inputSeq = resultSeq;
  }

  if (isTuple) {
    // A path marked as tuple hands its stream up whole, and evalTupleStep merges the bindings into
    // the outer tuples. Otherwise the bindings end here and the "@" values alone remain.
    if (e->tuple) {
      resultSeq = tuples;
    } else {
      auto out = newSequence();
      if (tuples.isArray()) {
        size_t m = tuples.size();
        out->items.reserve(m);
        for (size_t i = 0; i < m; ++i) out->items.push_back(tuples.at(i).get("@"));
      }
      resultSeq = Value::array(std::move(out));
    }
  }

  if (e->keepSingletonArray) {
    // A constructed array is itself one result, so it is wrapped first; the flag then protects the
    // list around it and not the array.
    if (resultSeq.isArray() && resultSeq.isCons() && !resultSeq.isSequence()) resultSeq = sequenceOf(resultSeq);
    if (resultSeq.isArray() && !resultSeq.arr()) {
      // borrowed array: wrap so it can carry the flag
      auto copy = make<ArrayData>();
      size_t m = resultSeq.size();
      for (size_t i = 0; i < m; ++i) copy->items.push_back(resultSeq.at(i));
      resultSeq = Value::array(std::move(copy));
    }
    if (ArrayData* a = resultSeq.arr()) a->keepSingleton = true;
  }

  // The group gets the tuples where there are any, so that its keys and values can use variables
  // bound along the path.
  if (e->group) resultSeq = evalGroup(*e->group, isTuple ? tuples : resultSeq, env);
  return resultSeq;
}

// A literal index (negative counts from the end) into an array of n.
static bool isIndexInRange(double number, size_t n) {
  // Fractions round down and negatives count from the end: with n = 3, 1.7 gives 1, -1 gives 2,
  // and -4 gives -1, which is out of range. An empty array has no valid index.
  double idx = std::floor(number);
  if (idx < 0) idx += static_cast<double>(n);
  return idx >= 0 && idx < static_cast<double>(n);
}

// The element of array at a literal index, or undefined out of range.
static Value indexElement(const Value& array, double number) {
  size_t n = array.size();
  // The range is tested on the double, because converting a negative or too large one to size_t is
  // undefined behaviour.
  if (!isIndexInRange(number, n)) return Value();
  double idx = std::floor(number);
  if (idx < 0) idx += static_cast<double>(n);
  return array.at(static_cast<size_t>(idx));
}

Value Evaluator::evalStep(const Node* step, const Value& input, Env* env, bool last) {
  // Sorting needs the whole list at once. The stages that follow therefore count positions in the
  // sorted list, not within each item's result as below.
  if (step->type == NodeType::Sort) {
    Value r = evalSort(step, input, env);
    if (!step->stages.empty()) r = evalStages(step->stages, r, env);
    return r;
  }
  std::vector<Value> results;
  size_t n = input.size();
  results.reserve(n);
  // Plain field steps skip the general dispatch.
  bool plainName = step->type == NodeType::Name && step->predicates.empty() && !step->group && !step->keepArray;
  // Borrowed arrays have no vector of values, so items is null for them and the elements are
  // fetched with at().
  const std::vector<Value>* items = input.arr() ? &input.arr()->items : nullptr;
  size_t member = 0;  // where the previous record had the key
  for (size_t i = 0; i < n; ++i) {
    Value res;
    if (items) PrefetchPipeline::ahead(*items, i, n, member);
    if (plainName && items) {
      res = lookupHinted((*items)[i], step->value, member);
    } else if (plainName) {
      res = lookupKey(input.at(i), step->value);
    }
    if (plainName) {
      // Plain names bypass eval, so the collapsing at its end is repeated here. The two must stay
      // in step, or a field would give different results on the two routes.
      if (ArrayData* a = res.arr(); a && a->sequence) {
        if (a->items.empty()) res = Value();
        else if (a->items.size() == 1) res = Value(a->items[0]);
      }
    } else {
      res = eval(step, input.at(i), env);
    }
    // Stages apply to the result of one item, before the results are joined: orders.lines[0] takes
    // the first line of each order, not the first line overall.
    for (const Stage& s : step->stages) {
      // Index stages number tuples and are handled in evalStages.
      if (s.isIndex) continue;
      if (s.expr->type == NodeType::Number && (res.tag() == Value::tJArr || res.tag() == Value::tDArr) && s.expr->predicates.empty() &&
          !s.expr->group) {
        // A literal index into an array of the document: the element itself,
        // which flattens as the one-element sequence evalFilter would give.
        res = indexElement(res, s.expr->number);
        if (res.isUndefined()) break;
      } else {
        res = evalFilter(s.expr, res, env);
      }
    }
    if (res.isDefined()) results.push_back(std::move(res));
  }
  // A single array from the last step is returned as it is. Put through the flattening below, the
  // [5] in [{"a": [5]}] would become a sequence of one, which eval reduces to 5.
  if (last && results.size() == 1 && results[0].isArray() && !results[0].isSequence()) return results[0];
  auto out = newSequence();
  // When no result has to be opened, the vector is moved over whole. Constructed arrays count as
  // single values here.
  bool flat = std::none_of(results.begin(), results.end(), [](const Value& r) { return r.isArray() && !r.isCons(); });
  if (flat) {
    out->items = std::move(results);
    return Value::array(std::move(out));
  }
  out->items.reserve(results.size());
  for (size_t k = 0; k < results.size(); ++k) {
    PrefetchPipeline::aheadArrays(results, k, results.size());
    Value& r = results[k];
    // Results are opened one level, constructed arrays not at all, so a step that builds a pair
    // for each row gives a list of pairs.
    if (!r.isArray() || r.isCons()) {
      out->items.push_back(std::move(r));
    } else {
      size_t m = r.size();
      for (size_t j = 0; j < m; ++j) out->items.push_back(r.at(j));
    }
  }
  return Value::array(std::move(out));
}

Ref<Env> Evaluator::frameFromTuple(Env* env, const Value& tuple) {
  Ref<Env> frame = newFrame(env);
  // bind stores a view of the name, and the names are owned by the tuple, so the frame holds on to
  // the tuple. "@" is left out because callers pass it as the context.
  if (ObjectData* o = tuple.obj()) {
    frame->anchor = tuple;
    for (const auto& m : o->members)
      if (m.first != "@") frame->bind(m.first, m.second);
  }
  return frame;
}

// Copies the members, so that several results from one tuple can each set their own bindings.
// Without a base, or with one not built here, the tuple starts empty.
static Value makeTuple(const Value* base) {
  auto t = make<ObjectData>();
  if (base && base->obj()) t->members = base->obj()->members;
  return Value::object(std::move(t));
}

Value Evaluator::evalTupleStep(const Node* step, const Value& input, Value tuples, Env* env) {
  if (step->type == NodeType::Sort) {
    Value result;
    // Existing tuples are reordered with their bindings. Without them the plain values are sorted
    // first and wrapped afterwards, so the index variable counts sorted positions.
    if (tuples.isDefined()) {
      result = evalSort(step, tuples, env);
    } else {
      Value sorted = evalSort(step, input, env);
      auto seq = newSequence();
      seq->tupleStream = true;
      size_t n = sorted.size();
      for (size_t i = 0; i < n; ++i) {
        auto t = make<ObjectData>();
        t->set("@", sorted.at(i));
        if (!step->index.empty()) t->set(step->index, Value::number(static_cast<double>(i)));
        seq->items.push_back(Value::object(std::move(t)));
      }
      result = Value::array(std::move(seq));
    }
    if (!step->stages.empty()) result = evalStages(step->stages, result, env);
    return result;
  }

  auto out = newSequence();
  out->tupleStream = true;
  // On the first step that binds, the input items are wrapped as tuples holding just "@", which
  // lets the loop below deal with one form.
  if (tuples.isUndefined()) {
    auto seq = newSequence();
    size_t n = input.size();
    for (size_t i = 0; i < n; ++i) {
      auto t = make<ObjectData>();
      t->set("@", input.at(i));
      seq->items.push_back(Value::object(std::move(t)));
    }
    tuples = Value::array(std::move(seq));
  }
  size_t n = tuples.size();
  for (size_t i = 0; i < n; ++i) {
    Value tuple = tuples.at(i);
    // The step runs in a frame made from its tuple and can therefore use variables bound by
    // earlier steps.
    Ref<Env> stepEnv = frameFromTuple(env, tuple);
    Value ctx = tuple.get("@");
    Value res = eval(step, ctx, stepEnv.get());
    if (res.isUndefined()) continue;
    if (!res.isArray()) res = toArrayValue({res});
    bool resTuples = res.isTupleStream();
    size_t m = res.size();
    for (size_t j = 0; j < m; ++j) {
      Value nt = makeTuple(&tuple);
      ObjectData* o = nt.obj();
      // A nested path returned tuples of its own. Their members, "@" included, go over the copy of
      // the outer tuple, so the inner binding wins where both have a name.
      if (resTuples) {
        for (const auto& kv : res.at(j).obj()->members) o->set(kv.first, kv.second);
      } else {
        // With a focus variable the result goes into the variable and "@" stays where it was, so
        // the next step reads from the same context again.
        if (!step->focus.empty()) {
          o->set(step->focus, res.at(j));
          o->set("@", ctx);
        } else {
          o->set("@", res.at(j));
        }
        // The position restarts for each incoming tuple: two tuples with 2 and 3 results get 0, 1,
        // 0, 1, 2. An index stage, in contrast, numbers the whole stream.
        if (!step->index.empty()) o->set(step->index, Value::number(static_cast<double>(j)));
        if (step->ancestor) o->set(step->ancestor->label, ctx);
      }
      out->items.push_back(std::move(nt));
    }
  }
  Value result = Value::array(std::move(out));
  if (!step->stages.empty()) result = evalStages(step->stages, result, env);
  return result;
}

// Stages run in order over the whole list, so an index placed after a filter numbers the
// survivors, and one placed before it numbers the items as they stood.
Value Evaluator::evalStages(const std::vector<Stage>& stages, Value input, Env* env) {
  Value result = std::move(input);
  for (const Stage& s : stages) {
    if (!s.isIndex) {
      result = evalFilter(s.expr, result, env);
    } else if (ArrayData* a = result.arr()) {
      for (size_t i = 0; i < a->items.size(); ++i)
        if (ObjectData* t = a->items[i].obj()) t->set(s.var, Value::number(static_cast<double>(i)));
    }
  }
  return result;
}

// Literal numbers, and arrays or ranges made only of them.
static bool isConstantIndex(const Node* n) {
  // evalFilter evaluates such a node once, without a context, so nothing that could read the
  // context may pass. That is why a predicate or a group rules it out.
  if (!n->predicates.empty() || n->group) return false;
  switch (n->type) {
    case NodeType::Number: return true;
    case NodeType::ArrayCons:
      for (const Node* i : n->items)
        if (!isConstantIndex(i)) return false;
      return true;
    case NodeType::Binary:
      return n->op == BinOp::Range && isConstantIndex(n->lhs) && isConstantIndex(n->rhs);
    default: return false;
  }
}

Value Evaluator::evalFilter(const Node* pred, const Value& input, Env* env) {
  auto results = newSequence();
  bool tupleStream = input.isTupleStream();
  if (tupleStream) results->tupleStream = true;
  // A value that is not an array is filtered as a list of one, so index 0 selects the value
  // itself.
  Value in = input.isArray() ? input : sequenceOf(input);
  size_t n = in.size();
  if (pred->type == NodeType::Number) {
    // A missing value (a step that found nothing) selects nothing.
    Value item = indexElement(in, pred->number);
    // An array element is returned bare, so evalStep joins its members to the step's results
    // instead of keeping it as one nested item.
    if (item.isArray()) return item;
    if (item.isDefined()) results->items.push_back(std::move(item));
    return Value::array(std::move(results));
  }
  if (isConstantIndex(pred)) {
    // A literal index list ([[0..9]], [[1,3]]): evaluate it once.
    Value res = eval(pred, Value(), env);
    if (isNumeric(res)) res = toArrayValue({res});
    bool allNumbers = res.isArray() && res.size() > 0;
    for (size_t j = 0; allNumbers && j < res.size(); ++j) allNumbers = isNumeric(res.at(j));
    if (allNumbers) {
      // Counting the hits per position keeps list order and repetitions: indices 2, 0, 0 over a,
      // b, c give a, a, c. This is what the per-item loop below would select.
      std::vector<uint32_t> hits(n, 0);
      for (size_t j = 0; j < res.size(); ++j) {
        double ii = std::floor(res.at(j).num());
        if (ii < 0) ii += static_cast<double>(n);
        if (ii >= 0 && ii < static_cast<double>(n)) ++hits[static_cast<size_t>(ii)];
      }
      for (size_t i = 0; i < n; ++i)
        for (uint32_t k = 0; k < hits[i]; ++k) results->items.push_back(in.at(i));
      return Value::array(std::move(results));
    }
  }
  const std::vector<Value>* items = in.arr() ? &in.arr()->items : nullptr;
  for (size_t i = 0; i < n; ++i) {
    if (items) PrefetchPipeline::ahead(*items, i, n);
    Value item = in.at(i);
    Value ctx = item;
    Ref<Env> frame;
    Env* e = env;
    // The predicate sees the tuple's "@" as its context and the bindings as variables, but the
    // whole tuple is what is kept.
    if (tupleStream) {
      ctx = item.get("@");
      frame = frameFromTuple(env, item);
      e = frame.get();
    }
    Value res = eval(pred, ctx, e);
    if (isNumeric(res)) res = toArrayValue({res});
    // Numbers select by position, so a predicate giving 0 means the first item and not false. An
    // empty array is no index list and falls through to toBoolean, which drops the item.
    bool allNumbers = res.isArray() && res.size() > 0;
    if (allNumbers) {
      size_t m = res.size();
      for (size_t j = 0; j < m; ++j)
        if (!isNumeric(res.at(j))) { allNumbers = false; break; }
    }
    if (allNumbers) {
      size_t m = res.size();
      // The item is kept when an index names its own position: among 4 items, [0, -1] keeps the
      // first and, as -1 + 4 = 3, the last. An index given twice keeps the item twice.
      for (size_t j = 0; j < m; ++j) {
        double ii = std::floor(res.at(j).num());
        if (ii < 0) ii += static_cast<double>(n);
        if (ii == static_cast<double>(i)) results->items.push_back(item);
      }
    } else if (toBoolean(res)) {
      results->items.push_back(std::move(item));
    }
  }
  return Value::array(std::move(results));
}

// Opens arrays at every depth: [1, [2, [3]]] adds 1, 2, 3.
static void flattenInto(std::vector<Value>& out, const Value& v) {
  if (v.isArray()) {
    size_t n = v.size();
    for (size_t i = 0; i < n; ++i) flattenInto(out, v.at(i));
  } else {
    out.push_back(v);
  }
}

Value Evaluator::evalWildcard(const Value& input0) {
  auto results = newSequence();
  Value input = input0;
  // The marked wrapper is opened as in evalVariable; otherwise the wildcard would list the input
  // itself instead of its members.
  if (input.isOuterWrapper() && input.size() > 0) input = input.at(0);
  auto add = [&](const Value& v) { flattenInto(results->items, v); };
  if (input.isObject()) {
    input.forEachMember([&](std::string_view, const Value& v) { add(v); });
  } else if (input.isArray()) {
    size_t n = input.size();
    for (size_t i = 0; i < n; ++i) add(input.at(i));
  }
  return Value::array(std::move(results));
}

static void recurseDescendants(const Value& v, std::vector<Value>& out) {
  // This recursion follows the nesting of the data and does not pass through eval, so maxDepth
  // does not count it and it has to watch the stack itself.
  if (stackNearlyExhausted()) throwError("U1001");
  // A value comes before its descendants. Arrays are passed through without being listed: {"a":
  // [1, 2]} gives the object, 1 and 2.
  if (!v.isArray()) out.push_back(v);
  if (v.isArray()) {
    size_t n = v.size();
    for (size_t i = 0; i < n; ++i) recurseDescendants(v.at(i), out);
  } else if (v.isObject()) {
    v.forEachMember([&](std::string_view, const Value& m) { recurseDescendants(m, out); });
  }
}

Value Evaluator::evalDescendants(const Value& input) {
  if (input.isUndefined()) return Value();
  auto seq = newSequence();
  recurseDescendants(input, seq->items);
  if (seq->items.size() == 1) return seq->items[0];
  return Value::array(std::move(seq));
}

// ---- operators

static int cmpType(const Value& v) { return v.isUndefined() ? 0 : v.isString() ? 1 : isNumeric(v) ? 2 : -1; }

Value Evaluator::evalBinary(const Node* e, const Value& input, Env* env) {
  Value lhs = eval(e->lhs, input, env);
  BinOp op = e->op;
  // isNumeric and the conversions to text do not know where they were called from. The handler
  // below adds this operator's position and text, and errors that already have theirs keep them.
  try {
    if (op == BinOp::And) {
      // The right side is not evaluated once the left decides, so an error in it does not surface.
      if (!toBoolean(lhs)) return Value::boolean(false);
      return Value::boolean(toBoolean(eval(e->rhs, input, env)));
    }
    if (op == BinOp::Or) {
      if (toBoolean(lhs)) return Value::boolean(true);
      return Value::boolean(toBoolean(eval(e->rhs, input, env)));
    }
    Value rhs = eval(e->rhs, input, env);
    switch (op) {
      case BinOp::Add: case BinOp::Sub: case BinOp::Mul: case BinOp::Div: case BinOp::Mod: {
        // The type checks come before the test for missing operands: a text plus nothing is an
        // error, a number plus nothing is undefined.
        if (lhs.isDefined() && !isNumeric(lhs)) throwError("T2001", e->position, &lhs, e->value);
        if (rhs.isDefined() && !isNumeric(rhs)) throwError("T2002", e->position, &rhs, e->value);
        if (lhs.isUndefined() || rhs.isUndefined()) return Value();
        double a = lhs.num(), b = rhs.num(), r = 0;
        switch (op) {
          case BinOp::Add: r = a + b; break;
          case BinOp::Sub: r = a - b; break;
          case BinOp::Mul: r = a * b; break;
          case BinOp::Div: r = a / b; break;
          default: r = std::fmod(a, b); break;
        }
        return Value::number(r);
      }
      case BinOp::Eq:
      case BinOp::Ne: {
        // A missing side makes both comparisons false, so here != is not the opposite of =.
        if (lhs.isUndefined() || rhs.isUndefined()) return Value::boolean(false);
        bool eq = deepEqual(lhs, rhs);
        return Value::boolean(op == BinOp::Eq ? eq : !eq);
      }
      case BinOp::Lt: case BinOp::Le: case BinOp::Gt: case BinOp::Ge: {
        // cmpType gives 0 for undefined, 1 for text, 2 for a number and -1 for what cannot be
        // ordered. The -1 is tested first, so null compared with a missing value is an error and
        // not undefined.
        int lt = cmpType(lhs), rt = cmpType(rhs);
        if (lt < 0 || rt < 0) throwError("T2010", e->position, lt < 0 ? &lhs : &rhs, e->value);
        if (lt == 0 || rt == 0) return Value();
        if (lt != rt) {
          Error err("T2009", e->position, e->value);
          setValue(err, lhs);
          err.value2 = stringify(rhs);
          throw err;
        }
        bool r;
        if (lt == 2) {
          double a = lhs.num(), b = rhs.num();
          r = op == BinOp::Lt ? a < b : op == BinOp::Le ? a <= b : op == BinOp::Gt ? a > b : a >= b;
        } else {
          // Texts are ordered by their bytes, without regard to locale; for UTF-8 that is the
          // order of the code points.
          int c = lhs.str().compare(rhs.str());
          r = op == BinOp::Lt ? c < 0 : op == BinOp::Le ? c <= 0 : op == BinOp::Gt ? c > 0 : c >= 0;
        }
        return Value::boolean(r);
      }
      case BinOp::Concat: {
        std::string s;
        // A missing side counts as empty text, so the result is a string even when both are
        // missing.
        if (lhs.isDefined()) s += lhs.isString() ? std::string(lhs.str()) : stringValue(lhs);
        if (rhs.isDefined()) s += rhs.isString() ? std::string(rhs.str()) : stringValue(rhs);
        return Value::string(std::move(s));
      }
      case BinOp::Range: {
        // isNumber is used in place of isNumeric, so an infinite bound is reported as a bad range
        // bound and not as D1001.
        if (lhs.isDefined() && (!lhs.isNumber() || lhs.num() != std::floor(lhs.num()) || !std::isfinite(lhs.num())))
          throwError("T2003", e->position, &lhs, "..");
        if (rhs.isDefined() && (!rhs.isNumber() || rhs.num() != std::floor(rhs.num()) || !std::isfinite(rhs.num())))
          throwError("T2004", e->position, &rhs, "..");
        if (lhs.isUndefined() || rhs.isUndefined()) return Value();
        double a = lhs.num(), b = rhs.num();
        if (a > b) return Value();
        // Both ends are included: 3..5 has 5 - 3 + 1 = 3 numbers. The size is checked before
        // memory is reserved for it.
        double size = b - a + 1;
        if (size > 1e7) {
          Value sz = Value::number(size);
          throwError("D2014", e->position, &sz, "..");
        }
        auto arr = make<ArrayData>();
        // Being a sequence, a range of one number such as 5..5 collapses to 5 in eval.
        arr->sequence = true;
        arr->items.reserve(static_cast<size_t>(size));
        for (double x = a; x <= b; x += 1) arr->items.push_back(Value::number(x));
        return Value::array(std::move(arr));
      }
      case BinOp::In: {
        if (lhs.isUndefined() || rhs.isUndefined()) return Value::boolean(false);
        // A right side that is not an array is compared as a list of one would be.
        if (!rhs.isArray()) return Value::boolean(deepEqual(lhs, rhs));
        size_t n = rhs.size();
        for (size_t i = 0; i < n; ++i)
          if (deepEqual(lhs, rhs.at(i))) return Value::boolean(true);
        return Value::boolean(false);
      }
      default: break;
    }
  } catch (Error& err) {
    if (err.position < 0) err.position = e->position;
    if (err.token.empty()) err.token = e->value;
    throw;
  }
  return Value();
}

// ---- grouping and sorting

// An object constructor over one value (an element of a path, a row):
// each pair makes at most one member, so no grouping is needed. Keys come
// first, then values, in the order evalGroup takes them.
Value Evaluator::evalObjectOfOne(const Node* e, const Value& item, Env* env) {
  auto result = make<ObjectData>();
  auto& members = result->members;
  members.reserve(e->pairs.size());
  // Maps a member to the pair it came from, as pairs with an undefined key take no slot: if the
  // second of three has none, pairOf holds 0, 2. The caller makes sure that the number of pairs
  // fits.
  uint8_t pairOf[kObjectOfOneMax];
  for (size_t p = 0; p < e->pairs.size(); ++p) {
    const Node* keyNode = e->pairs[p].first;
    // A key written as a text is that text (what eval gives it).
    Value key = keyNode->type == NodeType::String && keyNode->predicates.empty() && !keyNode->group
                    ? Value::stringRef(&keyNode->value)
                    : eval(keyNode, item, env);
    if (key.isUndefined()) continue;
    if (!key.isString()) throwError("T1003", e->position, &key);
    std::string_view k = key.str();
    // Duplicates are found before any value is evaluated, so two equal keys are an error even if
    // one of the values would turn out undefined.
    for (const auto& m : members)
      if (m.first == k) throwError("D1009", e->position, &key);
    pairOf[members.size()] = static_cast<uint8_t>(p);
    members.emplace_back(std::string(k), Value());
  }
  // Members without a value are squeezed out in place. If the second of three is undefined, the
  // third moves to slot 1 and two remain. kept does not run ahead of i, so nothing unread is
  // overwritten, and pairOf goes by the old position i.
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    Value v = eval(e->pairs[pairOf[i]].second, item, env);
    if (v.isUndefined()) continue;
    if (kept != i) members[kept].first = std::move(members[i].first);
    members[kept++].second = std::move(v);
  }
  members.resize(kept);
  return Value::object(std::move(result));
}

// Works in two passes: the items are collected by key, then each key's value expression runs once
// with its collected items as context. For a tuple stream, "@" and the bindings are handled apart.
Value Evaluator::evalGroup(const GroupSpec& g, const Value& input0, Env* env) {
  bool reduce = input0.isTupleStream();
  Value input = input0.isArray() ? input0 : sequenceOf(input0);
  std::vector<Value> items;
  size_t n = input.size();
  items.reserve(n ? n : 1);
  for (size_t i = 0; i < n; ++i) items.push_back(input.at(i));
  // Without items the pairs still run once, over an undefined item, so a key that does not depend
  // on the input still gives a member.
  if (items.empty()) items.emplace_back();

  // exprIndex tells grouping from a clash: the same key from the same pair for another item joins
  // the group, from a different pair it is error D1009. Collecting in more avoids building a new
  // array on each hit.
  struct Entry {
    std::string key;
    Value data;
    size_t exprIndex;
    std::vector<Value> more;  // further items, appended once at the end
  };
  std::vector<Entry> groups;
  std::unordered_map<std::string, size_t> index;
  for (const Value& item : items) {
    Ref<Env> frame;
    Env* e = env;
    if (reduce) {
      frame = frameFromTuple(env, item);
      e = frame.get();
    }
    for (size_t p = 0; p < g.pairs.size(); ++p) {
      Value key = eval(g.pairs[p].first, reduce ? item.get("@") : item, e);
      if (key.isUndefined()) continue;
      if (!key.isString()) throwError("T1003", g.position, &key);
      std::string k(key.str());
      auto it = index.find(k);
      if (it != index.end()) {
        Entry& en = groups[it->second];
        if (en.exprIndex != p) throwError("D1009", g.position, &key);
        en.more.push_back(item);
      } else {
        // The order of these two lines matters: the index needs the size before the push, and it
        // copies k before the next line moves it away. Keeping groups in a vector gives the
        // members in order of first appearance.
        index.emplace(k, groups.size());
        groups.push_back({std::move(k), item, p, {}});
      }
    }
  }
  for (Entry& en : groups) {
    // A key met once keeps its item bare, so the value expression sees the item and not an array
    // of one.
    if (en.more.empty()) continue;
    std::vector<Value> all;
    pushFlat(all, en.data);
    for (const Value& m : en.more) pushFlat(all, m);
    en.data = toArrayValue(std::move(all));
    en.more.clear();
  }
  auto result = make<ObjectData>();
  result->members.reserve(groups.size());
  for (Entry& en : groups) {
    Value ctx = en.data;
    Ref<Env> frame;
    Env* e = env;
    if (reduce) {
      // merge the tuples of this group into one binding set
      Value merged;
      // Bindings of the same name are joined across the group: "@" 7 with i 0 and "@" 8 with i 1
      // become "@" [7, 8] and i [0, 1]. A name missing so far starts out as undefined, which
      // appendValues skips.
      if (en.data.isArray() && !en.data.isObject()) {
        auto t = make<ObjectData>();
        size_t m = en.data.size();
        for (size_t j = 0; j < m; ++j) {
          Value tj = en.data.at(j);
          if (!tj.obj()) continue;
          for (const auto& kv : tj.obj()->members) {
            if (j == 0) {
              t->set(kv.first, kv.second);
            } else {
              Value* cur = t->find(kv.first);
              t->set(kv.first, appendValues(cur ? *cur : Value(), kv.second));
            }
          }
        }
        merged = Value::object(std::move(t));
      } else {
        merged = en.data;
      }
      ctx = merged.get("@");
      frame = frameFromTuple(env, merged);
      e = frame.get();
    }
    Value v = eval(g.pairs[en.exprIndex].second, ctx, e);
    if (v.isDefined()) result->members.emplace_back(std::move(en.key), std::move(v));
  }
  return Value::object(std::move(result));
}

Value Evaluator::evalSort(const Node* e, const Value& input, Env* env) {
  if (input.isUndefined()) return Value();
  Value in = input.isArray() ? input : sequenceOf(input);
  bool isTuple = in.isTupleStream();
  size_t n = in.size();
  std::vector<Value> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) items.push_back(in.at(i));
  size_t nt = e->terms.size();
  // The keys are worked out up front, nt per item: with two terms, term 1 of item 3 is at 3 * 2 +
  // 1 = 7. The sort can then compare without evaluating anything.
  std::vector<Value> keys(n * nt);
  for (size_t i = 0; i < n; ++i) {
    Ref<Env> frame;
    Env* ev = env;
    Value ctx = items[i];
    if (isTuple) {
      ctx = items[i].get("@");
      frame = frameFromTuple(env, items[i]);
      ev = frame.get();
    }
    for (size_t t = 0; t < nt; ++t) {
      Value k = eval(e->terms[t].expr, ctx, ev);
      // A missing key is allowed and sorts last; other than that a key has to be text or a number.
      if (k.isDefined() && !k.isString() && !isNumeric(k)) throwError("T2008", e->position, &k);
      keys[i * nt + t] = std::move(k);
    }
  }
  // type consistency per term
  for (size_t t = 0; t < nt; ++t) {
    // The comparison picks number or text by looking at one side alone, so a term with mixed types
    // has to be refused before sorting.
    const Value* first = nullptr;
    for (size_t i = 0; i < n; ++i) {
      const Value& k = keys[i * nt + t];
      if (k.isUndefined()) continue;
      if (!first) first = &k;
      else if (first->isString() != k.isString()) {
        Error err("T2007", e->position);
        setValue(err, *first);
        err.value2 = stringify(k);
        throw err;
      }
    }
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Positions are sorted in place of the items. Being stable, the sort leaves items with equal
  // keys in input order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t t = 0; t < nt; ++t) {
      const Value& x = keys[a * nt + t];
      const Value& y = keys[b * nt + t];
      int c;
      if (x.isUndefined()) c = y.isUndefined() ? 0 : 1;
      else if (y.isUndefined()) c = -1;
      else if (x.isNumber()) c = x.num() < y.num() ? -1 : x.num() > y.num() ? 1 : 0;
      else { int r = x.str().compare(y.str()); c = r < 0 ? -1 : r > 0 ? 1 : 0; }
      if (c == 0) continue;
      // Descending order does not flip a comparison with a missing key, so such items come last in
      // both directions.
      if (e->terms[t].descending && !(x.isUndefined() || y.isUndefined())) c = -c;
      return c < 0;
    }
    return false;
  });
  auto out = newSequence();
  out->tupleStream = isTuple;
  out->items.reserve(n);
  for (size_t i : order) out->items.push_back(items[i]);
  return Value::array(std::move(out));
}

// ---- functions

static std::string procName(const Node* e) {
  // The name put into error messages: for a function written as a path, that of its first step.
  const Node* p = e->expr;
  if (p->type == NodeType::Path && !p->items.empty()) return p->items[0]->value;
  return p->value;
}

Value Evaluator::evalCall(const Node* e, const Value& input, Env* env, const Value* applyto) {
  Value proc = eval(e->expr, input, env);
  // A function name written without its "$" reads as a field and finds nothing. If a function of
  // that name exists, this error says so, in place of the general one from apply.
  if (proc.isUndefined() && e->expr->type == NodeType::Path && !e->expr->items.empty() &&
      e->expr->items[0]->type == NodeType::Name) {
    const std::string& nm = e->expr->items[0]->value;
    if (env->lookup(nm) || findBuiltin(nm)) throwError("T1005", e->position, nullptr, nm);
  }
  Args args;
  args.reserve(e->items.size() + (applyto ? 1 : 0));
  // The left side of ~> becomes the first argument; for an ordinary call applyto is null.
  if (applyto) args.push_back(*applyto);
  for (const Node* a : e->items) args.push_back(eval(a, input, env));
  // The arguments are evaluated outside the try, so an error raised in one of them is not given
  // this call's position or name.
  try {
    return apply(proc, std::move(args), input, env);
  } catch (Error& err) {
    if (err.position < 0) err.position = e->position;
    if (err.token.empty()) err.token = procName(e);
    throw;
  }
}

Value Evaluator::evalPartial(const Node* e, const Value& input, Env* env) {
  Args args;
  std::vector<bool> holes;
  for (const Node* a : e->items) {
    if (a->type == NodeType::Placeholder) {
      // The undefined value only holds the place, so that args and holes keep the same indices.
      // applyInner fills the holes from left to right.
      args.emplace_back();
      holes.push_back(true);
    } else {
      args.push_back(eval(a, input, env));
      holes.push_back(false);
    }
  }
  Value proc = eval(e->expr, input, env);
  if (proc.isUndefined() && e->expr->type == NodeType::Path && !e->expr->items.empty() &&
      e->expr->items[0]->type == NodeType::Name) {
    const std::string& nm = e->expr->items[0]->value;
    if (env->lookup(nm) || findBuiltin(nm)) throwError("T1007", e->position, nullptr, nm);
  }
  if (!proc.isFunction()) throwError("T1008", e->position, nullptr, procName(e));
  auto f = make<FunctionData>(Heap::Type::Partial);
  f->target = proc;
  f->args = std::move(args);
  f->holes = std::move(holes);
  return Value::function(std::move(f));
}

Value Evaluator::evalApply(const Node* e, const Value& input, Env* env) {
  Value lhs = eval(e->lhs, input, env);
  // With a call on the right the left value is put in front of its arguments: x ~> f(y) runs f(x,
  // y).
  if (e->rhs->type == NodeType::Call) return evalCall(e->rhs, input, env, &lhs);
  Value func = eval(e->rhs, input, env);
  if (!func.isFunction()) throwError("T2006", e->position, &func);
  // Two functions are not applied but joined into a new one that runs the left first and the right
  // on its result.
  if (lhs.isFunction()) {
    auto f = make<FunctionData>(Heap::Type::Chain);
    f->target = lhs;
    f->second = func;
    return Value::function(std::move(f));
  }
  return apply(func, {lhs}, Value(), env);
}

int Evaluator::arity(const Value& fn) const {
  if (fn.tag() == Value::tBuiltin) return fn.builtinFn()->arity;
  if (fn.tag() == Value::tRegex) return 1;
  FunctionData* f = fn.func();
  if (!f) return 0;
  switch (f->type) {
    case Heap::Type::Lambda: return static_cast<int>(f->node->params.size());
    // Just the open places count: f(?, 2, ?) takes two arguments.
    case Heap::Type::Partial: return static_cast<int>(std::count(f->holes.begin(), f->holes.end(), true));
    case Heap::Type::Native: return 1;
    default: return 1;
  }
}

Value Evaluator::apply(const Value& fn, Args args, const Value& input, Env* env) {
  if (!env) env = root_;
  Value result = applyInner(fn, args, input, env);
  // A thunk is a lambda whose body is a call in tail position. Its callee and arguments are
  // evaluated in its own frame and the call is made from this loop, so tail recursion does not
  // deepen the stack. f belongs to result, so everything is read from it before result is assigned
  // again.
  while (FunctionData* f = result.func()) {
    if (f->type != Heap::Type::Lambda || !f->thunk) break;
    const Node* call = f->node->expr;  // the call in tail position
    Value next = eval(call->expr, f->input, f->env.get());
    Args nargs;
    nargs.reserve(call->items.size());
    for (const Node* a : call->items) nargs.push_back(eval(a, f->input, f->env.get()));
    try {
      result = applyInner(next, nargs, input, env);
    } catch (Error& err) {
      if (err.position < 0) err.position = call->position;
      if (err.token.empty()) err.token = procName(call);
      throw;
    }
  }
  return result;
}

Value Evaluator::applyLambda(FunctionData* f, Args& args) {
  const Node* node = f->node;
  // The parent is the frame the lambda was created in, not the caller's, so its free names do not
  // depend on where it is called.
  Ref<Env> frame = newFrame(f->env.get());
  // Missing arguments are bound as undefined, which hides an outer variable of the same name.
  // Surplus arguments are ignored.
  for (size_t i = 0; i < node->params.size(); ++i) frame->bind(node->params[i], i < args.size() ? args[i] : Value());
  return eval(node->expr, f->input, frame.get());
}

// Makes one application and may return a thunk that is still to be run. Partials and chains
// therefore call apply, which finishes it.
Value Evaluator::applyInner(const Value& fn, Args& args, const Value& input, Env* env) {
  switch (fn.tag()) {
    case Value::tBuiltin: {
      const Builtin* b = fn.builtinFn();
      Args v = validate(b->sig, args, input);
      return b->impl(*this, v, input, env);
    }
    case Value::tRegex: return callRegex(*this, fn.regexLit(), args);
    case Value::tFunc: {
      FunctionData* f = fn.func();
      switch (f->type) {
        case Heap::Type::Lambda:
          if (f->node->signature) {
            Args v = validate(*f->node->signature, args, input);
            return applyLambda(f, v);
          }
          return applyLambda(f, args);
        case Heap::Type::Partial: {
          Args full;
          full.reserve(f->args.size());
          size_t k = 0;
          // Open places take the new arguments in turn: f(?, 2, ?) called with 1 and 3 becomes
          // f(1, 2, 3). Missing arguments become undefined, surplus ones are dropped.
          for (size_t i = 0; i < f->args.size(); ++i) {
            if (f->holes[i]) full.push_back(k < args.size() ? args[k++] : Value());
            else full.push_back(f->args[i]);
          }
          return apply(f->target, std::move(full), input, env);
        }
        case Heap::Type::Chain: {
          Value mid = apply(f->target, args, input, env);
          return apply(f->second, {mid}, input, env);
        }
        case Heap::Type::Native: return callNative(*this, f, args, input, env);
        default: break;
      }
      break;
    }
    default: break;
  }
  throwError("T1006");
}

// ---- transform

Value Evaluator::evalTransform(const Node* e, const Value&, Env* env) {
  // Nothing is transformed yet: the node and the frame are kept in a function value, and
  // runTransform reads both once it is applied.
  auto f = make<FunctionData>(Heap::Type::Native);
  f->nativeKind = 1;
  f->node = e;
  f->env = Ref<Env>(env);
  return Value::function(std::move(f));
}

Value runTransform(Evaluator& ev, FunctionData* f, Args& args) {
  const Node* e = f->node;
  Env* env = f->env.get();
  if (args.empty() || args[0].isUndefined()) return Value();
  const Value& obj = args[0];
  if (!obj.isObject() && !obj.isArray()) {
    Error err("T0410", -1, "");
    setValue(err, obj);
    err.index = "1";
    throw err;
  }
  if (const Value* clone = env->lookup("clone"); clone && !clone->isFunction()) throwError("T2013", e->position);
  // The input stays untouched: the pattern is matched against the copy, and matches share their
  // objects with it, so changing a match changes result.
  Value result = deepClone(obj);
  Value matches = ev.eval(e->expr, result, env);
  if (matches.isUndefined()) return result;
  if (!matches.isArray()) matches = toArrayValue({matches});
  size_t n = matches.size();
  for (size_t i = 0; i < n; ++i) {
    Value match = matches.at(i);
    Value update = ev.eval(e->then, match, env);
    if (update.isDefined()) {
      if (!update.isObject()) throwError("T2011", e->then->position, &update);
      // A match that is not an object built in memory has no members to set and is left as it is.
      if (ObjectData* m = match.obj()) {
        update.forEachMember([&](std::string_view k, const Value& v) { m->set(k, v); });
      }
    }
    if (e->otherwise) {
      // Evaluated after the update has been stored, so it sees the new members and can remove one
      // of them again.
      Value dels = ev.eval(e->otherwise, match, env);
      if (dels.isDefined()) {
        // val keeps the original for the error message, since dels may be wrapped into an array.
        // The names are all checked before the first is erased, so a bad one leaves this match
        // without a partial deletion.
        Value val = dels;
        if (!dels.isArray()) dels = toArrayValue({dels});
        size_t m = dels.size();
        for (size_t j = 0; j < m; ++j)
          if (!dels.at(j).isString()) throwError("T2012", e->otherwise->position, &val);
        if (ObjectData* mo = match.obj())
          for (size_t j = 0; j < m; ++j) mo->erase(dels.at(j).str());
      }
    }
  }
  return result;
}

}  // namespace jsonata
