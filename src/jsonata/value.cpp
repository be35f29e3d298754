/*
 * Implements the keyed storage of heap objects and the recursive operations on values: conversion
 * to JSON, cloning and comparison. Objects keep their members in an insertion-ordered vector, and
 * a hash index of positions is built only when a lookup finds enough of them. The recursive
 * functions accept borrowed and heap containers alike.
 */
#include "jsonata/value.h"

#include <cmath>

#include "base/answer_budget.h"

namespace jsonata {

ObjectData::~ObjectData() { delete idx_; }

// Even a const lookup may build the index, through the mutable pointer. Code that appends to
// members directly must do so before the index exists, or find will miss the new entries.
void ObjectData::index() const {
  if (!idx_) {
    idx_ = new std::unordered_map<std::string, size_t>();
    idx_->reserve(members.size() * 2);
    // Positions are stored rather than pointers because the vector may reallocate. emplace keeps
    // the first position of a repeated key, matching the linear scan.
    for (size_t i = 0; i < members.size(); ++i) idx_->emplace(members[i].first, i);
  }
}

const Value* ObjectData::find(std::string_view key) const {
  // With 11 members the scan is used; with 12 the index is built. The returned pointer goes into
  // members, so adding or erasing a member can invalidate it.
  if (members.size() < kIndexFrom) {
    for (const auto& m : members)
      if (m.first == key) return &m.second;
    return nullptr;
  }
  index();
  auto it = idx_->find(std::string(key));
  return it == idx_->end() ? nullptr : &members[it->second].second;
}

Value* ObjectData::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const ObjectData*>(this)->find(key));
}

void ObjectData::set(std::string_view key, Value v) {
  // Replacing a value keeps the member's place in the order and leaves the index valid.
  if (Value* p = find(key)) {
    *p = std::move(v);
    return;
  }
  members.emplace_back(std::string(key), std::move(v));
  // Without an index there is nothing to update: adding a 12th member leaves the build to the next
  // find.
  if (idx_) idx_->emplace(members.back().first, members.size() - 1);
}

bool ObjectData::erase(std::string_view key) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].first == key) {
      members.erase(members.begin() + static_cast<long>(i));
      // Erasing shifts every later position down by one, so the whole index is dropped and rebuilt
      // on demand.
      delete idx_;
      idx_ = nullptr;
      return true;
    }
  }
  return false;
}

Value sequenceOf(Value v) {
  auto s = newSequence();
  s->items.push_back(std::move(v));
  return Value::array(std::move(s));
}

json::Value toJson(const Value& v) {
  base::CheckAnswer();
  switch (v.tag()) {
    case Value::tUndef:
    case Value::tNull: return json::Value(nullptr);
    case Value::tBool: return json::Value(v.boolVal());
    case Value::tNum: return json::Value(v.num());
    case Value::tStrRef:
    case Value::tStr: return json::Value(v.strRef());
    case Value::tStrView: return json::Value(v.str());
    // Borrowed containers hold plain JSON, with no undefined values or functions to filter, so
    // they are converted whole.
    case Value::tJArr:
    case Value::tJObj: return *v.json();
    case Value::tDArr:
    case Value::tDObj: return v.docValue().toValue();
    case Value::tArr: {
      json::Array out;
      const auto& items = v.arr()->items;
      out.reserve(items.size());
      for (const auto& e : items)
        if (e.isDefined()) out.push_back(toJson(e));
      return json::Value(std::move(out));
    }
    case Value::tObj: {
      json::Object out;
      out.reserve(v.obj()->members.size());
      for (const auto& m : v.obj()->members)
        if (m.second.isDefined()) out.appendUnique(m.first, toJson(m.second));
      return json::Value(std::move(out));
    }
    default: return json::Value("");
  }
}

Value deepClone(const Value& v) {
  if (v.isArray()) {
    auto a = make<ArrayData>();
    size_t n = v.size();
    a->items.reserve(n);
    for (size_t i = 0; i < n; ++i) a->items.push_back(deepClone(v.at(i)));
    // Borrowed arrays carry no flags. For heap arrays, outerWrapper and tupleStream are not
    // carried over and stay false in the clone.
    if (auto* src = v.arr()) {
      a->sequence = src->sequence;
      a->keepSingleton = src->keepSingleton;
      a->cons = src->cons;
    }
    return Value::array(std::move(a));
  }
  if (v.isObject()) {
    auto o = make<ObjectData>();
    o->members.reserve(v.memberCount());
    v.forEachMember([&](std::string_view k, const Value& m) { o->members.emplace_back(std::string(k), deepClone(m)); });
    return Value::object(std::move(o));
  }
  // Scalars, texts and functions are not duplicated: heap payloads are shared by reference count,
  // and borrowed text still depends on the input.
  return v;
}

bool deepEqual(const Value& a, const Value& b) {
  // Kinds are compared, not tags, so a borrowed array can equal one built during evaluation.
  Kind ka = a.kind(), kb = b.kind();
  if (ka != kb) return false;
  switch (ka) {
    case Kind::Undefined:
    case Kind::Null: return true;
    case Kind::Bool: return a.boolVal() == b.boolVal();
    case Kind::Number: return a.num() == b.num();
    case Kind::String: return a.str() == b.str();
    case Kind::Array: {
      size_t n = a.size();
      if (n != b.size()) return false;
      for (size_t i = 0; i < n; ++i)
        if (!deepEqual(a.at(i), b.at(i))) return false;
      return true;
    }
    case Kind::Object: {
      // With equal counts and distinct keys, looking up a's members in b is enough. Order does not
      // matter: {"a":1,"b":2} equals {"b":2,"a":1}.
      if (a.memberCount() != b.memberCount()) return false;
      bool eq = true;
      a.forEachMember([&](std::string_view k, const Value& m) {
        // forEachMember cannot be stopped early, so the remaining calls return at once.
        if (!eq) return;
        Value o = b.get(k);
        if (o.isUndefined() || !deepEqual(m, o)) eq = false;
      });
      return eq;
    }
    case Kind::Function:
      // Functions are equal only by identity; for built-ins and regular expressions, builtinFn()
      // reads the same stored pointer.
      if (a.tag() != b.tag()) return false;
      if (a.tag() == Value::tFunc) return a.func() == b.func();
      return a.builtinFn() == b.builtinFn();
  }
  return false;
}

}  // namespace jsonata
