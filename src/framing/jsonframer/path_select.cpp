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

// A member key, decoded; at the opening quote.
bool readKey(Cursor& c, std::string_view* key, std::string* scratch) {
  return c.peek() == '"' && !c.readStringView(key, scratch);
}

// Whether a member key rules the fast path out at this level: the dot-path
// rule (tried first) would look for a top-level "$" member.
bool blocked(std::string_view key, size_t level) { return level == 0 && key == "$"; }

}  // namespace

bool WalkToList(std::string_view json, const std::vector<std::string>& steps,
                const std::function<bool(Cursor&)>& take) {
  if (steps.size() > kMaxSteps) return false;
  Cursor c(json);
  std::string scratch;
  std::string_view key;
  // Down the path: each step is a member of an object.
  for (size_t level = 0; level < steps.size(); level++) {
    c.skipWs();
    if (!c.consume('{')) return false;
    c.skipWs();
    if (c.peek() == '}') return false;
    while (true) {
      c.skipWs();
      if (!readKey(c, &key, &scratch) || blocked(key, level)) return false;
      c.skipWs();
      if (!c.consume(':')) return false;
      if (key == steps[level]) break;
      if (!SkipValue(c, level + 1)) return false;
      c.skipWs();
      if (!c.consume(',')) return false;  // '}': the member is missing
    }
  }
  c.skipWs();
  if (c.peek() != '[' || !take(c)) return false;
  // Back up the path: the rest of each object, with no second member of
  // the step's name (the later one would win).
  for (size_t level = steps.size(); level-- > 0;) {
    while (true) {
      c.skipWs();
      if (c.consume('}')) break;
      if (!c.consume(',')) return false;
      c.skipWs();
      if (!readKey(c, &key, &scratch) || blocked(key, level) || key == steps[level]) return false;
      c.skipWs();
      if (!c.consume(':') || !SkipValue(c, level + 1)) return false;
    }
  }
  c.skipWs();
  return c.atEnd();
}

std::optional<data::FramePtr> SelectedRowsFrame(std::string_view json, const std::vector<std::string>& steps,
                                                const gframer::FrameBuildOptions& options) {
  std::optional<data::FramePtr> frame;
  bool walked = WalkToList(json, steps, [&](Cursor& c) {
    // The general path frames the selection as written and read back.
    c.dropZeroSign();
    c.setDepth(steps.size());
    frame = StreamRowsFrameAt(c, options);
    // A single row is framed from the list here but may be unwrapped to
    // the row itself by JSONata: the general path decides.
    return frame && (*frame)->Rows() >= 2;
  });
  if (!walked) return std::nullopt;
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
