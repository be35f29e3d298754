/*
 * Translates between field type codes, their text names and TypeScript names, and steps between
 * nullable and non-nullable twins. Both directions of the text conversion use one name table
 * indexed by the type code, so the table must keep the order of the enumeration. Twin lookup is
 * plain arithmetic on the code: 7 (int64) plus one is 8 (*int64).
 */
#include "data/field_type.h"

#include <array>

#include "base/format.h"
#include "data/value.h"

namespace data {
namespace {

// Slot 0 holds the text for invalid codes and slot c the name of code c, e.g. slot 20 is
// "*float64".
constexpr std::array<std::string_view, kFieldTypeCount + 1> kItemTypes = {
    "invalid/unsupported type",
    "int8", "*int8", "int16", "*int16", "int32", "*int32", "int64", "*int64",
    "uint8", "*uint8", "uint16", "*uint16", "uint32", "*uint32", "uint64", "*uint64",
    "float32", "*float32", "float64", "*float64", "string", "*string", "bool", "*bool",
    "time.Time", "*time.Time", "json.RawMessage", "*json.RawMessage", "enum", "*enum"};

}  // namespace

std::string_view ItemTypeString(FieldType t) {
  return IsValid(t) ? kItemTypes[size_t(Code(t))] : kItemTypes[0];
}

std::string FieldTypeString(FieldType t) {
  // Codes above 30 pass this test and come out as "[]invalid/unsupported type".
  if (Code(t) <= 0) return "invalid/unsupported";
  return "[]" + std::string(ItemTypeString(t));
}

FieldType NullableType(FieldType t) {
  if (!IsValid(t)) throw ContractViolation(base::Sprintf("unsupported vector ptype: %s", FieldTypeString(t)));
  return IsNullable(t) ? t : static_cast<FieldType>(Code(t) + 1);
}

FieldType NonNullableType(FieldType t) {
  if (!IsValid(t)) throw ContractViolation(base::Sprintf("unsupported vector ptype: %s", FieldTypeString(t)));
  return IsNullable(t) ? static_cast<FieldType>(Code(t) - 1) : t;
}

std::string_view TypeScriptType(FieldType t) {
  if (!IsValid(t)) return "";
  if (IsNumeric(t)) return "number";
  // Folding to the non-nullable twin lets one case serve both; the validity test above keeps this
  // call from throwing.
  switch (NonNullableType(t)) {
    case FieldType::String: return "string";
    case FieldType::Bool: return "boolean";
    case FieldType::Time: return "time";
    case FieldType::JSON: return "other";
    case FieldType::Enum: return "enum";
    default: return "";
  }
}

std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s) {
  // Starts at 1 so that the text for invalid types in slot 0 is not accepted as a type name.
  for (int c = 1; c <= kFieldTypeCount; ++c)
    if (kItemTypes[size_t(c)] == s) return {static_cast<FieldType>(c), true};
  if (s == "int") return {FieldType::Int64, true};
  if (s == "float" || s == "double") return {FieldType::Float64, true};
  if (s == "boolean") return {FieldType::Bool, true};
  if (s == "time") return {FieldType::Time, true};
  if (s == "json") return {FieldType::JSON, true};
  return {FieldType::NullableString, false};
}

base::Result<FieldType> ParseFieldTypeJSON(std::string_view itemType) {
  auto [t, ok] = FieldTypeFromItemTypeString(itemType);
  if (!ok) return base::Errorf("unknown field type: %s", itemType);
  return t;
}

}  // namespace data
