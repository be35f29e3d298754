// Span and resource attributes: a key with a boolean, integer, float or
// text value, kept in insertion order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tracing {

using AttributeValue = std::variant<bool, int64_t, double, std::string>;

struct KeyValue {
  std::string key;
  AttributeValue value;

  KeyValue(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  KeyValue(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  KeyValue(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  KeyValue(std::string k, bool v) : key(std::move(k)), value(v) {}
  KeyValue(std::string k, double v) : key(std::move(k)), value(v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  KeyValue(std::string k, I v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  KeyValue(std::string k, AttributeValue v) : key(std::move(k)), value(std::move(v)) {}
};

using Attributes = std::vector<KeyValue>;

// Sets key to value, replacing an earlier value of the same key in place.
void SetAttribute(Attributes& attrs, KeyValue kv);

}  // namespace tracing
