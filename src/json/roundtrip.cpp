/*
 * Both overloads walk a value with a heap work list instead of recursion and return false at the
 * first item that might not come back the same. The overload for built values inspects each
 * number, text and key it reaches. The one for document values can pass over whole parts taken
 * from a parsed document, and checks texts and keys only where they were added later.
 */
#include "json/roundtrip.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/answer_budget.h"
#include "json/parse.h"
#include "json/reader.h"

namespace json {

namespace {

// Subnormal numbers are refused together with NaN, the infinities and -0.
bool plainNumber(double d) {
  int c = std::fpclassify(d);
  if (c == FP_ZERO) return !std::signbit(d);
  return c == FP_NORMAL;
}

bool validText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
#if defined(__SSE2__)
    if (i + 16 <= s.size()) {  // sixteen ASCII bytes at a time
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      // The mask collects the top bit of each byte, so zero means all sixteen are ASCII.
      if (!_mm_movemask_epi8(x)) {
        i += 16;
        continue;
      }
    }
#endif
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

// Grows a vector once for n more items (at least doubling), so a wide
// container's members do not grow it by a series of doublings.
template <class V>
void makeRoom(V& v, size_t n) {
  // With size 10, capacity 16 and n = 100, this reserves max(110, 32) = 110.
  if (v.capacity() - v.size() < n) v.reserve(std::max(v.size() + n, 2 * v.capacity()));
}

// Up to eight keys are compared pair by pair, at most 28 comparisons; larger objects sort views of
// their keys so that equal ones become neighbours. scratch is emptied on use and only lends its
// buffer.
bool uniqueKeys(const Object& o, std::vector<std::string_view>& scratch) {
  if (o.size() < 2) return true;
  if (o.size() <= 8) {
    for (size_t a = 1; a < o.size(); a++)
      for (size_t b = 0; b < a; b++)
        if (o[a].first == o[b].first) return false;
    return true;
  }
  scratch.clear();
  scratch.reserve(o.size());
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
  // Items point into the tree under root, which must not change during the walk.
  std::vector<Item> work{{&root, 0}};
  std::vector<std::string_view> keys;
  while (!work.empty()) {
    base::CheckAnswer();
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
        // With kMaxDepth at 10000 the limit is 5000, so an array already inside 4999 containers is
        // refused.
        if (it.depth + 1 >= kMaxDepth / 2) return false;
        makeRoom(work, v.asArray().size());
        for (const auto& e : v.asArray()) work.push_back({&e, it.depth + 1});
        break;
      case Kind::Object: {
        if (it.depth + 1 >= kMaxDepth / 2) return false;
        const Object& o = v.asObject();
        if (!uniqueKeys(o, keys)) return false;
        makeRoom(work, o.size());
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

bool SurvivesRoundTrip(DocValue root) {
  using detail::DocNode;
  struct Item {
    DocValue v;
    size_t depth;
  };
  std::vector<Item> work{{root, 0}};
  std::vector<std::string_view> keys;
  while (!work.empty()) {
    base::CheckAnswer();
    Item it = work.back();
    work.pop_back();
    const DocValue v = it.v;
    switch (v.kind()) {
      case Kind::Null:
      case Kind::Bool: break;
      case Kind::Number:
        if (!plainNumber(v.asNumber())) return false;
        break;
      case Kind::String:
        if (v.node()->textSource() == DocNode::kOwned && !validText(v.asString())) return false;
        break;
      case Kind::Array:
      case Kind::Object: {
        if (it.depth + 1 >= kMaxDepth / 2) return false;
        // A part of a parsed document that reads back as itself.
        const Document* owner = (v.node()->meta & DocNode::kBaseRange) ? v.document()->base() : v.document();
        // The document's whole depth is added to the depth reached here. If any condition fails,
        // the answer is not yet false: the members are walked one by one.
        if (!owner->base() && owner->plainNumbers() && it.depth + owner->depth() < kMaxDepth / 2) break;
        const size_t n = v.size();
        makeRoom(work, n);
        // An object put together on top of a base document has keys that no parser checked, so
        // they are tested here for valid UTF-8 and repeats.
        const bool composedObject = v.isObject() && v.document()->base() && !(v.node()->meta & DocNode::kBaseRange);
        // One key list serves the whole walk: children are only queued in the loop below, so no
        // other object touches it before the check for repeats.
        if (composedObject) keys.clear();
        for (size_t i = 0; i < n; i++) {
          DocValue c = v.at(i);
          if (composedObject) {
            if (!validText(v.keyAt(i))) return false;
            keys.push_back(v.keyAt(i));
          }
          work.push_back({c, it.depth + 1});
        }
        if (composedObject && keys.size() > 1) {
          std::sort(keys.begin(), keys.end());
          if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace json
