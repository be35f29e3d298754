/*
 * Each element operation on a field goes through std::visit to the typed vector held in vec_, so
 * the element type is resolved once per call and the vector does the storage work. On top of that
 * dispatch sit bulk appending, conversion of a row to double, and equality. NullableFloatAt
 * settles nulls itself and leaves the remaining conversion to FloatAt, which uses plainToFloat for
 * the value.
 */
#include "data/field.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"

namespace data {

size_t Field::Len() const {
  return std::visit([](const auto& v) { return v.Len(); }, vec_);
}
size_t Field::Capacity() const {
  return std::visit([](const auto& v) { return v.Cap(); }, vec_);
}
void Field::Set(size_t i, const Value& x) {
  std::visit([&](auto& v) { v.SetValue(i, x); }, vec_);
}
void Field::SetConcrete(size_t i, const Value& x) {
  std::visit([&](auto& v) { v.SetConcreteValue(i, x); }, vec_);
}
void Field::Append(const Value& x) {
  std::visit([&](auto& v) { v.AppendValue(x); }, vec_);
}
void Field::Insert(size_t i, const Value& x) {
  std::visit([&](auto& v) { v.InsertValue(i, x); }, vec_);
}
void Field::Delete(size_t i) {
  std::visit([&](auto& v) { v.Delete(i); }, vec_);
}
void Field::Extend(long n) {
  std::visit([&](auto& v) { v.Extend(n); }, vec_);
}
void Field::Grow(long n) {
  std::visit([&](auto& v) { v.Grow(n); }, vec_);
}
void Field::Clear() {
  std::visit([](auto& v) { v.Clear(); }, vec_);
}
Value Field::At(size_t i) const {
  return std::visit([&](const auto& v) { return v.At(i); }, vec_);
}
Value Field::CopyAt(size_t i) const {
  return std::visit([&](const auto& v) { return v.CopyAt(i); }, vec_);
}
bool Field::NilAt(size_t i) const {
  return std::visit([&](const auto& v) { return v.NilAt(i); }, vec_);
}
std::pair<Value, bool> Field::ConcreteAt(size_t i) const {
  return std::visit([&](const auto& v) { return v.ConcreteAt(i); }, vec_);
}

// A null or empty source returns before the types are compared, so an empty field of another type
// is accepted without complaint.
void Field::AppendAll(const Field* other) {
  if (!other || other->Len() == 0) return;
  if (other->Type() != Type()) {
    // Different storage: go through values so the type check reports it.
    size_t n = other->Len();
    for (size_t j = 0; j < n; ++j) Append(other->CopyAt(j));
    return;
  }
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        // std::get relies on equal Type() values meaning the same variant alternative; otherwise
        // it would throw std::bad_variant_access.
        v.AppendFrom(std::get<V>(other->vec_));
      },
      vec_);
}

void Field::throwStorage(FieldType have, FieldType want) {
  throw ContractViolation(base::Sprintf("field of type %s accessed as %s", FieldTypeString(have),
                                        FieldTypeString(want)));
}

namespace {

template <class T>
base::Result<double> plainToFloat(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    double d = 0;
    const char* b = v.data();
    const char* e = b + v.size();
    // Accept a leading '+' and the special words the way a float parser does.
    if (b != e && *b == '+') ++b;
    auto r = std::from_chars(b, e, d);
    // The r.ptr != e test rejects partly parsed text: "12abc" yields 12 but stops at 'a', so it
    // ends as an error. Out-of-range text such as "1e999" also lands here and is reported as
    // invalid.
    if (r.ec != std::errc() || r.ptr != e || b == e) {
      std::string low = base::ToLowerASCII(v);
      if (low == "nan") return std::nan("");
      if (low == "inf" || low == "+inf" || low == "infinity" || low == "+infinity") return HUGE_VAL;
      if (low == "-inf" || low == "-infinity") return -HUGE_VAL;
      return base::Errorf("invalid number %q", v);
    }
    return d;
  } else if constexpr (std::is_same_v<T, Time>) {
    // Milliseconds, with the division done before the conversion: 1999999 ns gives 1.0, not
    // 1.999999.
    return double(v.nanos / 1000000);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return base::Errorf("unsupported field type %T", base::TypeName{"json.RawMessage"});
  } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
    return base::Errorf("unsupported field type %T", base::TypeName{"data.EnumItemIndex"});
  } else {
    // Booleans become 0 or 1. 64-bit integers above 2^53 may round, e.g. 9007199254740993 becomes
    // 9007199254740992.
    return double(v);
  }
}

}  // namespace

