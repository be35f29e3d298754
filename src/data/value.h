// Element types of fields and the dynamically typed value that crosses the
// field interface.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "data/field_type.h"

namespace data {

// Thrown on programming errors: a wrong value type for a field, a row
// index out of range, a bad count.
class ContractViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// An instant with nanosecond precision. The zone offset is kept in memory
// only; no encoding transmits it. Comparison is by instant.
struct Time {
  int64_t nanos = 0;           // since 1970-01-01T00:00:00Z
  int32_t offsetSeconds = 0;   // east of UTC

  static constexpr Time FromUnixNanos(int64_t ns, int32_t offset = 0) { return Time{ns, offset}; }
  // Milliseconds beyond the nanosecond range (about 292 years either side
  // of 1970) saturate at its ends.
  static constexpr Time FromUnixMilli(int64_t ms) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 1000000;
    if (ms > kMax) return Time{std::numeric_limits<int64_t>::max(), 0};
    if (ms < kMin) return Time{std::numeric_limits<int64_t>::min(), 0};
    return Time{ms * 1000000, 0};
  }
  constexpr int64_t UnixNanos() const { return nanos; }
  // Whole milliseconds, rounded down.
  constexpr int64_t UnixMilli() const {
    return nanos >= 0 ? nanos / 1000000 : -((-(nanos + 1)) / 1000000) - 1;
  }
  friend constexpr bool operator==(Time a, Time b) { return a.nanos == b.nanos; }
  friend constexpr auto operator<=>(Time a, Time b) { return a.nanos <=> b.nanos; }
};

// Raw JSON text, stored as given (never validated or re-encoded).
struct RawJSON {
  std::string bytes;
  RawJSON() = default;
  explicit RawJSON(std::string b) : bytes(std::move(b)) {}
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// Index into a field's enum config texts.
enum class EnumItemIndex : uint16_t {};

// Element type per base index (code = 2*index+1, nullable code = 2*index+2).
template <FieldType T> struct ElementOf;
#define PLUMA_DATA_ELEMENT(CODE, TYPE)                                    \
  template <> struct ElementOf<FieldType::CODE> { using type = TYPE; };   \
  template <> struct ElementOf<FieldType::Nullable##CODE> { using type = TYPE; };
PLUMA_DATA_ELEMENT(Int8, int8_t)
PLUMA_DATA_ELEMENT(Int16, int16_t)
PLUMA_DATA_ELEMENT(Int32, int32_t)
PLUMA_DATA_ELEMENT(Int64, int64_t)
PLUMA_DATA_ELEMENT(Uint8, uint8_t)
PLUMA_DATA_ELEMENT(Uint16, uint16_t)
PLUMA_DATA_ELEMENT(Uint32, uint32_t)
PLUMA_DATA_ELEMENT(Uint64, uint64_t)
PLUMA_DATA_ELEMENT(Float32, float)
PLUMA_DATA_ELEMENT(Float64, double)
PLUMA_DATA_ELEMENT(String, std::string)
PLUMA_DATA_ELEMENT(Bool, bool)
PLUMA_DATA_ELEMENT(Time, Time)
PLUMA_DATA_ELEMENT(JSON, RawJSON)
PLUMA_DATA_ELEMENT(Enum, EnumItemIndex)
#undef PLUMA_DATA_ELEMENT
template <FieldType T> using ElementT = typename ElementOf<T>::type;

// The non-nullable field type of an element type.
template <class E> constexpr FieldType FieldTypeOf();
template <> constexpr FieldType FieldTypeOf<int8_t>() { return FieldType::Int8; }
template <> constexpr FieldType FieldTypeOf<int16_t>() { return FieldType::Int16; }
template <> constexpr FieldType FieldTypeOf<int32_t>() { return FieldType::Int32; }
template <> constexpr FieldType FieldTypeOf<int64_t>() { return FieldType::Int64; }
template <> constexpr FieldType FieldTypeOf<uint8_t>() { return FieldType::Uint8; }
template <> constexpr FieldType FieldTypeOf<uint16_t>() { return FieldType::Uint16; }
template <> constexpr FieldType FieldTypeOf<uint32_t>() { return FieldType::Uint32; }
template <> constexpr FieldType FieldTypeOf<uint64_t>() { return FieldType::Uint64; }
template <> constexpr FieldType FieldTypeOf<float>() { return FieldType::Float32; }
template <> constexpr FieldType FieldTypeOf<double>() { return FieldType::Float64; }
template <> constexpr FieldType FieldTypeOf<std::string>() { return FieldType::String; }
template <> constexpr FieldType FieldTypeOf<bool>() { return FieldType::Bool; }
template <> constexpr FieldType FieldTypeOf<Time>() { return FieldType::Time; }
template <> constexpr FieldType FieldTypeOf<RawJSON>() { return FieldType::JSON; }
template <> constexpr FieldType FieldTypeOf<EnumItemIndex>() { return FieldType::Enum; }

// A cell value. The alternative index equals the FieldType code: index 0
// (monostate) is "no value", odd indices hold plain elements, even ones the
// optional element of the nullable twin. A field accepts exactly the
// alternative of its own code.
using Value = std::variant<std::monostate,
    int8_t, std::optional<int8_t>,
    int16_t, std::optional<int16_t>,
    int32_t, std::optional<int32_t>,
    int64_t, std::optional<int64_t>,
    uint8_t, std::optional<uint8_t>,
    uint16_t, std::optional<uint16_t>,
    uint32_t, std::optional<uint32_t>,
    uint64_t, std::optional<uint64_t>,
    float, std::optional<float>,
    double, std::optional<double>,
    std::string, std::optional<std::string>,
    bool, std::optional<bool>,
    Time, std::optional<Time>,
    RawJSON, std::optional<RawJSON>,
    EnumItemIndex, std::optional<EnumItemIndex>>;

// The field type whose alternative v holds (Unknown for monostate).
inline FieldType TypeOf(const Value& v) { return static_cast<FieldType>(v.index()); }
// A null of the nullable type t (t must be nullable).
Value NullValue(FieldType t);
// The zero value of type t: 0, "", false, the epoch, or null when nullable.
Value ZeroValue(FieldType t);
// Name of the element type held, as used in messages ("float64", "*string").
std::string ValueTypeName(const Value& v);
// Default text form of a value ("%v"): numbers shortest, null as "null".
std::string ValueToString(const Value& v);

}  // namespace data
