/*
 * Finds a value in JSON text by a dotted path without building a document tree. splitPath cuts the
 * path into components and lookup walks them, narrowing a view to the matching member or element,
 * while the skip functions step over values without validating them. A "#" component on an array
 * builds new text instead, either an element count or an array of sub-results. GetPath copies
 * either outcome; GetPathSlice hands out views into the caller's text and so refuses built ones.
 */
#include "json/dotpath.h"

#include <charconv>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/parse.h"
#include "json/write.h"

namespace json {

namespace {

constexpr size_t npos = std::string_view::npos;
// Nested "#" components recurse once per level; deeper paths find nothing.
constexpr int kMaxHashNesting = 64;

struct Component {
  std::string lit;      // unescaped text
  std::string pattern;  // with escapes kept, for wildcard matching
  bool wild = false;
  bool hash = false;
};

std::vector<Component> splitPath(std::string_view p) {
  std::vector<Component> out(1);
  bool escapedOnly = true;  // "#" must be unescaped to count
  for (size_t i = 0; i < p.size(); i++) {
    char c = p[i];
    Component& cur = out.back();
    // An escaped character loses any special meaning: the path a\.b stays one component with lit
    // "a.b" and pattern "a\.b". A lone backslash at the very end falls through and is taken
    // literally.
    if (c == '\\' && i + 1 < p.size()) {
      cur.lit += p[i + 1];
      cur.pattern += c;
      cur.pattern += p[i + 1];
      i++;
      continue;
    }
    if (c == '.') {
      cur.hash = escapedOnly && cur.pattern == "#";
      out.emplace_back();
      continue;
    }
    if (c == '*' || c == '?') cur.wild = true;
    cur.lit += c;
    cur.pattern += c;
  }
  Component& last = out.back();
  last.hash = last.pattern == "#";
  return out;
}

size_t skipWs(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) i++;
  return i;
}

// End of the string starting at the quote t[i] (one past the closing quote).
// Position of the first quote or backslash at or after i, or t.size().
size_t findQuoteOrEscape(std::string_view t, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), escape = _mm_set1_epi8('\\');
  // Whole blocks of 16 bytes are loaded only while they fit, so nothing past the view is read; the
  // byte loop below finishes the tail.
  while (i + 16 <= t.size()) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    unsigned m = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, escape))));
    // Each mask bit stands for one byte, lowest first, so the count of trailing zeros is the
    // offset of the first hit.
    if (m) return i + size_t(__builtin_ctz(m));
    i += 16;
  }
#endif
  for (; i < t.size(); i++)
    if (t[i] == '"' || t[i] == '\\') return i;
  return t.size();
}

// Returns npos for an unterminated string. The step of 2 may carry i past the end after a final
// backslash, which findQuoteOrEscape answers with t.size().
size_t skipString(std::string_view t, size_t i) {
  for (i++;; i += 2) {  // a backslash takes the next byte with it
    i = findQuoteOrEscape(t, i);
    if (i >= t.size()) return npos;
    if (t[i] == '"') return i + 1;
  }
}

// End of the value starting at t[i] (i at its first byte).
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return npos;
  char c = t[i];
  if (c == '"') return skipString(t, i);
  if (c == '{' || c == '[') {
    // Braces and brackets share one depth count, so their kinds are not checked against each
    // other. Strings are skipped whole, which keeps a bracket inside quotes from being counted.
    size_t depth = 0;
    for (; i < t.size(); i++) {
      char d = t[i];
      if (d == '"') {
        i = skipString(t, i);
        if (i == npos) return npos;
        // skipString returns one past the closing quote; stepping back offsets the loop's own
        // increment.
        i--;
      } else if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return npos;
  }
  // A number or keyword runs up to the next delimiter or the end of the text, whatever its bytes
  // are.
  while (i < t.size()) {
    char d = t[i];
    if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r') break;
    i++;
  }
  return i;
}

// Decoded content of the string literal raw (quotes included).
std::string unquote(std::string_view raw) {
  // Without a backslash the content is the text between the quotes, which spares a parse. A
  // literal that Parse refuses is returned the same way, escapes left as they are.
  if (raw.find('\\') == npos) return std::string(raw.substr(1, raw.size() - 2));
  auto v = Parse(raw);
  return v.ok() && v->isString() ? v->asString() : std::string(raw.substr(1, raw.size() - 2));
}

