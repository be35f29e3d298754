// Prefetching for loops that walk many values of the input document.
//
// A borrowed object is three dependent loads away: the json::Value shell,
// the shared object it points to, and the object's member buffer (a
// borrowed text is two: the string and its characters). Over a large
// document each is a cache miss, and a loop that looks up one key per
// element waits for them one after another. PrefetchPipeline keeps the
// loads of the next elements in flight while the current one is processed,
// one stage per level, so the misses overlap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "json/value.h"
#include "jsonata/value.h"

namespace jsonata {

// Bytes of an array's element buffer worth touching ahead: the elements
// of a typical small list.
inline constexpr size_t kPrefetchElementBytes = 256;

inline void prefetchShell(const Value& v) {
  if (v.tag() == Value::tDObj || v.tag() == Value::tDArr) __builtin_prefetch(v.docValue().node());
  else if (v.tag() == Value::tJObj || v.tag() == Value::tJArr) __builtin_prefetch(v.json());
  else if (v.tag() == Value::tStrRef) __builtin_prefetch(&v.strRef());
}

inline void prefetchTarget(const Value& v) {
  if (v.tag() == Value::tDObj || v.tag() == Value::tDArr) {
    json::DocValue d = v.docValue();
    if (d.size()) __builtin_prefetch(d.at(0).node());
  } else if (v.tag() == Value::tJObj || v.tag() == Value::tJArr) __builtin_prefetch(v.json()->identity());
  else if (v.tag() == Value::tStrRef) __builtin_prefetch(v.strRef().data());
}

// The member at position `member` of a borrowed object (where the previous
// record had the key looked up), or the first elements of a borrowed array.
inline void prefetchContents(const Value& v, size_t member) {
  if (v.tag() == Value::tJObj) {
    const json::Object& o = v.json()->asObject();
    if (o.empty()) return;
    const char* p = reinterpret_cast<const char*>(&o[member < o.size() ? member : 0]);
    __builtin_prefetch(p);
    __builtin_prefetch(p + sizeof(json::Object::Member) - 1);
  } else if (v.tag() == Value::tJArr) {
    const json::Array& a = v.json()->asArray();
    if (a.empty()) return;
    const char* p = reinterpret_cast<const char*>(a.data());
    size_t n = std::min(a.size() * sizeof(json::Value), kPrefetchElementBytes);
    for (size_t off = 0; off < n; off += 64) __builtin_prefetch(p + off);
  }
}

// Call ahead(items, i, n, member) at the top of iteration i of a loop over
// the n values of items.
class PrefetchPipeline {
 public:
  static constexpr size_t kDistance = 6;
  static void ahead(const std::vector<Value>& items, size_t i, size_t n, size_t member = 0) {
    if (i + 3 * kDistance < n) prefetchShell(items[i + 3 * kDistance]);
    if (i + 2 * kDistance < n) prefetchTarget(items[i + 2 * kDistance]);
    if (i + kDistance < n) prefetchContents(items[i + kDistance], member);
  }
  // The same for a loop that only reads the elements of the borrowed
  // arrays among items (flattening a step's results).
  static void aheadArrays(const std::vector<Value>& items, size_t i, size_t n) {
    auto isArr = [&](size_t k) { return k < n && (items[k].tag() == Value::tJArr || items[k].tag() == Value::tDArr); };
    if (isArr(i + 3 * kDistance)) prefetchShell(items[i + 3 * kDistance]);
    if (isArr(i + 2 * kDistance)) prefetchTarget(items[i + 2 * kDistance]);
    if (isArr(i + kDistance)) prefetchContents(items[i + kDistance], 0);
  }
};

}  // namespace jsonata
