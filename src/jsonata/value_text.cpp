// Values as text: numbers as the reference runtime prints them, and the
// JSON text of $string.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "json/write.h"
#include "jsonata/evaluator.h"
#include "jsonata/value.h"

namespace jsonata {

namespace {

// Appends d (finite, positive) from its shortest round-trip digits: plain
// notation for decimal exponents in [-6, 20], scientific beyond.
void appendFinite(std::string& out, double d) {
  base::ShortestDecimal dec = base::ShortestDigits(d);
  const char* digits = dec.digits;
  int k = dec.count;
  int n = dec.point;  // position of the decimal point
  // A whole number of at most 21 digits: zeros fill the gap up to the point, so digits "12" with n
  // = 4 give 1200.
  if (k <= n && n <= 21) {
    out.append(digits, static_cast<size_t>(k));
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: "12345" with n = 3 gives 123.45.
    out.append(digits, static_cast<size_t>(n));
    out += '.';
    out.append(digits + n, static_cast<size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    // Here -n is the number of zeros between the point and the first digit: "12" with n = -3 gives
    // 0.00012.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out.append(digits, static_cast<size_t>(k));
  } else {
    // Scientific form puts the point after the first digit, so the exponent is n - 1: 1e21 has n =
    // 22 and ends in e+21, 1e-7 has n = -6 and ends in e-7.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, static_cast<size_t>(k - 1));
    }
    out += 'e';
    out += (n - 1 >= 0) ? '+' : '-';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, std::abs(n - 1));
    out.append(eb, er.ptr);
  }
}

void appendNumber(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else if (d == 0) {
    // The comparison also holds for -0, so negative zero prints without a sign.
    out += '0';
  } else {
    if (d < 0) out += '-';
    appendFinite(out, std::fabs(d));
  }
}

// d rounded to 15 significant digits. When the shortest digits that read
// back as d are 15 or fewer, that rounding gives those digits, so d itself.
double toPrecision15(double d) {
  if (base::ShortestDigits(d).count <= 15) return d;
  char buf[64];
  // One digit before the point and 14 after it make 15. The sum 0.1 + 0.2, which needs 17 digits,
  // reads back as 0.3.
  std::snprintf(buf, sizeof buf, "%.14e", d);
  return std::strtod(buf, nullptr);
}

}  // namespace

std::string numberToString(double d) {
  std::string out;
  appendNumber(out, d);
  return out;
}

// The string literals of $string and $json: JSON.stringify's escapes.
static void jsonString(std::string& out, std::string_view s) {
  json::AppendString(out, s, json::StringEscapes{.html = false, .shortControls = true, .checkUTF8 = false});
}

// indent is the nesting level of v itself: its children go one level deeper, and its closing
// bracket returns to indent.
static void stringifyInto(std::string& out, const Value& v, bool pretty, int indent) {
  auto nl = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.kind()) {
    case Kind::Undefined:
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.boolVal() ? "true" : "false"; return;
    case Kind::Number: {
      if (!std::isfinite(v.num())) isNumeric(v);  // D1001
      double d = v.num();
      // Whole numbers skip the rounding, which would alter those with more than 15 digits:
      // 1234567890123456 would become 1234567890123460.
      appendNumber(out, d == std::floor(d) ? d : toPrecision15(d));
      return;
    }
    case Kind::String: jsonString(out, v.str()); return;
    case Kind::Function: out += "\"\""; return;
    case Kind::Array: {
      size_t n = v.size();
      out += '[';
      bool first = true;
      for (size_t i = 0; i < n; ++i) {
        Value e = v.at(i);
        if (!first) out += ',';
        first = false;
        nl(indent + 1);
        // An undefined element still fills its slot, as null, so later elements keep their
        // positions; an undefined object member is dropped instead.
        if (e.isUndefined() || e.isFunction()) {
          if (e.isFunction()) out += "\"\"";
          else out += "null";
        } else {
          stringifyInto(out, e, pretty, indent + 1);
        }
      }
      // If nothing was written, the brackets stay together, so an empty array is [] even in pretty
      // mode.
      if (!first) nl(indent);
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      v.forEachMember([&](std::string_view k, const Value& m) {
        if (m.isUndefined()) return;
        if (!first) out += ',';
        first = false;
        nl(indent + 1);
        jsonString(out, k);
        out += pretty ? ": " : ":";
        stringifyInto(out, m, pretty, indent + 1);
      });
      // first is also still true when every member was undefined, which gives {}.
      if (!first) nl(indent);
      out += '}';
      return;
    }
  }
}

std::string stringValue(const Value& v, bool pretty) {
  // A string at the top level is returned raw; only strings nested in arrays or objects get quotes
  // and escapes.
  if (v.isString()) return std::string(v.str());
  if (v.isFunction()) return "";
  // This covers only a number passed in directly; a non-finite number inside a container meets the
  // check in stringifyInto.
  if (v.isNumber() && !std::isfinite(v.num())) throwError("D3001", -1, &v);
  return stringify(v, pretty);
}

std::string stringify(const Value& v, bool pretty) {
  std::string out;
  stringifyInto(out, v, pretty, 0);
  return out;
}

}  // namespace jsonata
