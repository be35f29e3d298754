// The closed set of element types a field can hold. Each base type has a
// non-nullable code (odd) and a nullable twin (the next even code); 0 is
// unknown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace data {

enum class FieldType : int8_t {
  Unknown = 0,
  Int8 = 1, NullableInt8 = 2,
  Int16 = 3, NullableInt16 = 4,
  Int32 = 5, NullableInt32 = 6,
  Int64 = 7, NullableInt64 = 8,
  Uint8 = 9, NullableUint8 = 10,
  Uint16 = 11, NullableUint16 = 12,
  Uint32 = 13, NullableUint32 = 14,
  Uint64 = 15, NullableUint64 = 16,
  Float32 = 17, NullableFloat32 = 18,
  Float64 = 19, NullableFloat64 = 20,
  String = 21, NullableString = 22,
  Bool = 23, NullableBool = 24,
  Time = 25, NullableTime = 26,
  JSON = 27, NullableJSON = 28,
  Enum = 29, NullableEnum = 30,
};

inline constexpr int kFieldTypeCount = 30;

constexpr int Code(FieldType t) { return static_cast<int>(t); }
constexpr bool IsValid(FieldType t) { return Code(t) >= 1 && Code(t) <= kFieldTypeCount; }

// "int64", "*float64", ...; "invalid/unsupported type" outside 1..30.
std::string_view ItemTypeString(FieldType t);
// "[]int64", "[]*float64"; "invalid/unsupported" for codes <= 0.
std::string FieldTypeString(FieldType t);
// Twin types; throw ContractViolation "unsupported vector ptype: ..." outside 1..30.
FieldType NullableType(FieldType t);
FieldType NonNullableType(FieldType t);
constexpr bool IsNullable(FieldType t) { return IsValid(t) && Code(t) % 2 == 0; }
constexpr bool IsNumeric(FieldType t) { return Code(t) >= 1 && Code(t) <= 20; }
constexpr bool IsTime(FieldType t) { return Code(t) == 25 || Code(t) == 26; }
constexpr bool IsJSON(FieldType t) { return Code(t) == 27 || Code(t) == 28; }
// "number", "string", "boolean", "time", "other", "enum"; "" when invalid.
std::string_view TypeScriptType(FieldType t);

// Accepts the item type strings plus the aliases "int", "float", "double",
// "boolean", "time", "json". Unknown text gives {NullableString, false}.
std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s);
// JSON form: the item type string; reading fails with "unknown field type: %s".
base::Result<FieldType> ParseFieldTypeJSON(std::string_view itemType);

}  // namespace data
