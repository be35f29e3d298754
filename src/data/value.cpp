/*
 * Makes default and null cell values from a runtime field type, and turns values into type names
 * and text. It rests on a variant's alternative index being equal to its FieldType code, so a code
 * picks the alternative directly and an index names its type.
 */
#include "data/value.h"

#include <array>
#include <utility>

#include "base/format.h"
#include "data/time_format.h"

namespace data {
namespace {

// Builds one default value per alternative on first use, then returns a copy of the one at idx,
// which the caller must have checked.
template <size_t... I>
Value zeroAt(size_t idx, std::index_sequence<I...>) {
  static const std::array<Value, sizeof...(I)> zeros = {
      Value(std::in_place_index<I>, std::variant_alternative_t<I, Value>())...};
  return zeros[idx];
}

}  // namespace

Value ZeroValue(FieldType t) {
  if (!IsValid(t)) throw ContractViolation("unsupported FieldType");
  return zeroAt(size_t(Code(t)), std::make_index_sequence<std::variant_size_v<Value>>());
}

// A default-constructed optional is empty, so the zero value of a nullable type is already its
// null.
Value NullValue(FieldType t) {
  if (!IsNullable(t)) throw ContractViolation("null value requested for non-nullable type " + FieldTypeString(t));
  return ZeroValue(t);
}

std::string ValueTypeName(const Value& v) {
  FieldType t = TypeOf(v);
  if (t == FieldType::Enum) return "data.EnumItemIndex";
  if (t == FieldType::NullableEnum) return "*data.EnumItemIndex";
  if (t == FieldType::Unknown) return "<nil>";
  return std::string(ItemTypeString(t));
}

namespace {
struct ToText {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  std::string operator()(float f) const { return base::FormatFloat(f); }
  std::string operator()(double f) const { return base::FormatFloat(f); }
  std::string operator()(Time t) const { return FormatTimeDefault(t); }
  std::string operator()(const RawJSON& j) const { return j.bytes; }
  std::string operator()(EnumItemIndex e) const { return std::to_string(uint16_t(e)); }
  std::string operator()(int8_t i) const { return std::to_string(int(i)); }
  std::string operator()(uint8_t i) const { return std::to_string(unsigned(i)); }
  template <class I> std::string operator()(I i) const { return std::to_string(i); }
  // Reuses the overload of the contained type; an empty optional reads "null", which keeps it
  // distinct from monostate.
  template <class T> std::string operator()(const std::optional<T>& o) const {
    return o ? (*this)(*o) : "null";
  }
};
}  // namespace

std::string ValueToString(const Value& v) { return std::visit(ToText{}, v); }

}  // namespace data
