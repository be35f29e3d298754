#include "framing/jsonframer/path_select.h"

#include "framing/jsonframer/stream_rows.h"
#include "framing/jsonframer/strict_walk.h"
#include "json/parse.h"
#include "json/reader.h"

namespace jsonframer::detail {

namespace {

using json::detail::Cursor;

// Longer paths are left to the general path (they are never seen in
// practice, and the nesting limit stays far away).
constexpr size_t kMaxSteps = 64;

bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// Words JSONata reads as operators or values rather than as names.
bool reserved(std::string_view name) {
  for (std::string_view w : {"and", "or", "in", "true", "false", "null", "function"})
    if (name == w) return true;
  return false;
}

// A member key, decoded; at the opening quote.
bool readKey(Cursor& c, std::string_view* key, std::string* scratch) {
  return c.peek() == '"' && !c.readStringView(key, scratch);
}

// Whether a member key rules the fast path out at this level: the dot-path
// rule (tried first) would look for a top-level "$" member.
bool blocked(std::string_view key, size_t level) { return level == 0 && key == "$"; }

}  // namespace

std::optional<std::vector<std::string>> PlainJsonataPath(std::string_view s) {
  if (s.empty() || s[0] != '$') return std::nullopt;
  std::vector<std::string> steps;
  size_t i = 1;
  while (i < s.size()) {
    if (s[i] != '.' || ++i >= s.size()) return std::nullopt;
    if (s[i] == '`') {
      size_t end = s.find('`', i + 1);
      if (end == std::string_view::npos || end == i + 1) return std::nullopt;
      steps.emplace_back(s.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    if (!nameStart(s[i])) return std::nullopt;
    size_t start = i;
    while (i < s.size() && nameChar(s[i])) i++;
    std::string_view name = s.substr(start, i - start);
    if (reserved(name)) return std::nullopt;
    steps.emplace_back(name);
  }
  return steps;
}

std::optional<data::FramePtr> SelectedRowsFrame(std::string_view json, const std::vector<std::string>& steps,
                                                const gframer::FrameBuildOptions& options) {
  if (steps.size() > kMaxSteps) return std::nullopt;
  Cursor c(json);
  std::string scratch;
  std::string_view key;
  // Down the path: each step is a member of an object.
  for (size_t level = 0; level < steps.size(); level++) {
    c.skipWs();
    if (!c.consume('{')) return std::nullopt;
    c.skipWs();
    if (c.peek() == '}') return std::nullopt;
    while (true) {
      c.skipWs();
      if (!readKey(c, &key, &scratch) || blocked(key, level)) return std::nullopt;
      c.skipWs();
      if (!c.consume(':')) return std::nullopt;
      if (key == steps[level]) break;
      if (!SkipValue(c, level + 1)) return std::nullopt;
      c.skipWs();
      if (!c.consume(',')) return std::nullopt;  // '}': the member is missing
    }
  }
  c.skipWs();
  if (c.peek() != '[') return std::nullopt;
  // The general path frames the selection as written and read back.
  c.dropZeroSign();
  c.setDepth(steps.size());
  auto frame = StreamRowsFrameAt(c, options);
  // A single row is framed from the list here but may be unwrapped to the
  // row itself by JSONata: the general path decides.
  if (!frame || (*frame)->Rows() < 2) return std::nullopt;
  // Back up the path: the rest of each object, with no second member of
  // the step's name (the later one would win).
  for (size_t level = steps.size(); level-- > 0;) {
    while (true) {
      c.skipWs();
      if (c.consume('}')) break;
      if (!c.consume(',')) return std::nullopt;
      c.skipWs();
      if (!readKey(c, &key, &scratch) || blocked(key, level) || key == steps[level]) return std::nullopt;
      c.skipWs();
      if (!c.consume(':') || !SkipValue(c, level + 1)) return std::nullopt;
    }
  }
  c.skipWs();
  if (!c.atEnd()) return std::nullopt;
  return frame;
}

}  // namespace jsonframer::detail

namespace jsonframer::detail {

std::optional<data::FramePtr> DotPathRowsFrame(std::string_view json, std::string_view found,
                                               const gframer::FrameBuildOptions& options) {
  if (found.empty() || found.front() != '[' || found.data() < json.data() ||
      found.data() + found.size() > json.data() + json.size()) {
    return std::nullopt;
  }
  std::optional<data::FramePtr> frame;
  WalkOptions walk;
  walk.checkRange = false;  // the document is only validated
  walk.handAt = static_cast<size_t>(found.data() - json.data());
  walk.take = [&](Cursor& c, size_t depth) {
    // Nesting counts from the whole document: stricter than reading the
    // value on its own, and what validating the document requires.
    c.setDepth(depth);
    frame = StreamRowsFrameAt(c, options);
    return frame.has_value();
  };
  Cursor c(json);
  if (!SkipValue(c, 0, walk) || !frame) return std::nullopt;
  c.skipWs();
  if (!c.atEnd()) return std::nullopt;
  return frame;
}

}  // namespace jsonframer::detail
