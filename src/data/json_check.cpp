/*
 * Decides by recursive descent whether a text is exactly one JSON value, without building anything
 * or allocating. Document skips outer white space and calls value, which picks a routine from the
 * first character and calls itself for members and elements. All routines share one read position.
 */
#include "data/json_check.h"

namespace data {
namespace {

// Each routine starts at i_ and, on success, leaves it just past what it accepted. After a false
// the position means nothing, so callers give up at once instead of trying another rule.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  bool Document() {
    ws();
    if (!value(0)) return false;
    ws();
    // Anything left over fails: for "1 2" the position stops at 2 while the size is 3.
    return i_ == s_.size();
  }

 private:
  // Bounds the recursion, and so the stack used by deeply nested input. The outermost value has
  // depth 0; depth 512 still passes and 513 fails.
  static constexpr int kMaxDepth = 512;

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool lit(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool digits() {
    size_t st = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > st;
  }
  bool number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // A leading zero ends the integer part. In "012" the 0 is accepted and the leftover 12 makes
    // the caller fail.
    if (i_ < s_.size() && s_[i_] == '0') ++i_;
    else if (!digits()) return false;
    if (i_ < s_.size() && s_[i_] == '.') { ++i_; if (!digits()) return false; }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  bool hex4() {
    for (int k = 0; k < 4; ++k, ++i_) {
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
  }
  bool string() {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fail the
      // control character test below.
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') { ++i_; return true; }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return false;
        char e = s_[i_++];
        if (e == 'u') { if (!hex4()) return false; }
        else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return false;
        continue;
      }
      ++i_;
    }
    return false;
  }
  bool value(int depth) {
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    char c = s_[i_];
    switch (c) {
      case '{': {
        ++i_;
        ws();
        if (i_ < s_.size() && s_[i_] == '}') { ++i_; return true; }
        for (;;) {
          // After a comma the loop comes back here and demands another key, so a trailing comma as
          // in {"a":1,} is refused.
          ws();
          if (i_ >= s_.size() || s_[i_] != '"' || !string()) return false;
          ws();
          if (i_ >= s_.size() || s_[i_] != ':') return false;
          ++i_;
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (i_ < s_.size() && s_[i_] == ',') { ++i_; continue; }
          if (i_ < s_.size() && s_[i_] == '}') { ++i_; return true; }
          return false;
        }
      }
      case '[': {
        ++i_;
        ws();
        if (i_ < s_.size() && s_[i_] == ']') { ++i_; return true; }
        for (;;) {
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (i_ < s_.size() && s_[i_] == ',') { ++i_; continue; }
          if (i_ < s_.size() && s_[i_] == ']') { ++i_; return true; }
          return false;
        }
      }
      case '"': return string();
      case 't': return lit("true");
      case 'f': return lit("false");
      case 'n': return lit("null");
      // Any other character lands here, stray brackets and letters included; number() refuses it
      // for want of a digit.
      default: return number();
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool IsValidJSONValue(std::string_view s) { return Checker(s).Document(); }

}  // namespace data
