// Prefetching for loops that walk many values of the input document.
//
// A borrowed object is three dependent loads away: the json::Value shell,
// the shared object it points to, and the object's member buffer (a
// borrowed text two: the string and its characters). Over a
// large document each is a cache miss, and a loop that looks up one key per
// element waits for them one after another. PrefetchPipeline keeps the
// loads of the next elements in flight while the current one is processed,
// one stage per level, so the misses overlap.
#pragma once

#include <algorithm>
#include <cstddef>

#include "json/value.h"
#include "jsonata/value.h"

namespace jsonata {

// Touching a few cache lines of the member buffer covers the keys of a
// typical record; larger objects are indexed and looked up by hash anyway.
inline constexpr size_t kPrefetchMemberBytes = 256;

inline void prefetchShell(const Value& v) {
  if (v.tag() == Value::tJObj || v.tag() == Value::tJArr) __builtin_prefetch(v.json());
  else if (v.tag() == Value::tStrRef) __builtin_prefetch(&v.strRef());
}

inline void prefetchTarget(const Value& v) {
  if (v.tag() == Value::tJObj || v.tag() == Value::tJArr) __builtin_prefetch(v.json()->identity());
  else if (v.tag() == Value::tStrRef) __builtin_prefetch(v.strRef().data());
}

inline void prefetchMembers(const Value& v) {
  if (v.tag() != Value::tJObj) return;
  const json::Object& o = v.json()->asObject();
  if (o.empty()) return;
  const char* p = reinterpret_cast<const char*>(&o[0]);
  size_t n = std::min(o.size() * sizeof(json::Object::Member), kPrefetchMemberBytes);
  for (size_t off = 0; off < n; off += 64) __builtin_prefetch(p + off);
}

// Call ahead(items, i) at the top of iteration i of a loop over items.
class PrefetchPipeline {
 public:
  static constexpr size_t kDistance = 6;
  template <class Items>
  static void ahead(const Items& items, size_t i, size_t n) {
    if (i == 0) {
      // Start-up: the first elements' stages, nearest first.
      for (size_t k = 0; k < kDistance && k < n; ++k) prefetchTarget(items[k]);
      for (size_t k = 0; k < kDistance && k < n; ++k) prefetchMembers(items[k]);
    }
    if (i + 3 * kDistance < n) prefetchShell(items[i + 3 * kDistance]);
    if (i + 2 * kDistance < n) prefetchTarget(items[i + 2 * kDistance]);
    if (i + kDistance < n) prefetchMembers(items[i + kDistance]);
  }
};

}  // namespace jsonata
