/*
 * Turns numbers, strings and whole value trees into compact JSON text, appended to a caller's
 * string. AppendString and AppendNumber produce the scalar text for both the tree walk in
 * appendIter and the streaming Writer. The walk keeps its own stack of open containers, while
 * Writer tracks separators with two flags and trusts its caller to nest calls properly. A number
 * that is not finite is reported as an error; the tree walk stops there, whereas Writer remembers
 * the first error and goes on.
 */
#include "json/write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/answer_budget.h"
#include "base/format.h"
#include "json/escape_scan.h"

namespace json {

namespace {

// Takes an unsigned char because a signed one would turn bytes from 0x80 up negative and make them
// pass as control bytes. Must flag the same bytes as EscapeMask16, or the prefix length would
// depend on which of the two loops met the byte.
bool needsEscape(unsigned char c, bool html) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (html && (c == '<' || c == '>' || c == '&'));
}

}  // namespace

size_t PlainPrefix(std::string_view s, bool escapeHtml) {
  size_t i = 0;
#if defined(__SSE2__)
  // Handles full 16-byte blocks only, so it never reads past the end; the loop below takes the
  // remaining 0 to 15 bytes.
  for (; i + 16 <= s.size(); i += 16) {
    unsigned m = escapeHtml ? EscapeMask16<true>(s.data() + i) : EscapeMask16<false>(s.data() + i);
    // The lowest set bit marks the first flagged byte: with i = 16 and m = 0b1000 the prefix is 19
    // bytes long.
    if (m) return i + size_t(__builtin_ctz(m));
  }
#endif
  while (i < s.size() && !needsEscape(static_cast<unsigned char>(s[i]), escapeHtml)) i++;
  return i;
}

void AppendString(std::string& out, std::string_view s, bool escapeHtml) {
  AppendString(out, s, StringEscapes{.html = escapeHtml});
}

