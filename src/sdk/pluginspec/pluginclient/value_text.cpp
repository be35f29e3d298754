#include "sdk/pluginspec/pluginclient/value_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace pluginclient {

namespace {

// Lists and objects are walked with a stack of their own rather than by
// recursion: a value may be nested as deep as the JSON reader allows, and
// the call's thread has far less stack than that would take.
void appendValue(std::string& out, const json::Value& root) {
  struct Open {
    const json::Value* value;
    std::vector<const json::Object::Member*> members;  // objects: sorted by key
    size_t next = 0;
  };
  std::vector<Open> stack;
  // Writes a scalar whole, or the start of a list or object and opens it.
  auto begin = [&](const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::Null: out += "<nil>"; return;
      case json::Kind::Bool: out += v.asBool() ? "true" : "false"; return;
      case json::Kind::Number: out += base::FormatFloat(v.asNumber(), 21); return;
      case json::Kind::String: out += v.asString(); return;
      case json::Kind::Array:
        out += '[';
        stack.push_back({&v, {}, 0});
        return;
      case json::Kind::Object: {
        std::vector<const json::Object::Member*> members;
        for (const auto& m : v.asObject()) members.push_back(&m);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        out += "map[";
        stack.push_back({&v, std::move(members), 0});
        return;
      }
    }
  };
  begin(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    const bool isArray = top.value->isArray();
    size_t count = isArray ? top.value->asArray().size() : top.members.size();
    if (top.next == count) {
      out += ']';
      stack.pop_back();
      continue;
    }
    size_t i = top.next++;
    if (i > 0) out += ' ';
    if (isArray) {
      begin(top.value->asArray()[i]);  // may grow the stack: top is not used after
    } else {
      const json::Object::Member* m = top.members[i];
      out += m->first;
      out += ':';
      begin(m->second);
    }
  }
}

base::Error syntaxError(std::string_view text) {
  return base::Errorf("parsing %q: invalid syntax", text);
}

}  // namespace

std::string FormatValue(const json::Value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

base::Result<double> ParseNumberText(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (base::EqualFoldASCII(body, "inf") || base::EqualFoldASCII(body, "infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (base::EqualFoldASCII(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only digits, '.', and an exponent: from_chars would also take "inf" and
  // hex digits in other spellings, which are not number texts here.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.'))
    return syntaxError(text);
  double d = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d,
                                   std::chars_format::general);
  if (ptr != body.data() + body.size() || ec == std::errc::invalid_argument)
    return syntaxError(text);
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds towards zero without error; overflow is an error.
    std::string copy(body);
    errno = 0;
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return base::Errorf("parsing %q: value out of range", text);
  }
  return negative ? -d : d;
}

base::Result<bool> ParseBoolText(std::string_view text) {
  if (auto b = base::ParseBoolText(text)) return *b;
  return syntaxError(text);
}

}  // namespace pluginclient
