/*
 * Compares, prints and hashes label sets; the text, hash and JSON forms all follow the set's
 * iteration order.
 */
#include "data/labels.h"

#include <cstdio>

#include "data/json_out.h"

namespace data {

bool Labels::Contains(const Labels& other) const {
  if (other.size() > size()) return false;
  for (const auto& [k, v] : other) {
    auto it = find(k);
    if (it == end() || it->second != v) return false;
  }
  return true;
}

std::string Labels::String() const {
  std::string out;
  for (const auto& [k, v] : *this) {
    // After the first label out holds at least '=', even for an empty key.
    if (!out.empty()) out += ", ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

data::Fingerprint Labels::Fingerprint() const {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char c) {
    h *= 0x100000001b3ULL;
    h ^= c;
  };
  for (const auto& [k, v] : *this) {
    for (unsigned char c : k) mix(c);
    // Ends each part, so ab=c and a=bc feed different bytes to the hash.
    mix(0xFF);
    for (unsigned char c : v) mix(c);
    mix(0xFF);
  }
  return data::Fingerprint{h};
}

std::string Fingerprint::String() const {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string Labels::ToJSON() const {
  JsonOut out;
  WriteLabels(out, this);
  // No error check is needed: WriteLabels writes only strings, which never call Fail.
  return out.Take();
}

}  // namespace data