// Unsupported nullable types are rejected before the null check, so they give an error even on a
// null row. A null bool reads as 0 and other nulls as NaN, which a caller can't tell from a stored
// NaN; NullableFloatAt keeps the two apart.
base::Result<double> Field::FloatAt(size_t i) const {
  return std::visit(
      [&](const auto& v) -> base::Result<double> {
        using V = std::decay_t<decltype(v)>;
        using T = typename V::element_type;
        if constexpr (V::kNullable) {
          if constexpr (std::is_same_v<T, RawJSON>)
            return base::Errorf("unsupported field type %T", base::TypeName{"*json.RawMessage"});
          if constexpr (std::is_same_v<T, EnumItemIndex>)
            return base::Errorf("unsupported field type %T", base::TypeName{"*data.EnumItemIndex"});
          if (v.NilAt(i)) return std::is_same_v<T, bool> ? 0.0 : std::nan("");
          return plainToFloat<T>(T(v.ValueAt(i)));
        } else {
          return plainToFloat<T>(T(v.Get(i)));
        }
      },
      vec_);
}

base::Result<std::optional<double>> Field::NullableFloatAt(size_t i) const {
  bool null = false;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        using T = typename V::element_type;
        // For the two excluded types null stays false, so the call goes on to FloatAt and returns
        // its error instead of an empty optional.
        if constexpr (V::kNullable && !std::is_same_v<T, RawJSON> && !std::is_same_v<T, EnumItemIndex>)
          null = v.NilAt(i);
      },
      vec_);
  if (null) return std::optional<double>();
  auto r = FloatAt(i);
  if (!r) return r.error();
  return std::optional<double>(*r);
}

// The type and length checks must come first: the visit below fetches b's vector by a's type and
// indexes both with a's length.
bool operator==(const Field& a, const Field& b) {
  if (a.Name != b.Name || a.Labels != b.Labels || a.Type() != b.Type() || a.Len() != b.Len()) return false;
  if (bool(a.Config) != bool(b.Config) || (a.Config && !(*a.Config == *b.Config))) return false;
  return std::visit(
      [&](const auto& va) {
        using V = std::decay_t<decltype(va)>;
        using T = typename V::element_type;
        const V& vb = std::get<V>(b.vec_);
        // Floating-point rows are compared one by one so that two NaNs count as equal; with plain
        // ==, a column holding NaN would differ from its own copy. A null matches only a null,
        // never a stored NaN.
        if constexpr (std::is_floating_point_v<T>) {
          for (size_t i = 0; i < va.Len(); ++i) {
            if (va.NilAt(i) != vb.NilAt(i)) return false;
            T x, y;
            if constexpr (V::kNullable) { x = va.ValueAt(i); y = vb.ValueAt(i); }
            else { x = va.Get(i); y = vb.Get(i); }
            if (va.NilAt(i)) continue;
            if (!(x == y) && !(std::isnan(x) && std::isnan(y))) return false;
          }
          return true;
        } else {
          return va == vb;
        }
      },
      a.vec_);
}

// The name starts empty, and MakeVector turns the runtime type into the typed storage.
FieldPtr NewFieldFromFieldType(FieldType t, size_t n) {
  return std::make_shared<Field>(std::string(), std::nullopt, MakeVector(t, n));
}

}  // namespace data
