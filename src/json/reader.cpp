/*
 * Cursor walks the text with one offset, pos_, and each reader starts at the first character of
 * its token and leaves pos_ just after it on success. ReadStrict is the entry for a whole text: it
 * lets readValue take one value, then insists that only white space follows. readValue keeps its
 * open arrays and objects on a heap stack instead of recursing, and calls readString and
 * readNumber for the leaves. Failures come back as base::Error, with messages built mostly from
 * the current pos_, so the order of moving pos_ and reporting matters.
 */
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/answer_budget.h"
#include "base/format.h"
#include "base/strings.h"
#include "json/escape_scan.h"
#include "json/parse.h"

namespace json::detail {

namespace {

// Printable ASCII is shown in quotes; other bytes are shown as two hex digits, so a line feed
// gives "byte 0x0a".
std::string describe(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  return base::Sprintf("byte 0x%s", std::string{"0123456789abcdef"[u >> 4], "0123456789abcdef"[u & 15]});
}

}  // namespace

// Needs i inside t. An ASCII byte also gives 0, so callers must deal with bytes below 0x80 before
// asking.
size_t utf8SeqLen(std::string_view t, size_t i) {
  unsigned char c = static_cast<unsigned char>(t[i]);
  auto b = [&](size_t k) { return static_cast<unsigned char>(t[i + k]); };
  size_t left = t.size() - i, n = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII, and 80 to BF are
  // continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  bool ok = n > 0 && left >= n;
  for (size_t k = 1; ok && k < n; k++) ok = (b(k) & 0xC0) == 0x80;
  // The second byte carries the remaining limits: after E0 or F0 a low one would be an overlong
  // form, after ED a high one would encode a surrogate, and after F4 a high one would pass
  // U+10FFFF.
  if (ok && c == 0xE0) ok = b(1) >= 0xA0;
  if (ok && c == 0xED) ok = b(1) < 0xA0;
  if (ok && c == 0xF0) ok = b(1) >= 0x90;
  if (ok && c == 0xF4) ok = b(1) < 0x90;
  return ok ? n : 0;
}

base::Error Cursor::errAt(std::string_view what) const {
  return base::Errorf("%s at offset %d", what, pos_);
}

// Handles the end of the text itself, so callers may use it after a failed test without first
// checking that a character is left.
base::Error Cursor::unexpected(std::string_view context) const {
  if (pos_ >= t_.size()) return base::Error::New("unexpected end of JSON input");
  return base::Errorf("invalid character %s %s at offset %d", describe(t_[pos_]), context, pos_);
}

base::Error Cursor::readHex4(uint32_t* cp) {
  if (pos_ + 4 > t_.size()) {
    pos_ = t_.size();
    return base::Error::New("unexpected end of JSON input");
  }
  uint32_t v = 0;
  for (int k = 0; k < 4; k++) {
    char c = t_[pos_];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return unexpected("in \\u hexadecimal character escape");
    pos_++;
  }
  *cp = v;
  return {};
}

// At the opening quote. Lone surrogate escapes decode as U+FFFD.
base::Error Cursor::readString(std::string* out) {
  // With a null out the string is checked in the same way but nothing is stored.
  pos_++;
  while (true) {
    if (pos_ >= t_.size()) return base::Error::New("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(t_[pos_]);
    if (c == '"') {
      pos_++;
      return {};
    }
    if (c < 0x20) return unexpected("in string literal");
    if (c == '\\') {
      pos_++;
      if (pos_ >= t_.size()) return base::Error::New("unexpected end of JSON input");
      char e = t_[pos_];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return unexpected("in string escape code");
      }
      pos_++;
      if (plain) {
        if (out) *out += plain;
        continue;
      }
      uint32_t cp;
      if (auto err = readHex4(&cp)) return err;
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A high surrogate pairs with a following \uDC00-\uDFFF escape.
        if (t_.substr(pos_, 2) == "\\u") {
          size_t save = pos_;
          pos_ += 2;
          uint32_t lo;
          if (auto err = readHex4(&lo)) return err;
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            pos_ = save;
            cp = 0xFFFD;
          }
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = 0xFFFD;
      }
      if (out) base::AppendUTF8(*out, cp);
      continue;
    }
    if (c < 0x80) {
      // The byte at pos_ has already passed these tests, so the run holds at least one byte and
      // the outer loop advances.
      size_t start = pos_;
      while (pos_ < t_.size()) {
        unsigned char d = static_cast<unsigned char>(t_[pos_]);
        if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
        pos_++;
      }
      if (out) out->append(t_.data() + start, pos_ - start);
      continue;
    }
    // Multi-byte UTF-8 sequence: must be well formed.
    size_t n = utf8SeqLen(t_, pos_);
    if (!n) return errAt("invalid UTF-8 in string");
    if (out) out->append(t_.data() + pos_, n);
    pos_ += n;
  }
}