// Length of a UTF-8 sequence from its lead byte, so "?" consumes a whole character. Continuation
// and invalid bytes count as one, which keeps the matcher moving.
size_t runeLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Glob match with "*", "?" and "\" escapes; iterative backtracking.
bool globMatch(std::string_view s, std::string_view p) {
  // Just the latest star is remembered. For "abcbd" against "a*bd" the star first takes nothing,
  // "bd" fails at offset 1 and again at 2, and matches at 3.
  size_t si = 0, pi = 0, starP = npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        starP = ++pi;
        starS = si;
        continue;
      }
      if (c == '?') {
        si += runeLen(static_cast<unsigned char>(s[si]));
        pi++;
        continue;
      }
      if (c == '\\' && pi + 1 < p.size()) c = p[++pi];
      if (c == s[si]) {
        si++;
        pi++;
        continue;
      }
    }
    if (starP == npos) return false;
    pi = starP;
    si = ++starS;
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  return pi == p.size();
}

// The first byte decides, which is enough for slices that were never validated; anything
// unrecognised counts as a number.
Kind kindOf(std::string_view raw) {
  if (raw.empty()) return Kind::Null;
  switch (raw[0]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default: return Kind::Number;
  }
}

// raw points into the caller's document and must not outlive it; built owns its text. isBuilt
// tells which of the two holds the result.
struct Found {
  bool ok = false;
  std::string_view raw;  // a slice of the document
  std::string built;     // set for "#.rest" results
  bool isBuilt = false;
};

Found lookup(std::string_view t, const std::vector<Component>& comps, size_t ci, int hashDepth);

// Member of the object t[i..] matching c, as the value's slice.
bool findMember(std::string_view t, const Component& c, std::string_view* out) {
  size_t i = skipWs(t, 1);
  if (i < t.size() && t[i] == '}') return false;
  while (i < t.size()) {
    if (t[i] != '"') return false;
    size_t ke = skipString(t, i);
    if (ke == npos) return false;
    std::string_view rawKey = t.substr(i, ke - i);
    i = skipWs(t, ke);
    if (i >= t.size() || t[i] != ':') return false;
    i = skipWs(t, i + 1);
    size_t ve = skipValue(t, i);
    if (ve == npos) return false;
    // A key without escapes is compared in place; one with escapes is decoded first, so the path
    // matches the key's real characters.
    bool match;
    if (rawKey.find('\\') == npos) {
      std::string_view key = rawKey.substr(1, rawKey.size() - 2);
      match = c.wild ? globMatch(key, c.pattern) : key == c.lit;
    } else {
      std::string key = unquote(rawKey);
      match = c.wild ? globMatch(key, c.pattern) : key == c.lit;
    }
    // The first match in document order wins, for duplicate keys as well as for wildcards.
    if (match) {
      *out = t.substr(i, ve - i);
      return true;
    }
    i = skipWs(t, ve);
    if (i >= t.size() || t[i] != ',') return false;
    i = skipWs(t, i + 1);
  }
  return false;
}

// Calls f(elementSlice) for each element of the array t; false stops.
template <class F>
void forEachElement(std::string_view t, F&& f) {
  // Malformed text ends the walk quietly, keeping what was already visited: "[1,2" still yields
  // both elements.
  size_t i = skipWs(t, 1);
  if (i < t.size() && t[i] == ']') return;
  while (i < t.size()) {
    size_t ve = skipValue(t, i);
    if (ve == npos) return;
    if (!f(t.substr(i, ve - i))) return;
    i = skipWs(t, ve);
    if (i >= t.size() || t[i] != ',') return;
    i = skipWs(t, i + 1);
  }
}