namespace {

struct stringSink {
  std::string& out;
  void copy(const char* p, size_t n) { out.append(p, n); }
};

// The options are template parameters, so they are settled at compile time; AppendString picks one
// of the eight combinations at run time.
template <bool Html, bool ShortControls, bool CheckUTF8>
void appendEscaped(std::string& out, std::string_view s) {
  stringSink sink{out};
  // The plain prefix (often all of it) is copied in one go.
  size_t plain = PlainPrefix(s, Html);
  out.append(s.data(), plain);
  // The rest is empty or starts at the byte that stopped the scan, so no plain byte is copied
  // twice.
  EscapeString<Html, ShortControls, CheckUTF8>(s.substr(plain), sink);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, const StringEscapes& e) {
  out += '"';
  if (e.checkUTF8) {
    if (e.html) {
      e.shortControls ? appendEscaped<true, true, true>(out, s) : appendEscaped<true, false, true>(out, s);
    } else {
      e.shortControls ? appendEscaped<false, true, true>(out, s) : appendEscaped<false, false, true>(out, s);
    }
  } else {
    if (e.html) {
      e.shortControls ? appendEscaped<true, true, false>(out, s) : appendEscaped<true, false, false>(out, s);
    } else {
      e.shortControls ? appendEscaped<false, true, false>(out, s) : appendEscaped<false, false, false>(out, s);
    }
  }
  out += '"';
}

namespace {

// Shortest round-trip digits of d in plain decimal: 1.8446744073709552e19
// prints as 18446744073709552000, 1e-6 as 0.000001.
void appendPlain(std::string& out, double d) {
  base::ShortestDecimal dec = base::ShortestDigits(d);
  if (dec.negative) out += '-';
  std::string_view digits = dec.view();
  int point = dec.point;  // digits before the decimal point
  int nd = dec.count;
  // Three layouts by where the point falls: 1e-6 has digits "1" and point -5, giving "0." plus
  // five zeros plus "1"; 1.8446744073709552e19 has 17 digits and point 20, so three zeros follow;
  // 12.5 has "125" and point 2, so the digits are split.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

}  // namespace

base::Error AppendNumber(std::string& out, double d, const FloatFormat& f) {
  if (!std::isfinite(d)) {
    return base::Errorf("json: unsupported value: %s", base::FormatFloat(d));
  }
  double a = std::fabs(d);
  // Zero is tested first because it lies below smallAbs and would otherwise get an exponent. The
  // range includes smallAbs and excludes largeAbs.
  if (a == 0 || (a >= f.smallAbs && a < f.largeAbs)) {
    if (a == 0) {
      // Negative zero keeps its sign here; the integer cast below would lose it.
      out += std::signbit(d) ? "-0" : "0";
    } else if (a < 1e15 && d == static_cast<double>(static_cast<int64_t>(d))) {
      // Whole numbers below 2^53 are their own shortest form.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
      out.append(buf, static_cast<size_t>(r.ptr - buf));
    } else {
      appendPlain(out, d);
    }
    return {};
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as d, with at least two
  // exponent digits, hence the trimming of e-07 below.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];  // e-07 -> e-7
    n--;
  }
  out.append(buf, n);
  return {};
}

base::Result<std::string> FormatNumber(double d, const FloatFormat& f) {
  std::string s;
  if (auto e = AppendNumber(s, d, f)) return e;
  return s;
}

namespace {

// Iterative so that deeply nested values cannot exhaust the stack.
base::Error appendIter(std::string& out, const Value& root, const WriteOptions& o) {
  // One open container: i is the next child to write, so a parent resumes where it left off once
  // its nested child is closed.
  struct Level {
    const Value* v;
    size_t i = 0;
    std::vector<size_t> order;  // sorted member order when sorting keys
  };
  std::vector<Level> stack;
  auto scalar = [&](const Value& v) -> base::Error {
    switch (v.kind()) {
      case Kind::Null: out += "null"; return {};
      case Kind::Bool: out += v.asBool() ? "true" : "false"; return {};
      case Kind::Number: return AppendNumber(out, v.asNumber(), o.floats);
      case Kind::String: AppendString(out, v.asString(), o.escapeHtml); return {};
      default: return {};
    }
  };
  auto open = [&](const Value& v) {
    Level l{&v, 0, {}};
    if (v.isArray()) {
      out += '[';
    } else {
      out += '{';
      if (o.sortKeys) {
        const Object& obj = v.asObject();
        l.order.resize(obj.size());
        // Sorts positions rather than members, since the value is const and may be shared.
        for (size_t k = 0; k < obj.size(); k++) l.order[k] = k;
        std::sort(l.order.begin(), l.order.end(),
                  [&](size_t a, size_t b) { return obj[a].first < obj[b].first; });
      }
    }
    stack.push_back(std::move(l));
  };
  if (!root.isArray() && !root.isObject()) return scalar(root);
  open(root);
  while (!stack.empty()) {
    base::CheckAnswer();
    Level& l = stack.back();
    const Value* child = nullptr;
    if (l.v->isArray()) {
      const Array& a = l.v->asArray();
      if (l.i == a.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (l.i) out += ',';
      // i advances before the child is opened, because open() may reallocate the stack and leave l
      // dangling. child points into the value tree, so it stays valid.
      child = &a[l.i++];
    } else {
      const Object& obj = l.v->asObject();
      if (l.i == obj.size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (l.i) out += ',';
      const auto& m = obj[o.sortKeys ? l.order[l.i] : l.i];
      l.i++;
      AppendString(out, m.first, o.escapeHtml);
      out += ':';
      child = &m.second;
    }
    if (child->isArray() || child->isObject()) {
      open(*child);  // may invalidate l
    } else if (auto e = scalar(*child)) {
      return e;
    }
  }
  return {};
}

}  // namespace

base::Error AppendValue(std::string& out, const Value& v, const WriteOptions& opts) {
  return appendIter(out, v, opts);
}

base::Result<std::string> Write(const Value& v, const WriteOptions& opts) {
  std::string out;
  if (auto e = appendIter(out, v, opts)) return e;
  return out;
}

base::Result<std::string> WriteSorted(const Value& v) {
  WriteOptions o;
  o.sortKeys = true;
  return Write(v, o);
}

// A value right after a key takes no comma, and using up afterKey_ here restores normal separation
// for the next member. For {"a":1,"b":2}, the comma comes from Key("b"), as Int(1) set needComma_.
void Writer::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (needComma_) out_ += ',';
}

Writer& Writer::BeginObject() {
  sep();
  out_ += '{';
  needComma_ = false;
  return *this;
}
Writer& Writer::EndObject() {
  out_ += '}';
  // The closed container is itself an element of its parent, so one flag is enough at any depth.
  needComma_ = true;
  return *this;
}
Writer& Writer::BeginArray() {
  sep();
  out_ += '[';
  needComma_ = false;
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  sep();
  AppendString(out_, k, opts_.escapeHtml);
  out_ += ':';
  afterKey_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  sep();
  AppendString(out_, s, opts_.escapeHtml);
  needComma_ = true;
  return *this;
}
Writer& Writer::Number(double d) {
  sep();
  // AppendNumber adds nothing on failure, so "null" fills the place and the text stays well
  // formed.
  if (auto e = AppendNumber(out_, d, opts_.floats)) {
    if (!err_) err_ = e;
    out_ += "null";
  }
  needComma_ = true;
  return *this;
}
Writer& Writer::Int(int64_t i) {
  sep();
  // Prints the integer directly, so values beyond 2^53 keep digits that a double would round.
  out_ += std::to_string(i);
  needComma_ = true;
  return *this;
}
Writer& Writer::Uint(uint64_t u) {
  sep();
  out_ += std::to_string(u);
  needComma_ = true;
  return *this;
}
Writer& Writer::Bool(bool b) {
  sep();
  out_ += b ? "true" : "false";
  needComma_ = true;
  return *this;
}
Writer& Writer::Null() {
  sep();
  out_ += "null";
  needComma_ = true;
  return *this;
}
Writer& Writer::Raw(std::string_view json) {
  sep();
  // Copied unchecked: the caller must pass exactly one complete JSON value.
  out_ += json;
  needComma_ = true;
  return *this;
}
Writer& Writer::Val(const Value& v) {
  sep();
  // A failure leaves the value's partial text in out_, so check error() before using the result.
  if (auto e = AppendValue(out_, v, opts_)) {
    if (!err_) err_ = e;
  }
  needComma_ = true;
  return *this;
}

}  // namespace json