// The scan moves only i; pos_ stays on the opening quote until the outcome is known. The result
// views either the text or scratch, so in the second case it lasts only until scratch is changed.
base::Error Cursor::readStringView(std::string_view* out, std::string* scratch) {
  size_t i = pos_ + 1;
  const size_t n = t_.size();
  const char* p = t_.data();
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  while (true) {
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first quote, backslash, control or
    // non-ASCII byte: most strings end within the first block.
    while (i + 16 <= n) {
      unsigned special = EscapeMask16<false>(p + i);
      if (special) {
        // Skips the clean bytes in front of the first marked one; the single-byte code below then
        // decides what that byte means.
        i += static_cast<size_t>(__builtin_ctz(special));
        break;
      }
      i += 16;
    }
#endif
    // Eight plain ASCII bytes at a time: no quote, backslash, control or
    // non-ASCII byte among them.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
      // XOR turns a matching byte into zero, and (x - 1) & ~x sets the top bit of a zero byte.
      // Subtracting 0x20 does the same for control bytes (0x0A becomes 0xEA), and w itself marks
      // non-ASCII. A borrow may also mark a neighbour of a real match, which is harmless: a mark
      // only ends the block loop.
      uint64_t special = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w) | w;
      if (special & kHigh) break;
      i += 8;
    }
    if (i >= n) {
      pos_ = n;
      return base::Error::New("unexpected end of JSON input");
    }
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      *out = t_.substr(pos_ + 1, i - pos_ - 1);
      pos_ = i + 1;
      return {};
    }
    if (c == '\\') {  // escapes: decode into scratch
      scratch->clear();
      // Decoding restarts at the opening quote, where pos_ still is, so the plain part already
      // scanned is included. readString appends, hence the clear before it.
      if (auto e = readString(scratch)) return e;
      *out = *scratch;
      return {};
    }
    if (c < 0x20) {
      pos_ = i;
      return unexpected("in string literal");
    }
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len = utf8SeqLen(t_, i);
    if (!len) {
      pos_ = i;
      return errAt("invalid UTF-8 in string");
    }
    i += len;
  }
}

// Checks the syntax first and converts afterwards. pos_ must be on the minus sign or first digit.
// With a null out only the syntax counts, so 1e400 passes.
base::Error Cursor::readNumber(double* out) {
  size_t start = pos_;
  const size_t n = t_.size();
  auto digit = [&] { return pos_ < n && t_[pos_] >= '0' && t_[pos_] <= '9'; };
  // The digits are gathered into an integer mantissa while checking the
  // syntax (it wraps for long numbers, which then take the general route).
  uint64_t m = 0;
  size_t digits = 0, fraction = 0;
  auto gather = [&] {
    m = m * 10 + static_cast<uint64_t>(t_[pos_] - '0');
    digits++;
    pos_++;
  };
  bool negative = t_[pos_] == '-';
  if (negative) pos_++;
  if (!digit()) return unexpected("in numeric literal");
  // A leading zero ends the integer part: 012 reads as 0, and the caller then rejects the 1 as an
  // unexpected character.
  if (t_[pos_] == '0') {
    pos_++;
  } else {
    while (digit()) gather();
  }
  if (pos_ < n && t_[pos_] == '.') {
    pos_++;
    if (!digit()) return unexpected("after decimal point in numeric literal");
    while (digit()) {
      gather();
      fraction++;
    }
  }
  bool exponent = false;
  if (pos_ < n && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
    exponent = true;
    pos_++;
    if (pos_ < n && (t_[pos_] == '+' || t_[pos_] == '-')) pos_++;
    if (!digit()) return unexpected("in exponent of numeric literal");
    while (digit()) pos_++;
  }
  if (!out) return {};
  // shortNumber reads from pos_, so pos_ goes back to the start. Its result is kept only if it
  // stops exactly where the syntax check did; otherwise pos_ is put back and the general
  // conversion runs.
  if (!exponent && digits <= 15) {
    const size_t end = pos_;
    pos_ = start;
    if (shortNumber(out) && pos_ == end) return {};  // the usual reading, in one place
    pos_ = end;
  }
  std::string_view num = t_.substr(start, pos_ - start);
  double d = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as out of range too; tiny values are 0.
    std::string copy(num);
    // strtod needs a terminated string, which a slice of the text is not. It tells the two range
    // errors apart: 1e400 becomes infinity and is refused, 1e-400 is not.
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) {
      return base::Errorf("number %s at offset %d is out of the range of a 64-bit float", num, start);
    }
  }
  *out = dropZeroSign_ && d == 0 ? 0.0 : d;
  return {};
}

