/*
 * Walks one JSON value with an explicit stack of open brackets instead of recursion, so deep
 * nesting costs heap rather than call stack. The outer loop reads a value, the inner one closes
 * containers or steps past a comma. The cursor ends just after the value; what follows is left to
 * the caller.
 */
#include "framing/jsonframer/strict_walk.h"

#include <vector>

#include "json/parse.h"

namespace jsonframer::detail {

using json::detail::Cursor;

bool SkipValue(Cursor& c, size_t depth, const WalkOptions& o) {
  std::vector<char> open;  // '{' or '[' per nesting level
  auto key = [&] {
    c.skipWs();
    if (c.peek() != '"' || c.readString(nullptr)) return false;
    c.skipWs();
    return c.consume(':');
  };
  while (true) {
    c.skipWs();
    char ch = c.peek();
    // Compared only where a value starts, after white space. In {"rows":[1]} handAt 8 calls take
    // with depth 1, and the inner loop then continues from wherever take left c.
    if (c.pos() == o.handAt) {
      if (!o.take(c, depth + open.size())) return false;
    } else if (ch == '{' || ch == '[') {
      if (depth + open.size() + 1 > json::kMaxDepth) return false;
      c.consume(ch);
      open.push_back(ch);
      c.skipWs();
      if (c.consume(ch == '{' ? '}' : ']')) {
        open.pop_back();
      } else {
        if (ch == '{' && !key()) return false;
        continue;
      }
    } else if (ch == '"') {
      if (c.readString(nullptr)) return false;
    } else if (ch == '-' || (ch >= '0' && ch <= '9')) {
      double d;
      if (c.readNumber(o.checkRange ? &d : nullptr)) return false;
    } else if (!c.literal("true") && !c.literal("false") && !c.literal("null")) {
      return false;
    }
    // After a value: close containers, or move to the next element.
    while (true) {
      if (open.empty()) return true;
      c.skipWs();
      if (c.consume(open.back() == '{' ? '}' : ']')) {
        open.pop_back();
        continue;
      }
      if (!c.consume(',')) return false;
      if (open.back() == '{' && !key()) return false;
      break;
    }
  }
}

}  // namespace jsonframer::detail