// Each pass consumes one component and narrows t to the value found. A scalar with components left
// over finds nothing, and "#" on an object is looked up as an ordinary key.
Found lookup(std::string_view t, const std::vector<Component>& comps, size_t ci, int hashDepth) {
  for (; ci < comps.size(); ci++) {
    const Component& c = comps[ci];
    if (t.empty()) return {};
    if (t[0] == '{') {
      std::string_view v;
      if (!findMember(t, c, &v)) return {};
      t = v;
      continue;
    }
    if (t[0] != '[') return {};
    if (c.hash) {
      if (ci + 1 == comps.size()) {
        size_t n = 0;
        forEachElement(t, [&](std::string_view) { n++; return true; });
        Found f;
        f.ok = true;
        f.isBuilt = true;
        f.built = std::to_string(n);
        return f;
      }
      if (hashDepth >= kMaxHashNesting) return {};
      Found f;
      f.ok = true;
      f.isBuilt = true;
      f.built = "[";
      bool first = true;
      forEachElement(t, [&](std::string_view el) {
        // Elements where the rest of the path finds nothing are left out, so positions may shift:
        // "#.a" on [{"a":1},{},{"a":2}] gives [1,2].
        Found sub = lookup(el, comps, ci + 1, hashDepth + 1);
        if (sub.ok) {
          if (!first) f.built += ',';
          first = false;
          if (sub.isBuilt) {
            f.built += sub.built;
          } else {
            f.built += sub.raw;
          }
        }
        return true;
      });
      f.built += ']';
      return f;
    }
    // Array index: digits only.
    if (c.lit.empty() || c.wild) return {};
    size_t idx = 0;
    // from_chars into an unsigned type refuses a sign and reports overflow, and the pointer check
    // refuses trailing text such as "1x".
    auto r = std::from_chars(c.lit.data(), c.lit.data() + c.lit.size(), idx);
    if (r.ec != std::errc() || r.ptr != c.lit.data() + c.lit.size()) return {};
    bool got = false;
    size_t k = 0;
    forEachElement(t, [&](std::string_view el) {
      if (k++ == idx) {
        // Assigning t here is fine because forEachElement walks its own copy of the view.
        t = el;
        got = true;
        return false;
      }
      return true;
    });
    if (!got) return {};
  }
  Found f;
  f.ok = true;
  f.raw = t;
  return f;
}

}  // namespace

std::string PathResult::text() const {
  if (!exists) return "";
  switch (kind) {
    case Kind::Null: return "";
    case Kind::Bool: return raw[0] == 't' ? "true" : "false";
    case Kind::String: return unquote(raw);
    case Kind::Number: {
      // After an optional minus, digits alone mean the text is returned unchanged, so
      // 12345678901234567890 keeps digits that a double would lose.
      size_t i = !raw.empty() && raw[0] == '-' ? 1 : 0;
      bool integer = i < raw.size();
      for (; i < raw.size(); i++)
        if (raw[i] < '0' || raw[i] > '9') integer = false;
      if (integer) return raw;
      auto v = Parse(raw);
      // If parsing or formatting fails, the text is given back as it stands in the document.
      if (!v.ok() || !v->isNumber()) return raw;
      // Plain decimal at any magnitude.
      auto s = FormatNumber(v->asNumber(), FloatFormat{0, std::numeric_limits<double>::infinity()});
      return s.ok() ? *s : raw;
    }
    default: return raw;
  }
}

namespace {

Found find(std::string_view json, std::string_view path) {
  // Outer white space has to go because lookup judges a value by its first byte.
  size_t b = skipWs(json, 0);
  size_t e = json.size();
  while (e > b && (json[e - 1] == ' ' || json[e - 1] == '\t' || json[e - 1] == '\n' || json[e - 1] == '\r')) e--;
  std::string_view doc = json.substr(b, e - b);
  if (doc.empty() || path.empty()) return {};
  return lookup(doc, splitPath(path), 0, 0);
}

}  // namespace

std::optional<std::string_view> GetPathSlice(std::string_view json, std::string_view path) {
  Found f = find(json, path);
  // A "#" result has no place in the document to point to, so it is reported as absent here
  // although GetPath would return it.
  if (!f.ok || f.isBuilt) return std::nullopt;
  return f.raw;
}

PathResult GetPath(std::string_view json, std::string_view path) {
  PathResult res;
  Found f = find(json, path);
  if (!f.ok) return res;
  res.exists = true;
  res.raw = f.isBuilt ? std::move(f.built) : std::string(f.raw);
  // Built text is classified the same way: a count starts with a digit and gives Number, a
  // collected list starts with "[" and gives Array.
  res.kind = kindOf(res.raw);
  return res;
}

}  // namespace json
