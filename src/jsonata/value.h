// The evaluator's own value: JSON values plus undefined, functions and
// regular expressions, and arrays that carry sequence flags.
//
// Values are 16 bytes. Scalars are held inline; texts, arrays and objects of
// the input are borrowed (pointers into the caller's json::Value or
// json::Document, which outlives the evaluation); values built during an evaluation live on
// the heap with a non-atomic reference count. A Value therefore never
// crosses threads: each evaluation owns its values, and the compiled
// expression only holds plain data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/document.h"
#include "json/value.h"

namespace jsonata {

struct Node;
struct Builtin;
struct RegexLit;
class Env;

// Heap-held payloads share this header.
struct Heap {
  enum class Type : uint8_t { String, Array, Object, Lambda, Partial, Chain, Native, Env };
  explicit Heap(Type t) : type(t) {}
  virtual ~Heap() = default;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  uint32_t rc = 0;
  Type type;
};

inline void retain(Heap* h) { ++h->rc; }
inline void release(Heap* h) {
  if (--h->rc == 0) delete h;
}

// Intrusive reference-counted pointer for heap payloads.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) { if (p_) retain(p_); }
  Ref(const Ref& o) : p_(o.p_) { if (p_) retain(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~Ref() { if (p_) release(p_); }
  Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T, class... A>
Ref<T> make(A&&... a) {
  return Ref<T>(new T(std::forward<A>(a)...));
}

struct ArrayData;
struct ObjectData;
struct FunctionData;

enum class Kind : uint8_t { Undefined, Null, Bool, Number, String, Array, Object, Function };

class Value {
 public:
  enum Tag : uint8_t {
    tUndef, tNull, tBool, tNum,
    tStrRef,   // borrowed std::string (input document or compiled expression)
    tStr,      // heap string
    tJArr,     // borrowed json array
    tArr,      // heap array
    tJObj,     // borrowed json object
    tObj,      // heap object
    tFunc,     // heap function (lambda, partial application, chain)
    tBuiltin,  // built-in function (static)
    tRegex,    // regular expression literal (owned by the compiled expression)
    tStrView,  // borrowed text of a document (its bytes and length)
    tDArr,     // borrowed array of a document
    tDObj,     // borrowed object of a document
  };

  Value() : tag_(tUndef), aux_(0), u_(0) {}
  static Value null() { Value v; v.tag_ = tNull; return v; }
  static Value boolean(bool b) { Value v; v.tag_ = tBool; v.b_ = b; return v; }
  static Value number(double d) { Value v; v.tag_ = tNum; v.n_ = d; return v; }
  static Value stringRef(const std::string* s) { Value v; v.tag_ = tStrRef; v.s_ = s; return v; }
  static Value string(std::string s);
  static Value builtin(const Builtin* b) { Value v; v.tag_ = tBuiltin; v.p_ = b; return v; }
  static Value regex(const RegexLit* r) { Value v; v.tag_ = tRegex; v.p_ = r; return v; }
  static Value fromJson(const json::Value& j);
  static Value fromDoc(json::DocValue d);
  static Value array(Ref<ArrayData> a);
  static Value object(Ref<ObjectData> o);
  static Value function(Ref<FunctionData> f);

  Value(const Value& o) : tag_(o.tag_), aux_(o.aux_), u_(o.u_) { if (isHeap()) retain(h_); }
  Value(Value&& o) noexcept : tag_(o.tag_), aux_(o.aux_), u_(o.u_) { o.tag_ = tUndef; }
  ~Value() { if (isHeap()) release(h_); }
  Value& operator=(const Value& o) {
    if (this != &o) { Value t(o); swap(t); }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) { Value t(std::move(o)); swap(t); }
    return *this;
  }
  void swap(Value& o) noexcept {
    std::swap(tag_, o.tag_);
    std::swap(aux_, o.aux_);
    std::swap(u_, o.u_);
  }

  Tag tag() const { return tag_; }
  Kind kind() const {
    static constexpr Kind k[] = {Kind::Undefined, Kind::Null, Kind::Bool, Kind::Number, Kind::String,
                                 Kind::String, Kind::Array, Kind::Array, Kind::Object, Kind::Object,
                                 Kind::Function, Kind::Function, Kind::Function,
                                 Kind::String, Kind::Array, Kind::Object};
    return k[tag_];
  }
  bool isUndefined() const { return tag_ == tUndef; }
  bool isDefined() const { return tag_ != tUndef; }
  bool isNull() const { return tag_ == tNull; }
  bool isBool() const { return tag_ == tBool; }
  bool isNumber() const { return tag_ == tNum; }
  bool isString() const { return tag_ == tStrRef || tag_ == tStr || tag_ == tStrView; }
  bool isArray() const { return tag_ == tJArr || tag_ == tArr || tag_ == tDArr; }
  bool isObject() const { return tag_ == tJObj || tag_ == tObj || tag_ == tDObj; }
  bool isFunction() const { return tag_ == tFunc || tag_ == tBuiltin || tag_ == tRegex; }
  bool isLambda() const;

  double num() const { return n_; }
  bool boolVal() const { return b_; }
  std::string_view str() const;
  const std::string& strRef() const;

  // Arrays (both kinds).
  size_t size() const;
  Value at(size_t i) const;
  ArrayData* arr() const { return tag_ == tArr ? reinterpret_cast<ArrayData*>(h_) : nullptr; }
  const json::Array* jarr() const { return tag_ == tJArr ? &j_->asArray() : nullptr; }
  bool isSequence() const;
  bool isCons() const;
  bool isTupleStream() const;
  bool isOuterWrapper() const;
  bool keepSingleton() const;

  // Objects (both kinds). get() gives undefined for a missing key.
  Value get(std::string_view key) const;
  size_t memberCount() const;
  ObjectData* obj() const { return tag_ == tObj ? reinterpret_cast<ObjectData*>(h_) : nullptr; }
  const json::Object* jobj() const { return tag_ == tJObj ? &j_->asObject() : nullptr; }
  template <class F>
  void forEachMember(F&& f) const;

  FunctionData* func() const { return tag_ == tFunc ? reinterpret_cast<FunctionData*>(h_) : nullptr; }
  const Builtin* builtinFn() const { return reinterpret_cast<const Builtin*>(p_); }
  const RegexLit* regexLit() const { return reinterpret_cast<const RegexLit*>(p_); }
  const json::Value* json() const { return j_; }
  // The borrowed array or object of a document (tDArr, tDObj).
  json::DocValue docValue() const {
    const auto* d = static_cast<const json::Document*>(p_);
    return json::DocValue(d, d->nodes() + aux_);
  }

 private:
  // A value holding one more reference to a heap object of the tag's kind.
  static Value heap(Tag t, Heap* h) {
    Value v;
    v.tag_ = t;
    v.h_ = h;
    retain(h);
    return v;
  }
  bool isHeap() const { return tag_ == tStr || tag_ == tArr || tag_ == tObj || tag_ == tFunc; }
  Tag tag_;
  uint32_t aux_;  // a borrowed text's length; a borrowed container's node index
  union {
    uint64_t u_;
    double n_;
    bool b_;
    const std::string* s_;
    const json::Value* j_;
    Heap* h_;
    const void* p_;
  };
};

struct StringData : Heap {
  explicit StringData(std::string s) : Heap(Type::String), s(std::move(s)) {}
  std::string s;
};

struct ArrayData : Heap {
  ArrayData() : Heap(Type::Array) {}
  explicit ArrayData(std::vector<Value> v) : Heap(Type::Array), items(std::move(v)) {}
  std::vector<Value> items;
  bool sequence = false;
  bool keepSingleton = false;
  bool cons = false;
  bool outerWrapper = false;
  bool tupleStream = false;
};

// Insertion-ordered object with a hash index once it grows.
struct ObjectData : Heap {
  ObjectData() : Heap(Type::Object) {}
  ~ObjectData() override;
  std::vector<std::pair<std::string, Value>> members;
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  void set(std::string_view key, Value v);
  bool erase(std::string_view key);

 private:
  static constexpr size_t kIndexFrom = 12;
  void index() const;
  mutable std::unordered_map<std::string, size_t>* idx_ = nullptr;
};

// Sequences (flagged arrays) used throughout the evaluator.
inline Ref<ArrayData> newSequence() {
  auto a = make<ArrayData>();
  a->sequence = true;
  return a;
}
Value sequenceOf(Value v);  // a sequence holding v (nothing for undefined)

// Conversion back to the generic JSON value. Functions become an empty
// text (as the JSON writer of the reference language does); undefined
// members are dropped.
json::Value toJson(const Value& v);

// Deep copy into heap containers (used by transforms, which mutate).
Value deepClone(const Value& v);

bool deepEqual(const Value& a, const Value& b);

// ----- inline members -----

inline Value Value::string(std::string s) { return heap(tStr, new StringData(std::move(s))); }
inline Value Value::array(Ref<ArrayData> a) { return heap(tArr, a.get()); }
inline Value Value::object(Ref<ObjectData> o) { return heap(tObj, o.get()); }
inline Value Value::fromJson(const json::Value& j) {
  Value v;
  switch (j.kind()) {
    case json::Kind::Null: v.tag_ = tNull; break;
    case json::Kind::Bool: v.tag_ = tBool; v.b_ = j.asBool(); break;
    case json::Kind::Number: v.tag_ = tNum; v.n_ = j.asNumber(); break;
    case json::Kind::String: v.tag_ = tStrRef; v.s_ = &j.asString(); break;
    case json::Kind::Array: v.tag_ = tJArr; v.j_ = &j; break;
    case json::Kind::Object: v.tag_ = tJObj; v.j_ = &j; break;
  }
  return v;
}
inline Value Value::fromDoc(json::DocValue d) {
  Value v;
  const json::detail::DocNode* n = d.node();
  switch (n->kind()) {
    case json::Kind::Null: v.tag_ = tNull; break;
    case json::Kind::Bool: v.tag_ = tBool; v.b_ = d.asBool(); break;
    case json::Kind::Number: v.tag_ = tNum; v.n_ = n->num; break;
    case json::Kind::String: {
      std::string_view s = d.asString();
      v.tag_ = tStrView;
      v.p_ = s.data();
      v.aux_ = static_cast<uint32_t>(s.size());
      break;
    }
    case json::Kind::Array:
    case json::Kind::Object:
      v.tag_ = n->kind() == json::Kind::Array ? tDArr : tDObj;
      v.p_ = d.document();
      v.aux_ = static_cast<uint32_t>(n - d.document()->nodes());
      break;
  }
  return v;
}
inline std::string_view Value::str() const {
  if (tag_ == tStrView) return std::string_view(static_cast<const char*>(p_), aux_);
  return tag_ == tStrRef ? std::string_view(*s_) : std::string_view(static_cast<StringData*>(h_)->s);
}
inline const std::string& Value::strRef() const {
  return tag_ == tStrRef ? *s_ : static_cast<StringData*>(h_)->s;
}
inline size_t Value::size() const {
  if (tag_ == tArr) return reinterpret_cast<ArrayData*>(h_)->items.size();
  if (tag_ == tJArr) return j_->asArray().size();
  if (tag_ == tDArr) return docValue().size();
  return 0;
}
inline Value Value::at(size_t i) const {
  if (tag_ == tArr) return reinterpret_cast<ArrayData*>(h_)->items[i];
  if (tag_ == tDArr) return fromDoc(docValue().at(i));
  return fromJson(j_->asArray()[i]);
}
inline bool Value::isSequence() const { return tag_ == tArr && reinterpret_cast<ArrayData*>(h_)->sequence; }
inline bool Value::isCons() const { return tag_ == tArr && reinterpret_cast<ArrayData*>(h_)->cons; }
inline bool Value::isTupleStream() const { return tag_ == tArr && reinterpret_cast<ArrayData*>(h_)->tupleStream; }
inline bool Value::isOuterWrapper() const { return tag_ == tArr && reinterpret_cast<ArrayData*>(h_)->outerWrapper; }
inline bool Value::keepSingleton() const { return tag_ == tArr && reinterpret_cast<ArrayData*>(h_)->keepSingleton; }
inline bool Value::isLambda() const { return tag_ == tFunc && h_->type == Heap::Type::Lambda; }

inline Value Value::get(std::string_view key) const {
  if (tag_ == tObj) {
    const Value* p = reinterpret_cast<ObjectData*>(h_)->find(key);
    return p ? *p : Value();
  }
  if (tag_ == tJObj) {
    const json::Value* p = j_->asObject().find(key);
    return p ? fromJson(*p) : Value();
  }
  if (tag_ == tDObj) {
    json::DocValue m = docValue().find(key);
    return m.valid() ? fromDoc(m) : Value();
  }
  return Value();
}
inline size_t Value::memberCount() const {
  if (tag_ == tObj) return reinterpret_cast<ObjectData*>(h_)->members.size();
  if (tag_ == tJObj) return j_->asObject().size();
  if (tag_ == tDObj) return docValue().size();
  return 0;
}
template <class F>
void Value::forEachMember(F&& f) const {
  if (tag_ == tObj) {
    // Copy out first: callbacks may run code that touches this object.
    auto* o = reinterpret_cast<ObjectData*>(h_);
    for (size_t i = 0; i < o->members.size(); ++i) {
      const auto& m = o->members[i];
      f(std::string_view(m.first), m.second);
    }
  } else if (tag_ == tJObj) {
    for (const auto& m : j_->asObject()) f(std::string_view(m.first), fromJson(m.second));
  } else if (tag_ == tDObj) {
    json::DocValue o = docValue();
    for (size_t i = 0; i < o.size(); i++) f(o.keyAt(i), fromDoc(o.at(i)));
  }
}

// ---- values as text (value_text.cpp)

// JSON text of a value as $string renders it (numbers to 15 significant digits).
std::string stringify(const Value& v, bool pretty = false);
// A number as the reference runtime prints it ("1e+21", "NaN", "-Infinity").
std::string numberToString(double d);
// $string: texts as they are, functions as "", everything else as JSON.
std::string stringValue(const Value& v, bool pretty = false);

}  // namespace jsonata
