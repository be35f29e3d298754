// Typed column storage behind a field: Vector<T> holds plain elements,
// NullableVector<T> holds elements plus validity bits (null rows keep a
// zero element in the value array). Both offer a typed interface for fast
// code and a Value interface that checks the value's type.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "data/bitmap.h"
#include "data/value.h"

namespace data {

// Booleans are stored one per byte (std::vector<bool> would hide them
// behind proxies); every other element is stored as itself.
template <class T> using StoreT = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
// Element type returned by typed reads: by value for small types, by
// reference for texts.
template <class T>
using GetT = std::conditional_t<std::is_trivially_copyable_v<T>, T, const T&>;

namespace detail {
[[noreturn]] void throwWrongType(FieldType want, const Value& got);
[[noreturn]] void throwIndex(size_t i, size_t len);
[[noreturn]] void throwInsertIndex();
[[noreturn]] void throwNegativeExtend();
inline void checkIndex(size_t i, size_t len) {
  if (i >= len) throwIndex(i, len);
}
}  // namespace detail

// The capacity for n more elements: at least twice the current one, so
// that growing by parts (page after page of a paged query) copies each
// element a bounded number of times; a first reservation stays exact.
template <class V>
size_t grownCapacity(const V& v, size_t n) {
  return std::max(v.size() + n, 2 * v.capacity());
}

template <class T>
class Vector {
 public:
  using element_type = T;
  static constexpr FieldType kType = FieldTypeOf<T>();
  static constexpr bool kNullable = false;

  Vector() = default;
  explicit Vector(size_t n) : v_(n) {}
  explicit Vector(std::vector<StoreT<T>> v) : v_(std::move(v)) {}

  FieldType Type() const { return kType; }
  size_t Len() const { return v_.size(); }
  size_t Cap() const { return v_.capacity(); }
  void Clear() { v_.clear(); }
  void Grow(long n) {
    if (n > 0 && v_.capacity() - v_.size() < size_t(n)) v_.reserve(grownCapacity(v_, size_t(n)));
  }
  void Extend(long n) {
    if (n < 0) detail::throwNegativeExtend();
    v_.resize(v_.size() + size_t(n));
  }
  void Delete(size_t i) { detail::checkIndex(i, Len()); v_.erase(v_.begin() + long(i)); }
  bool NilAt(size_t i) const { detail::checkIndex(i, Len()); return false; }

  // Typed interface.
  void Append(T v) { v_.push_back(StoreT<T>(std::move(v))); }
  GetT<T> Get(size_t i) const { detail::checkIndex(i, Len()); return v_[i]; }
  void Put(size_t i, T v) { detail::checkIndex(i, Len()); v_[i] = StoreT<T>(std::move(v)); }
  void InsertAt(size_t i, T v) {
    if (i > Len()) detail::throwInsertIndex();
    v_.insert(v_.begin() + long(i), StoreT<T>(std::move(v)));
  }
  const std::vector<StoreT<T>>& Values() const { return v_; }
  std::vector<StoreT<T>>& MutableValues() { return v_; }

  // Value interface: v must hold exactly T.
  void AppendValue(const Value& v) { Append(get(v)); }
  void SetValue(size_t i, const Value& v) { Put(i, get(v)); }
  void SetConcreteValue(size_t i, const Value& v) { Put(i, get(v)); }
  void InsertValue(size_t i, const Value& v) { InsertAt(i, get(v)); }
  Value At(size_t i) const { return Value(std::in_place_index<size_t(kType)>, T(Get(i))); }
  Value CopyAt(size_t i) const { return At(i); }
  std::pair<Value, bool> ConcreteAt(size_t i) const { return {At(i), true}; }
  // Row i of other (same type) copied to the end.
  void AppendFrom(const Vector& other) {
    if (&other == this) {
      auto copy = v_;
      v_.insert(v_.end(), copy.begin(), copy.end());
    } else {
      v_.insert(v_.end(), other.v_.begin(), other.v_.end());
    }
  }
  T* PointerAt(size_t i) requires(!std::is_same_v<T, bool>) {
    detail::checkIndex(i, Len());
    return &v_[i];
  }

  friend bool operator==(const Vector&, const Vector&) = default;

 private:
  static const T& get(const Value& v) {
    if (v.index() != size_t(kType)) detail::throwWrongType(kType, v);
    return *std::get_if<size_t(kType)>(&v);
  }
  std::vector<StoreT<T>> v_;
};

template <class T>
class NullableVector {
 public:
  using element_type = T;
  static constexpr FieldType kType = static_cast<FieldType>(Code(FieldTypeOf<T>()) + 1);
  static constexpr FieldType kPlainType = FieldTypeOf<T>();
  static constexpr bool kNullable = true;

  NullableVector() = default;
  // n null rows.
  explicit NullableVector(size_t n) : v_(n) { valid_.Resize(n, false); }

  FieldType Type() const { return kType; }
  size_t Len() const { return v_.size(); }
  size_t Cap() const { return v_.capacity(); }
  void Clear() { v_.clear(); valid_.Clear(); }
  void Grow(long n) {
    if (n > 0 && v_.capacity() - v_.size() < size_t(n)) {
      size_t capacity = grownCapacity(v_, size_t(n));
      v_.reserve(capacity);
      valid_.Reserve(capacity);
    }
  }
  void Extend(long n) {
    if (n < 0) detail::throwNegativeExtend();
    v_.resize(v_.size() + size_t(n));
    valid_.Resize(v_.size(), false);
  }
  void Delete(size_t i) {
    detail::checkIndex(i, Len());
    v_.erase(v_.begin() + long(i));
    valid_.Erase(i);
  }
  bool NilAt(size_t i) const { detail::checkIndex(i, Len()); return !valid_.Get(i); }
  bool IsNull(size_t i) const { return NilAt(i); }

