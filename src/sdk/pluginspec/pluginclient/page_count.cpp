/*
 * Works out how many items a page holds, trying sources in a fixed order. pageItemCount() prefers
 * the count selector, run as JSONata through selectCount() and selectFromBody(). Without one, and
 * with no framer set, leadingPlainPath() reduces the root selector to a plain path and
 * listLength() measures the list there. When that reaches no list, the frames' row count is used.
 */
#include "sdk/pluginspec/pluginclient/page_count.h"

#include <chrono>
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "json/dotpath.h"
#include "json/document.h"
#include "json/parse.h"
#include "jsonata/compiled_cache.h"
#include "sdk/pluginspec/pluginclient/pagination.h"

namespace pluginclient {

namespace {

// A count selector runs over a body the service sent; keep a runaway
// expression from holding the query forever.
constexpr std::chrono::milliseconds kCountSelectorTimeLimit{5000};

bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// Whether text (after a leading path) starts with an index such as [0] or,
// in a dot path, .0.
bool startsWithIndex(std::string_view text) {
  // The dot form needs a digit right after the dot, so ".0" is an index and ".name" is not.
  if (text.size() > 1 && text[0] == '.' && text[1] >= '0' && text[1] <= '9') return true;
  if (text.empty() || text[0] != '[') return false;
  size_t close = text.find(']');
  if (close == std::string_view::npos) return false;
  std::string_view inside = base::TrimASCIISpace(text.substr(1, close - 1));
  // A negative index such as [-1] also picks one element. Anything else that is not all digits,
  // such as [id=1] or [], is no index.
  if (!inside.empty() && inside[0] == '-') inside.remove_prefix(1);
  if (inside.empty()) return false;
  for (char c : inside)
    if (c < '0' || c > '9') return false;
  return true;
}

// The length of the list at path in body, or nothing when path reaches no list.
std::optional<int64_t> listLength(std::string_view body, const std::string& path) {
  std::optional<std::string_view> slice;
  if (path.empty()) {
    slice = base::TrimASCIISpace(body);
  } else {
    slice = json::GetPathSlice(body, path);
  }
  // An object or a scalar at the path is no list, and the caller then falls back to the frames.
  if (!slice || slice->empty() || slice->front() != '[') return std::nullopt;
  // The path "#" asks for the number of elements in the list.
  json::PathResult n = json::GetPath(*slice, "#");
  if (!n.exists || n.kind != json::Kind::Number) return std::nullopt;
  auto count = parseOffsetCursor(n.raw);
  if (!count.ok() || *count < 0) return std::nullopt;
  return *count;
}

}  // namespace

// For "$.data.items[id=1].name" the "$." is dropped, "data" and "items" are collected, and the
// scan stops at "[", giving "data.items". The filter is no index, so the path stands; "items[0]"
// would give nothing.
std::optional<std::string> leadingPlainPath(std::string_view selector) {
  std::string_view s = base::TrimASCIISpace(selector);
  if (s.empty()) return std::string();
  if (s[0] == '$') {
    // "$" alone and "$[id=1]" read the whole document, hence the empty path, while "$[0]" picks a
    // single element and gives nothing.
    if (s.size() == 1 || s[1] == '[') return startsWithIndex(s.substr(1)) ? std::nullopt : std::optional(std::string());
    if (s[1] != '.') return std::nullopt;  // a function or a variable
    s.remove_prefix(2);
  }
  std::string path;
  size_t i = 0;
  while (i < s.size() && nameStart(s[i])) {
    size_t start = i;
    while (i < s.size() && nameChar(s[i])) ++i;
    if (!path.empty()) path += '.';
    path.append(s.substr(start, i - start));
    // A dot continues the path only when a name follows it; otherwise it is left for the index
    // check below.
    if (i + 1 < s.size() && s[i] == '.' && nameStart(s[i + 1])) {
      ++i;
      continue;
    }
    break;
  }
  if (path.empty()) return std::nullopt;
  if (startsWithIndex(s.substr(i))) return std::nullopt;
  return path;
}

base::Result<std::optional<json::Value>> selectFromBody(std::string_view body, std::string_view selector,
                                                         const base::Context* ctx) {
  auto expr = jsonata::CompileCached(selector);
  if (!expr.ok()) return expr.error();
  auto doc = json::Document::Parse(body);
  if (!doc.ok()) return doc.error();
  jsonata::Options opts;
  opts.timeLimit = kCountSelectorTimeLimit;
  opts.maxDepth = jsonata::kSelectorMaxDepth;
  // Passing the caller's context lets the evaluation be tied to the request, besides the time and
  // depth limits.
  opts.context = ctx;
  auto r = (*expr)->EvaluateDocumentValue(**doc, opts);
  if (!r.ok()) return r.error();
  return std::move(r).value();
}

base::Result<std::optional<int64_t>> selectCount(std::string_view body, std::string_view selector,
                                                 const base::Context* ctx) {
  auto r = selectFromBody(body, selector, ctx);
  if (!r.ok()) return r.error();
  if (!r->has_value()) return std::optional<int64_t>();
  const json::Value& v = **r;
  int64_t count = 0;
  if (v.isNumber()) {
    // 12.9 counts as 12, and -0.5 truncates to zero and counts as 0. The upper bound is 2^63, the
    // first double that int64_t cannot hold, and must be tested before the cast.
    double d = std::trunc(v.asNumber());
    // Beyond the integer range (or NaN) there is no meaningful count.
    if (!(d >= 0 && d < 9223372036854775808.0)) return std::optional<int64_t>();
    count = static_cast<int64_t>(d);
  } else if (v.isString()) {
    auto parsed = parseOffsetCursor(base::TrimASCIISpace(v.asString()));
    if (!parsed.ok()) return std::optional<int64_t>();
    count = *parsed;
  } else {
    return std::optional<int64_t>();
  }
  if (count < 0) return std::optional<int64_t>();
  return std::optional<int64_t>(count);
}

base::Result<int64_t> pageItemCount(const base::Context& ctx, std::string_view body,
                                    const pluginspec::Query& definition, const data::Frames& frames) {
  // The conditional yields a temporary string, which this reference keeps alive to the end of the
  // function.
  const std::string& countSelector = definition.pagination ? definition.pagination->countSelector : std::string();
  if (!countSelector.empty()) {
    auto count = selectCount(body, countSelector, &ctx);
    if (!count.ok())
      return base::Errorf("count selector %q failed: %s", countSelector, count.error().Message());
    // A configured selector that gives no count is an error, not a reason to try the next source:
    // a guessed count could end paging early.
    if (!*count) return base::Errorf("count selector %q gave no item count", countSelector);
    return **count;
  }
  // With a framer set, the root selector is not used for counting and the frames decide.
  if (definition.parsingOptions.framer.empty())
    if (auto path = leadingPlainPath(definition.parsingOptions.rootSelector))
      if (auto n = listLength(body, *path)) return *n;
  return maxRows(frames);
}

}  // namespace pluginclient
