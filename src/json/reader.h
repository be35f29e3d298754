// Hand-written strict JSON reader: the reference behaviour for validity and
// the source of precise error messages (with byte offsets). The fast path in
// parse.cpp defers to it whenever the accelerated parser rejects a text.
// Cursor also serves streaming consumers that walk a document piece by
// piece (for example a framer filling columns row by row).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace json::detail {

// Parses text; with validateOnly no value is built and number ranges are
// not checked (the result is then null on success).
base::Result<Value> ReadStrict(std::string_view text, bool validateOnly);

// Length of the well-formed UTF-8 sequence at t[i] (2 to 4), or 0.
size_t utf8SeqLen(std::string_view t, size_t i);

class Cursor {
 public:
  explicit Cursor(std::string_view t, bool validateOnly = false) : t_(t), validateOnly_(validateOnly) {}

  size_t pos() const { return pos_; }
  std::string_view text() const { return t_; }
  bool atEnd() const { return pos_ >= t_.size(); }
  char peek() const { return pos_ < t_.size() ? t_[pos_] : '\0'; }
  void skipWs() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) pos_++;
  }
  bool consume(char c) {
    if (peek() != c || atEnd()) return false;
    pos_++;
    return true;
  }
  bool literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // At the opening quote; appends the decoded text to out (when given).
  base::Error readString(std::string* out);
  // Like readString, but a string without escapes is returned as a slice
  // of the text; with escapes it is decoded into scratch and *out views it.
  base::Error readStringView(std::string_view* out, std::string* scratch);
  // At a string token: when it is exactly name in quotes, steps over it.
  // name must hold no quote, backslash or control character, so that the
  // match is the whole, valid token.
  bool consumePlainString(std::string_view name) {
    size_t n = name.size();
    if (n + 2 > t_.size() - pos_ || t_[pos_] != '"' || t_[pos_ + n + 1] != '"') return false;
    const char* a = t_.data() + pos_ + 1;
    for (size_t k = 0; k < n; k++)  // keys are short: cheaper than a call
      if (a[k] != name[k]) return false;
    pos_ += n + 2;
    return true;
  }
  void seek(size_t pos) { pos_ = pos; }
  // From now on -0 (in any spelling) reads as 0, as it does once a value
  // has been written and read back.
  void dropZeroSign() { dropZeroSign_ = true; }
  // The number of arrays and objects around the position, for readers that
  // enter a document part way: nesting limits count them too.
  size_t depth() const { return depth_; }
  void setDepth(size_t depth) { depth_ = depth; }
  // At the first character of a number.
  base::Error readNumber(double* out);
  // The same, inline for the usual short forms; false on an error (whose
  // text readNumber gives).
  bool readNumberFast(double* out) { return shortNumber(out) || !readNumber(out); }
  // One value of any kind (nesting at most kMaxDepth); null out validates.
  base::Error readValue(Value* out);

  base::Error errAt(std::string_view what) const;
  base::Error unexpected(std::string_view context) const;

 private:
  base::Error readHex4(uint32_t* cp);
  // A number of at most 15 digits without exponent: read exactly (the
  // mantissa divided by an exact power of ten rounds once, correctly, as
  // the general routine does). False, with nothing read, otherwise.
  bool shortNumber(double* out) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* p = t_.data() + pos_;
    const char* const e = t_.data() + t_.size();
    const bool negative = p < e && *p == '-';
    p += negative;
    auto digit = [&] { return p < e && static_cast<unsigned char>(*p - '0') < 10; };
    if (!digit()) return false;
    uint64_t m = 0;
    size_t digits = 0, fraction = 0;
    if (*p == '0') {
      p++;
    } else {
      for (; digit() && digits <= 15; digits++) m = m * 10 + static_cast<uint64_t>(*p++ - '0');
    }
    if (p < e && *p == '.') {
      p++;
      if (!digit()) return false;
      for (; digit() && digits <= 15; fraction++, digits++) m = m * 10 + static_cast<uint64_t>(*p++ - '0');
    }
    if (digits > 15 || (p < e && (*p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9')))) return false;
    double d = static_cast<double>(m);
    if (fraction) d /= kPow10[fraction];
    // "-0" is the integer zero (as the accelerated parser reads it); a
    // fraction such as "-0.0" keeps its sign.
    *out = negative && !(m == 0 && (dropZeroSign_ || !fraction)) ? -d : d;
    pos_ = static_cast<size_t>(p - t_.data());
    return true;
  }
  std::string_view t_;
  bool validateOnly_;
  bool dropZeroSign_ = false;
  size_t depth_ = 0;
  size_t pos_ = 0;
};

}  // namespace json::detail
