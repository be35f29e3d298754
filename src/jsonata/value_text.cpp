// Values as text: numbers as the reference runtime prints them, and the
// JSON text of $string.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "jsonata/evaluator.h"
#include "jsonata/value.h"

namespace jsonata {

std::string numberToString(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == 0) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci: [-]d[.ddd]e[+-]xx
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  int k = static_cast<int>(digits.size());
  int n = exp + 1;  // position of the decimal point
  std::string out;
  if (k <= n && n <= 21) {
    out = digits + std::string(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out = "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  } else {
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += "e";
    out += (n - 1 >= 0) ? "+" : "-";
    out += std::to_string(std::abs(n - 1));
  }
  return neg ? "-" + out : out;
}

static double toPrecision15(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", d);
  return std::strtod(buf, nullptr);
}

static void jsonString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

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
      out += numberToString(d == std::floor(d) ? d : toPrecision15(d));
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
        if (e.isUndefined() || e.isFunction()) {
          if (e.isFunction()) out += "\"\"";
          else out += "null";
        } else {
          stringifyInto(out, e, pretty, indent + 1);
        }
      }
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
      if (!first) nl(indent);
      out += '}';
      return;
    }
  }
}

std::string stringValue(const Value& v, bool pretty) {
  if (v.isString()) return std::string(v.str());
  if (v.isFunction()) return "";
  if (v.isNumber() && !std::isfinite(v.num())) throwError("D3001", -1, &v);
  return stringify(v, pretty);
}

std::string stringify(const Value& v, bool pretty) {
  std::string out;
  stringifyInto(out, v, pretty, 0);
  return out;
}

}  // namespace jsonata
