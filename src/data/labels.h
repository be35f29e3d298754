// Dimension labels of a field: a map from text to text, kept sorted.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace data {

struct Fingerprint {
  uint64_t value = 0;
  // 16 lower-case hexadecimal digits, zero-padded.
  std::string String() const;
  friend bool operator==(Fingerprint, Fingerprint) = default;
};

class Labels : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

  bool Equals(const Labels& other) const { return *this == other; }
  // Every pair of other is present here.
  bool Contains(const Labels& other) const;
  Labels Copy() const { return *this; }
  // "a=1, b=2" (keys ascending); empty labels give "".
  std::string String() const;
  // FNV-1 64 over key 0xFF value 0xFF for each pair in key order.
  data::Fingerprint Fingerprint() const;
  // {"a":"1","b":"2"} with the writer's escaping rules.
  std::string ToJSON() const;
};

}  // namespace data
