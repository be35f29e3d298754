#include "type_names.h"

#include <array>
#include <utility>

namespace plumahost {

namespace {

// 64-bit integers keep their own name: past 2^53 they are not the numbers
// a chart or a spreadsheet reads.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kNames{{
    {"float64", "number"},
    {"float32", "number"},
    {"int8", "number"},
    {"int16", "number"},
    {"int32", "number"},
    {"uint8", "number"},
    {"uint16", "number"},
    {"uint32", "number"},
    {"int64", "int64"},
    {"uint64", "uint64"},
    {"string", "string"},
    {"bool", "boolean"},
    {"time.Time", "time"},
    {"json.RawMessage", "json"},
    {"enum", "enum"},
}};

}  // namespace

std::string ProductTypeName(std::string_view frameType, bool nullable) {
  std::string_view name = frameType;
  for (const auto& [storage, product] : kNames)
    if (storage == frameType) name = product;
  return std::string(name) + (nullable ? "?" : "");
}

}  // namespace plumahost
