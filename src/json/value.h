// The generic JSON value: null, boolean, number (always a 64-bit float),
// text, array or object. Objects keep their members in insertion order
// (document order when parsed). Arrays and objects are shared on copy and
// copied on first write, so passing values around is cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;
using Array = std::vector<Value>;
class Object;

enum class Kind { Null, Bool, Number, String, Array, Object };

// Thrown on a contract violation such as reading a number as text.
class TypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}                             // NOLINT
  Value(bool b) : v_(b) {}                             // NOLINT
  Value(double d) : v_(d) {}                           // NOLINT
  Value(int i) : v_(static_cast<double>(i)) {}         // NOLINT
  Value(int64_t i) : v_(static_cast<double>(i)) {}     // NOLINT
  Value(uint64_t i) : v_(static_cast<double>(i)) {}    // NOLINT
  Value(const char* s) : v_(std::string(s)) {}         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}           // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}    // NOLINT
  Value(Array a);                                      // NOLINT
  Value(Object o);                                     // NOLINT
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Deeply nested values are released without recursion.
  ~Value();

  static Value MakeArray() { return Value(Array{}); }
  static Value MakeObject();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Typed reads; throw TypeError on a different kind.
  bool asBool() const;
  double asNumber() const;
  const std::string& asString() const;
  const Array& asArray() const;
  const Object& asObject() const;
  // Mutable access copies a shared array/object first (copy on write).
  Array& mutableArray();
  Object& mutableObject();

  // Object member or nullptr (also nullptr when this is not an object).
  const Value* find(std::string_view key) const;
  // Array element or nullptr when out of range / not an array.
  const Value* at(size_t i) const;
  size_t size() const;  // elements or members; 0 for scalars

  // Deep structural equality (numbers compare as doubles; member order of
  // objects does not matter).
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

  // Identity of shared storage, for cheap "same container" checks.
  const void* identity() const;

 private:
  void releaseNested();
  using ArrayPtr = std::shared_ptr<Array>;
  using ObjectPtr = std::shared_ptr<Object>;
  std::variant<std::monostate, bool, double, std::string, ArrayPtr, ObjectPtr> v_;
};

// Insertion-ordered object. Lookups use a hash index once the object is
// larger than a few members.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);
  Object(const Object& o);
  Object& operator=(const Object& o);
  Object(Object&&) noexcept = default;
  Object& operator=(Object&&) noexcept = default;

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const Member& operator[](size_t i) const { return members_[i]; }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets key (keeping its position when present, appending otherwise).
  void set(std::string key, Value v);
  // Appends without checking for duplicates; only for builders that know
  // keys are unique (for example a parser that already rejected duplicates).
  void appendUnique(std::string key, Value v);
  // Removes key; returns true when it was present.
  bool erase(std::string_view key);
  void reserve(size_t n) { members_.reserve(n); }

 private:
  static constexpr size_t kIndexThreshold = 16;
  void rebuildIndex() const;
  std::vector<Member> members_;
  mutable std::unique_ptr<std::unordered_map<std::string_view, size_t>> index_;
};

}  // namespace json
