/*
 * Expands printf-style templates over arguments already boxed as FmtArg, and renders quoted
 * strings, floats and durations. One private loop serves both plain text and errors; they differ
 * only in whether a cause pointer is passed in to collect the %w error. Float output takes two
 * steps: the shortest digits are extracted first, then laid out in plain or exponent notation.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace base {

namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& cp) {
  // i must lie inside s. cp may be written even for a sequence that is then rejected, so callers
  // check the returned length first.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below the two-byte minimum of 0x80. Surrogates
  // and values past U+10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isPrintableRune(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

void appendValue(std::string& out, const FmtArg& a, char verb) {
  using K = FmtArg::Kind;
  switch (a.kind()) {
    case K::Str:
    case K::Type:
      out += verb == 'q' ? Quote(a.str()) : a.str();
      return;
    case K::Int:
      out += std::to_string(a.i());
      return;
    case K::Uint:
      out += std::to_string(a.u());
      return;
    case K::Float:
      out += FormatFloat(a.d());
      return;
    case K::Bool:
      out += a.i() ? "true" : "false";
      return;
    case K::Err:
      if (verb == 'q') {
        out += Quote(a.err() ? a.err().Message() : "<nil>");
      } else {
        out += a.err() ? a.err().Message() : "<nil>";
      }
      return;
  }
}

// FmtArg widens integers to 64 bits, so a plain int reports int64 here; a TypeName argument
// supplies its own text.
std::string typeNameOf(const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (a.kind()) {
    case K::Str: return "string";
    case K::Int: return "int64";
    case K::Uint: return "uint64";
    case K::Float: return "float64";
    case K::Bool: return "bool";
    case K::Err: return "*errors.errorString";
    case K::Type: return a.str();
  }
  return "";
}

std::string format(std::string_view fmt, const std::vector<FmtArg>& args, Error* cause) {
  std::string out;
  out.reserve(fmt.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    // A lone % at the end of the template has no verb and is copied as it stands.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // With a single argument, "%s %d" ends in "%!d(MISSING)"; surplus arguments are ignored.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 'T':
        out += typeNameOf(a);
        break;
      case 'w':
        // The first non-nil %w error is kept. A nil one leaves *cause nil, so a later %w can still
        // fill it.
        if (cause && a.kind() == FmtArg::Kind::Err && !*cause) *cause = a.err();
        appendValue(out, a, 'v');
        break;
      case 'd':
        if (a.kind() == FmtArg::Kind::Float) {
          out += "%!d(float64=" + FormatFloat(a.d()) + ")";
        } else {
          appendValue(out, a, 'v');
        }
        break;
      case 's':
      case 'v':
      case 'q':
        appendValue(out, a, verb);
        break;
      default:
        appendValue(out, a, 'v');
        break;
    }
  }
  return out;
}

}  // namespace

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  return format(fmt, args, nullptr);
}

Error ErrorfArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  Error cause;
  std::string text = format(fmt, args, &cause);
  // With %w the text already contains the cause's message, so WithCause takes it as it is; Wrap
  // would add that message a second time.
  return Error::WithCause(std::move(text), cause);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decodeRune(s, i, cp);
    // Advancing a single byte escapes each byte of a broken sequence: a trailing E2 82 becomes
    // \xe2\x82.
    if (n == 0) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i++;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintableRune(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else {
          char buf[16];
          if (cp <= 0xFFFF) {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", cp);
          }
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

ShortestDecimal ShortestDigits(double v) {
  // From the scientific form: [-]d[.ddd]e[+-]XX
  char buf[64];
  // Without a precision, to_chars gives the shortest text that round-trips: 0.001 becomes "1e-03",
  // so digits holds "1", exp is -3 and point is -2. v must be finite, since "inf" has no digits to
  // collect.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  ShortestDecimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') d.digits[d.count++] = *p;
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' after the 'e' is stepped over.
  if (p < res.ptr) std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
  d.point = exp + 1;
  return d;
}

std::string FormatFloat(double v, int expThreshold) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  ShortestDecimal d = ShortestDigits(v);
  std::string_view digits = d.view();
  int exp = d.point - 1;
  std::string out = d.negative ? "-" : "";
  // exp is the power of ten of the first digit. With the default threshold, 1500000 has exp 6 and
  // prints 1.5e+06, while 0.00015 has exp -4 and stays plain.
  if (exp < -4 || exp >= expThreshold) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    size_t intLen = static_cast<size_t>(exp) + 1;
    // 1200 has digits "12" and intLen 4, so two zeros are added; 123.5 has "1235" and intLen 3, so
    // the point goes after the 3.
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out += '.';
      out.append(digits, intLen);
    }
  }
  return out;
}

std::string FormatDuration(int64_t d) {
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Adding 1 before negating keeps the smallest int64 from overflowing; the 1 is given back after
  // the cast to unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;
  auto fraction = [](uint64_t v, int prec, std::string& digits) {
    // Writes v / 10^prec with trailing zeros trimmed; returns integer part.
    std::string frac;
    bool print = false;
    for (int i = 0; i < prec; i++) {
      uint64_t digit = v % 10;
      // Digits come out lowest first, so zeros are skipped until the first non-zero one: 1502000
      // with prec 6 gives ".502" and returns 1.
      print = print || digit != 0;
      if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    digits = frac.empty() ? "" : "." + frac;
    return v;
  };
  std::string frac;
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t ip = fraction(u, prec, frac);
    out = std::to_string(ip) + frac + unit;
  } else {
    uint64_t secs = fraction(u, 9, frac);
    uint64_t s = secs % 60;
    uint64_t m = (secs / 60) % 60;
    uint64_t h = secs / 3600;
    out = std::to_string(s) + frac + "s";
    // Minutes are written whenever hours are, even as zero: 3600 seconds give "1h0m0s".
    if (h > 0 || m > 0) out = std::to_string(m) + "m" + out;
    if (h > 0) out = std::to_string(h) + "h" + out;
  }
  return neg ? "-" + out : out;
}

}  // namespace base
