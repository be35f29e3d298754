// A field: one named, typed, optionally nullable column with labels and an
// optional display configuration.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "data/field_config.h"
#include "data/labels.h"
#include "data/vector.h"

namespace data {

class Field {
 public:
  std::string Name;
  // Absent and empty are distinct: an empty present map is encoded.
  std::optional<data::Labels> Labels;
  std::shared_ptr<FieldConfig> Config;

  Field() : vec_(Vector<int8_t>()) {}
  Field(std::string name, std::optional<data::Labels> labels, AnyVector vec)
      : Name(std::move(name)), Labels(std::move(labels)), vec_(std::move(vec)) {}

  FieldType Type() const { return static_cast<FieldType>(vec_.index() + 1); }
  bool Nullable() const { return IsNullable(Type()); }
  size_t Len() const;
  size_t Capacity() const;

  // Value interface; a value of another type throws ContractViolation.
  // For a nullable field Set/Append/Insert take std::optional<T>,
  // SetConcrete a plain T.
  void Set(size_t i, const Value& v);
  void SetConcrete(size_t i, const Value& v);
  void Append(const Value& v);
  void Insert(size_t i, const Value& v);
  void Delete(size_t i);
  void Extend(long n);
  void Grow(long n);
  void Clear();
  Value At(size_t i) const;
  Value CopyAt(size_t i) const;
  bool NilAt(size_t i) const;
  // (plain value, true) or (zero plain value, false) for a null row.
  std::pair<Value, bool> ConcreteAt(size_t i) const;
  // Appends every row of other (same type expected); nothing for null/empty.
  void AppendAll(const Field* other);

  Field& SetConfig(std::shared_ptr<FieldConfig> c) { Config = std::move(c); return *this; }
  Field& SetConfig(FieldConfig c) { Config = std::make_shared<FieldConfig>(std::move(c)); return *this; }

  // Row i as a float: numbers converted, text parsed, bool 1/0, time as
  // milliseconds, null as NaN (0 for *bool); JSON and enum fail.
  base::Result<double> FloatAt(size_t i) const;
  // Like FloatAt but a null row gives an absent value.
  base::Result<std::optional<double>> NullableFloatAt(size_t i) const;

  // Typed storage access for fast code: Storage<NullableVector<double>>().
  // Throws ContractViolation when the field holds another type.
  template <class V> V& Storage() { return storageOrThrow<V>(vec_); }
  template <class V> const V& Storage() const { return storageOrThrow<V>(vec_); }
  template <class V> V* StorageIf() { return std::get_if<V>(&vec_); }
  template <class V> const V* StorageIf() const { return std::get_if<V>(&vec_); }
  const AnyVector& Vec() const { return vec_; }
  AnyVector& MutableVec() { return vec_; }

  // Same type, name, labels, config and rows (NaN equals NaN).
  friend bool operator==(const Field& a, const Field& b);

 private:
  template <class V, class A> static auto& storageOrThrow(A& vec) {
    auto* p = std::get_if<V>(&vec);
    if (!p) throwStorage(static_cast<FieldType>(vec.index() + 1), V::kType);
    return *p;
  }
  [[noreturn]] static void throwStorage(FieldType have, FieldType want);
  AnyVector vec_;
};

using FieldPtr = std::shared_ptr<Field>;

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using inner = T; };
}  // namespace detail

// A field holding a copy of values, whose element type is one of the 15
// element types or its std::optional (a nullable field). Other element
// types do not compile. Config is absent.
template <class E>
FieldPtr NewField(std::string name, std::optional<Labels> labels, const std::vector<E>& values) {
  if constexpr (detail::IsOptional<E>::value) {
    using T = typename detail::IsOptional<E>::inner;
    NullableVector<T> v;
    v.Grow(long(values.size()));
    for (const auto& x : values) v.Append(x);
    return std::make_shared<Field>(std::move(name), std::move(labels), AnyVector(std::move(v)));
  } else {
    Vector<E> v;
    v.Grow(long(values.size()));
    for (const auto& x : values) v.Append(x);
    return std::make_shared<Field>(std::move(name), std::move(labels), AnyVector(std::move(v)));
  }
}
// Empty name, no labels, no config, n zero elements (nulls when nullable).
// Throws ContractViolation "unsupported FieldType" outside 1..30.
FieldPtr NewFieldFromFieldType(FieldType t, size_t n);

}  // namespace data
