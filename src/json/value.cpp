/*
 * Scalars sit directly in a variant, while arrays and objects are held through shared_ptr; the
 * mutable accessors clone a container that has another owner before handing it out. Object keeps
 * its members in a vector and, once it is large enough, builds an index on the first lookup. That
 * index holds views into the keys and positions in the vector, so whatever moves members must drop
 * it. Containers are taken apart through a work list, so that destroying deep nesting does not
 * recurse.
 */
#include "json/value.h"

#include <algorithm>

#include "base/answer_budget.h"

namespace json {

Value::Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
Value::Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}
Value Value::MakeObject() { return Value(Object{}); }

// Without this step each nesting level would add its own destructor calls to the stack.
Value::~Value() {
  if (v_.index() >= 4) releaseNested();
}

// Moves nested containers of a solely owned container into a work list so
// that each is destroyed at constant stack depth.
void Value::releaseNested() {
  base::AnswerNoRefusal mustNotThrow;  // runs in a destructor
  std::vector<Value> pending;
  auto drain = [&pending](Value& v) {
    if (v.isArray()) {
      auto& p = std::get<ArrayPtr>(v.v_);
      // A container with another owner outlives this reference, so its children must stay in
      // place. The null test covers a moved-from value.
      if (!p || p.use_count() != 1) return;
      // Each nested container is swapped for a null, so the vector's own destruction meets only
      // scalars.
      for (Value& c : *p)
        if (c.v_.index() >= 4) pending.push_back(std::exchange(c, Value()));
    } else if (v.isObject()) {
      auto& p = std::get<ObjectPtr>(v.v_);
      if (!p || p.use_count() != 1) return;
      for (auto& m : *p)
        if (m.second.v_.index() >= 4) pending.push_back(std::exchange(m.second, Value()));
    }
  };
  drain(*this);
  while (!pending.empty()) {
    // When v goes out of scope its destructor enters releaseNested again, but drain has already
    // emptied it of containers, so the recursion stops there.
    Value v = std::move(pending.back());
    pending.pop_back();
    drain(v);
  }
}

namespace {
const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "?";
}
// Gives messages such as "json value is string, not number".
[[noreturn]] void wrongKind(Kind want, Kind got) {
  throw TypeError(std::string("json value is ") + kindName(got) + ", not " + kindName(want));
}
}  // namespace

bool Value::asBool() const {
  if (!isBool()) wrongKind(Kind::Bool, kind());
  return std::get<bool>(v_);
}
double Value::asNumber() const {
  if (!isNumber()) wrongKind(Kind::Number, kind());
  return std::get<double>(v_);
}
const std::string& Value::asString() const {
  if (!isString()) wrongKind(Kind::String, kind());
  return std::get<std::string>(v_);
}
const Array& Value::asArray() const {
  if (!isArray()) wrongKind(Kind::Array, kind());
  return *std::get<ArrayPtr>(v_);
}
const Object& Value::asObject() const {
  if (!isObject()) wrongKind(Kind::Object, kind());
  return *std::get<ObjectPtr>(v_);
}
// Clones the array first if it is shared, so other owners do not see the change. Call it again
// after copying the Value: writes through an older reference skip the use_count test.
Array& Value::mutableArray() {
  if (!isArray()) wrongKind(Kind::Array, kind());
  auto& p = std::get<ArrayPtr>(v_);
  if (p.use_count() > 1) p = std::make_shared<Array>(*p);
  return *p;
}
Object& Value::mutableObject() {
  if (!isObject()) wrongKind(Kind::Object, kind());
  auto& p = std::get<ObjectPtr>(v_);
  if (p.use_count() > 1) p = std::make_shared<Object>(*p);
  return *p;
}

// A wrong kind and an absent key both give nullptr, where the as accessors throw.
const Value* Value::find(std::string_view key) const {
  return isObject() ? std::get<ObjectPtr>(v_)->find(key) : nullptr;
}
const Value* Value::at(size_t i) const {
  if (!isArray()) return nullptr;
  const auto& a = *std::get<ArrayPtr>(v_);
  return i < a.size() ? &a[i] : nullptr;
}
size_t Value::size() const {
  if (isArray()) return std::get<ArrayPtr>(v_)->size();
  if (isObject()) return std::get<ObjectPtr>(v_)->size();
  return 0;
}
// The address of the container itself: two values sharing one container give the same result, and
// scalars give nullptr.
const void* Value::identity() const {
  if (isArray()) return std::get<ArrayPtr>(v_).get();
  if (isObject()) return std::get<ObjectPtr>(v_).get();
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.asBool() == b.asBool();
    case Kind::Number: return a.asNumber() == b.asNumber();
    case Kind::String: return a.asString() == b.asString();
    case Kind::Array: {
      // Sharing one container settles equality without a walk. So an array holding NaN equals
      // itself here, although NaN compared as a number does not.
      if (a.identity() == b.identity()) return true;
      const auto& x = a.asArray();
      const auto& y = b.asArray();
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
    }
    case Kind::Object: {
      if (a.identity() == b.identity()) return true;
      const auto& x = a.asObject();
      const auto& y = b.asObject();
      // Member order does not matter: keys are unique, so equal sizes plus a match for each key of
      // x leave nothing extra in y.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const Value* o = y.find(k);
        if (!o || !(*o == v)) return false;
      }
      return true;
    }
  }
  return false;
}

// Going through set makes a repeated key keep its first position and take its last value.
Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) set(m.first, m.second);
}
// The index is not copied, since its views point into the keys of o; the copy builds its own when
// needed.
Object::Object(const Object& o) : members_(o.members_) {}
Object& Object::operator=(const Object& o) {
  if (this != &o) {
    members_ = o.members_;
    index_.reset();
  }
  return *this;
}

// Runs from the const find, so even a lookup may write index_. emplace keeps the first entry for a
// key, which agrees with the linear scan.
void Object::rebuildIndex() const {
  index_ = std::make_unique<std::unordered_map<std::string_view, size_t>>();
  index_->reserve(members_.size() * 2);
  for (size_t i = 0; i < members_.size(); i++) index_->emplace(members_[i].first, i);
}

const Value* Object::find(std::string_view key) const {
  if (members_.size() < kIndexThreshold) {
    for (const auto& m : members_)
      if (m.first == key) return &m.second;
    return nullptr;
  }
  if (!index_) rebuildIndex();
  auto it = index_->find(key);
  return it == index_->end() ? nullptr : &members_[it->second].second;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

void Object::set(std::string key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  appendUnique(std::move(key), std::move(v));
}

// The caller vouches that the key is new; nothing here checks it.
void Object::appendUnique(std::string key, Value v) {
  // A changed capacity reveals a reallocation. Short keys may be stored inside the string object,
  // so their characters move with it.
  size_t cap = members_.capacity();
  members_.emplace_back(std::move(key), std::move(v));
  // The index holds views into the keys; a reallocation moves them.
  if (members_.capacity() != cap) {
    index_.reset();
  } else if (index_) {
    // The view must come from the stored key, because the parameter has been moved from.
    index_->emplace(members_.back().first, members_.size() - 1);
  }
}

bool Object::erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      members_.erase(it);
      // Erasing shifts the later members down, which makes both the positions and the key views in
      // the index stale.
      index_.reset();
      return true;
    }
  }
  return false;
}

}  // namespace json
