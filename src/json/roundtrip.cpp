#include "json/roundtrip.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "json/parse.h"
#include "json/reader.h"

namespace json {

namespace {

bool plainNumber(double d) {
  int c = std::fpclassify(d);
  if (c == FP_ZERO) return !std::signbit(d);
  return c == FP_NORMAL;
}

bool validText(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size()) {  // eight ASCII bytes at a time
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!(w & 0x8080808080808080ull)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n = detail::utf8SeqLen(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

bool uniqueKeys(const Object& o, std::vector<std::string_view>& scratch) {
  if (o.size() < 2) return true;
  scratch.clear();
  for (const auto& m : o) scratch.push_back(m.first);
  std::sort(scratch.begin(), scratch.end());
  return std::adjacent_find(scratch.begin(), scratch.end()) == scratch.end();
}

}  // namespace

bool SurvivesRoundTrip(const Value& root) {
  struct Item {
    const Value* v;
    size_t depth;
  };
  std::vector<Item> work{{&root, 0}};
  std::vector<std::string_view> keys;
  while (!work.empty()) {
    Item it = work.back();
    work.pop_back();
    const Value& v = *it.v;
    switch (v.kind()) {
      case Kind::Null:
      case Kind::Bool: break;
      case Kind::Number:
        if (!plainNumber(v.asNumber())) return false;
        break;
      case Kind::String:
        if (!validText(v.asString())) return false;
        break;
      case Kind::Array:
        if (it.depth + 1 >= kMaxDepth / 2) return false;
        for (const auto& e : v.asArray()) work.push_back({&e, it.depth + 1});
        break;
      case Kind::Object: {
        if (it.depth + 1 >= kMaxDepth / 2) return false;
        const Object& o = v.asObject();
        if (!uniqueKeys(o, keys)) return false;
        for (const auto& m : o) {
          if (!validText(m.first)) return false;
          work.push_back({&m.second, it.depth + 1});
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace json
