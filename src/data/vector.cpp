/*
 * Creates column storage for a field type known only at run time and raises the contract errors of
 * the vector templates. MakeVector maps the type code to a slot in a table of constructors, one
 * per AnyVector alternative.
 */
#include "data/vector.h"

#include <array>

#include "base/format.h"

namespace data {
namespace detail {

void throwWrongType(FieldType want, const Value& got) {
  throw ContractViolation(base::Sprintf("field of type %s can not hold a value of type %s",
                                        FieldTypeString(want), ValueTypeName(got)));
}
void throwIndex(size_t i, size_t len) {
  throw ContractViolation(base::Sprintf("index out of range [%d] with length %d", i, len));
}
void throwInsertIndex() {
  throw ContractViolation("Invalid index; vector length should be greater or equal to that index");
}
void throwNegativeExtend() { throw ContractViolation("Extend called with a negative count"); }

}  // namespace detail

namespace {
template <size_t I> AnyVector makeAt(size_t n) {
  return AnyVector(std::in_place_index<I>, std::variant_alternative_t<I, AnyVector>(n));
}
template <size_t... I>
AnyVector makeVector(size_t idx, size_t n, std::index_sequence<I...>) {
  static constexpr std::array<AnyVector (*)(size_t), sizeof...(I)> makers = {&makeAt<I>...};
  return makers[idx](n);
}
}  // namespace

// The table starts at code 1, so Int8 uses slot 0 and NullableInt8 slot 1; invalid types are
// rejected first because their index could miss the table.
AnyVector MakeVector(FieldType t, size_t n) {
  if (!IsValid(t)) throw ContractViolation("unsupported FieldType");
  return makeVector(size_t(Code(t) - 1), n, std::make_index_sequence<std::variant_size_v<AnyVector>>());
}

}  // namespace data