// Each outer pass reads one value or opening bracket; the inner loop then closes finished
// containers and moves to where the next value must start. In {"a":[1]} the brace opens a level,
// the inner loop takes the key and colon, the next pass opens the array, 1 is placed in it, and
// the two closing brackets move the array under "a" and the object into done.
base::Error Cursor::readValue(Value* out) {
  struct Level {
    bool isObject;
    Array arr;
    Object obj;
    std::string key;
  };
  // ReadStrict passes a target even when it only validates, so the flag counts as well as a null
  // out.
  const bool vo_ = out == nullptr || validateOnly_;
  std::vector<Level> stack;
  Value done;  // the completed value
  skipWs();
  if (pos_ >= t_.size()) return base::Error::New("unexpected end of JSON input");
  // Places a completed value into its parent (or as the result).
  auto place = [&](Value v) {
    if (stack.empty()) {
      done = std::move(v);
      return;
    }
    Level& l = stack.back();
    if (vo_) return;
    if (l.isObject) {
      l.obj.set(std::move(l.key), std::move(v));
      // A moved-from string has unspecified content and readString appends, so the next key needs
      // it emptied.
      l.key.clear();
    } else {
      l.arr.push_back(std::move(v));
    }
  };
  bool finished = false;
  while (!finished) {
    base::CheckAnswer();
    // Expect a value.
    skipWs();
    if (pos_ >= t_.size()) return base::Error::New("unexpected end of JSON input");
    char c = t_[pos_];
    bool opened = false;
    if (c == '{' || c == '[') {
      // depth_ adds the containers around a cursor that entered part way. Starting from 0, 10000
      // nested levels open and the next one is refused.
      if (depth_ + stack.size() >= kMaxDepth) {
        return base::Errorf("exceeded max depth of %d nested arrays and objects at offset %d", kMaxDepth, pos_);
      }
      pos_++;
      stack.push_back(Level{c == '{', {}, {}, {}});
      opened = true;
    } else if (c == '"') {
      std::string s;
      if (auto e = readString(vo_ ? nullptr : &s)) return e;
      place(Value(std::move(s)));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      double d = 0;
      if (auto e = readNumber(vo_ ? nullptr : &d)) return e;
      place(Value(d));
    } else if (literal("true")) {
      place(Value(true));
    } else if (literal("false")) {
      place(Value(false));
    } else if (literal("null")) {
      place(Value());
    } else {
      return unexpected("looking for beginning of value");
    }
    // After a value, or just after an opening bracket.
    bool first = opened;
    while (true) {
      if (stack.empty()) {
        finished = true;
        break;
      }
      skipWs();
      if (pos_ >= t_.size()) return base::Error::New("unexpected end of JSON input");
      Level& l = stack.back();
      char d = t_[pos_];
      char close = l.isObject ? '}' : ']';
      // The closing bracket is accepted only before a comma is taken, so [] and {} pass while [1,]
      // fails on the bracket as the start of a value.
      if (d == close) {
        pos_++;
        // l refers into the stack, so its content must be moved out before the pop; place then
        // sees the parent on top.
        Value v = l.isObject ? Value(std::move(l.obj)) : Value(std::move(l.arr));
        stack.pop_back();
        place(std::move(v));
        // The closed container was itself an element of its parent, so a comma or the parent's
        // closing bracket must come next.
        first = false;
        continue;
      }
      if (!first) {
        if (d != ',') {
          return unexpected(l.isObject ? "after object key:value pair" : "after array element");
        }
        pos_++;
        skipWs();
      }
      if (l.isObject) {
        if (pos_ >= t_.size()) return base::Error::New("unexpected end of JSON input");
        if (t_[pos_] != '"') return unexpected("looking for beginning of object key string");
        // The key waits in its level while the value is read, however deep that is, until place
        // uses it.
        if (auto e = readString(vo_ ? nullptr : &l.key)) return e;
        skipWs();
        if (pos_ >= t_.size()) return base::Error::New("unexpected end of JSON input");
        if (t_[pos_] != ':') return unexpected("after object key");
        pos_++;
      }
      break;  // read the next value
    }
  }
  // Reached only on success: after an error the caller's value is untouched.
  if (out) *out = std::move(done);
  return {};
}

// For "1 2" the value 1 is read, then the 2 at offset 2 is reported as following the top-level
// value.
base::Result<Value> ReadStrict(std::string_view text, bool validateOnly) {
  Cursor c(text, validateOnly);
  Value v;
  if (auto e = c.readValue(&v)) return e;
  c.skipWs();
  if (!c.atEnd()) return c.unexpected("after top-level value");
  return v;
}

}  // namespace json::detail
