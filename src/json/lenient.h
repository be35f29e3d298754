// Lenient reading of records from JSON: unknown members are ignored and
// member names match without regard to ASCII letter case (an exact match
// wins over a case-insensitive one). Missing members and members of another
// kind give the fallback.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace json {

// Case-insensitive member lookup: the exact key first, then the first member
// whose name equals key ignoring ASCII case. nullptr when absent or when v
// is not an object.
const Value* FindLenient(const Value& v, std::string_view key);

class Lenient {
 public:
  explicit Lenient(const Value& v) : v_(v) {}

  bool isObject() const { return v_.isObject(); }
  bool has(std::string_view key) const { return FindLenient(v_, key) != nullptr; }
  // The member itself (any kind), or nullptr.
  const Value* get(std::string_view key) const { return FindLenient(v_, key); }

  std::string getString(std::string_view key, std::string fallback = {}) const;
  bool getBool(std::string_view key, bool fallback = false) const;
  double getNumber(std::string_view key, double fallback = 0) const;
  // Present only when the member exists with that kind.
  std::optional<std::string> optString(std::string_view key) const;
  std::optional<bool> optBool(std::string_view key) const;
  std::optional<double> optNumber(std::string_view key) const;
  // The member when it is an object (an empty object otherwise).
  Value getObject(std::string_view key) const;
  // The member when it is an array (an empty array otherwise).
  Value getArray(std::string_view key) const;
  Lenient sub(std::string_view key) const;

  const Value& value() const { return v_; }

 private:
  Value v_;
};

}  // namespace json