  // Typed interface.
  void Append(std::optional<T> v) {
    if (v) { v_.push_back(StoreT<T>(std::move(*v))); valid_.PushBack(true); }
    else AppendNull();
  }
  void AppendNull() { v_.emplace_back(); valid_.PushBack(false); }
  // Appends a value built in place from args (no temporary to move).
  template <class... A>
  void Emplace(A&&... args) {
    v_.emplace_back(std::forward<A>(args)...);
    valid_.PushBack(true);
  }
  std::optional<T> Get(size_t i) const {
    if (NilAt(i)) return std::nullopt;
    return T(v_[i]);
  }
  // The value slot of row i (a zero element for a null row).
  GetT<T> ValueAt(size_t i) const { detail::checkIndex(i, Len()); return v_[i]; }
  void Put(size_t i, std::optional<T> v) {
    detail::checkIndex(i, Len());
    if (v) { v_[i] = StoreT<T>(std::move(*v)); valid_.Set(i, true); }
    else { v_[i] = StoreT<T>(); valid_.Set(i, false); }
  }
  void SetNull(size_t i) { Put(i, std::nullopt); }
  void InsertAt(size_t i, std::optional<T> v) {
    if (i > Len()) detail::throwInsertIndex();
    bool ok = v.has_value();
    v_.insert(v_.begin() + long(i), ok ? StoreT<T>(std::move(*v)) : StoreT<T>());
    valid_.Insert(i, ok);
  }
  const std::vector<StoreT<T>>& Values() const { return v_; }
  std::vector<StoreT<T>>& MutableValues() { return v_; }
  const Bitmap& Validity() const { return valid_; }
  Bitmap& MutableValidity() { return valid_; }
  size_t NullCount() const { return valid_.CountUnset(); }

  // Value interface: v must hold std::optional<T> (SetConcreteValue: T).
  void AppendValue(const Value& v) { Append(get(v)); }
  void SetValue(size_t i, const Value& v) { Put(i, get(v)); }
  void SetConcreteValue(size_t i, const Value& v) {
    if (v.index() != size_t(kPlainType)) detail::throwWrongType(kPlainType, v);
    Put(i, *std::get_if<size_t(kPlainType)>(&v));
  }
  void InsertValue(size_t i, const Value& v) { InsertAt(i, get(v)); }
  Value At(size_t i) const { return Value(std::in_place_index<size_t(kType)>, Get(i)); }
  Value CopyAt(size_t i) const { return At(i); }
  std::pair<Value, bool> ConcreteAt(size_t i) const {
    if (NilAt(i)) return {Value(std::in_place_index<size_t(kPlainType)>, T()), false};
    return {Value(std::in_place_index<size_t(kPlainType)>, T(v_[i])), true};
  }
  void AppendFrom(const NullableVector& other) {
    const size_t n = other.Len();  // other may be this vector
    Grow(long(n));
    for (size_t j = 0; j < n; ++j) Append(other.Get(j));
  }

  friend bool operator==(const NullableVector& a, const NullableVector& b) {
    if (a.Len() != b.Len()) return false;
    for (size_t i = 0; i < a.Len(); ++i) {
      bool na = a.NilAt(i), nb = b.NilAt(i);
      if (na != nb) return false;
      if (!na && !(a.v_[i] == b.v_[i])) return false;
    }
    return true;
  }

 private:
  static const std::optional<T>& get(const Value& v) {
    if (v.index() != size_t(kType)) detail::throwWrongType(kType, v);
    return *std::get_if<size_t(kType)>(&v);
  }
  std::vector<StoreT<T>> v_;
  Bitmap valid_;
};

// One member per FieldType; the alternative index is the code minus one.
using AnyVector = std::variant<
    Vector<int8_t>, NullableVector<int8_t>,
    Vector<int16_t>, NullableVector<int16_t>,
    Vector<int32_t>, NullableVector<int32_t>,
    Vector<int64_t>, NullableVector<int64_t>,
    Vector<uint8_t>, NullableVector<uint8_t>,
    Vector<uint16_t>, NullableVector<uint16_t>,
    Vector<uint32_t>, NullableVector<uint32_t>,
    Vector<uint64_t>, NullableVector<uint64_t>,
    Vector<float>, NullableVector<float>,
    Vector<double>, NullableVector<double>,
    Vector<std::string>, NullableVector<std::string>,
    Vector<bool>, NullableVector<bool>,
    Vector<Time>, NullableVector<Time>,
    Vector<RawJSON>, NullableVector<RawJSON>,
    Vector<EnumItemIndex>, NullableVector<EnumItemIndex>>;

// A vector of type t holding n zero elements (nulls when nullable). Throws
// ContractViolation "unsupported FieldType" outside 1..30.
AnyVector MakeVector(FieldType t, size_t n);

// The storage type for a field type code.
template <FieldType T>
using VectorFor = std::variant_alternative_t<size_t(Code(T)) - 1, AnyVector>;

}  // namespace data
