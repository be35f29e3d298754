#include "sdk/pluginspec/pluginclient/link_header.h"

#include "base/strings.h"

namespace pluginclient {

namespace {

// Calls fn for each part of s separated by `sep` outside double-quoted
// strings (a backslash escapes the next character inside quotes) and, when
// brackets is set, outside angle brackets.
template <class Fn>
void splitOutside(std::string_view s, char sep, bool brackets, Fn&& fn) {
  size_t depth = 0, start = 0;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (brackets && c == '<') {
      ++depth;
    } else if (brackets && c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0 && c == '"') {
      quoted = true;
    } else if (depth == 0 && c == sep) {
      fn(s.substr(start, i - start));
      start = i + 1;
    }
  }
  fn(s.substr(start));
}

// The value of a parameter: a quoted string without its quotes and
// escapes, or the bare token.
std::string paramValue(std::string_view v) {
  v = base::TrimASCIISpace(v);
  if (v.empty() || v[0] != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '"') break;
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// One "<url>; param; param=value" entry; anything else is skipped.
void parseEntry(std::string_view raw, std::vector<linkRef>& out) {
  std::string_view entry = base::TrimASCIISpace(raw);
  if (entry.size() < 2 || entry[0] != '<') return;
  size_t close = entry.find('>');
  if (close == std::string_view::npos) return;
  std::string_view rest = base::TrimASCIISpace(entry.substr(close + 1));
  if (rest.empty() || rest[0] != ';') return;
  linkRef ref;
  ref.url = std::string(base::TrimASCIISpace(entry.substr(1, close - 1)));
  bool relFound = false;
  splitOutside(rest.substr(1), ';', false, [&](std::string_view param) {
    if (relFound) return;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || !base::EqualFoldASCII(base::TrimASCIISpace(param.substr(0, eq)), "rel")) return;
    relFound = true;
    ref.rel = std::string(base::TrimASCIISpace(paramValue(param.substr(eq + 1))));
  });
  out.push_back(std::move(ref));
}

}  // namespace

std::vector<linkRef> parseLinkHeader(std::string_view value) {
  std::vector<linkRef> out;
  splitOutside(value, ',', true, [&](std::string_view entry) { parseEntry(entry, out); });
  return out;
}

}  // namespace pluginclient
