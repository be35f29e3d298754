// Printf-style formatting with the verbs the product's message templates use:
//   %s text, %d decimal integer, %v default form, %q quoted text,
//   %w wrapped error's text (Errorf keeps the error as the cause),
//   %T a value's type name, %% a percent sign.
// Numbers print in their shortest exact decimal form, booleans as true/false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

// Names a type for %T explicitly, e.g. TypeName{"[]interface {}"}.
struct TypeName {
  std::string name;
};

class FmtArg {
 public:
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Type };

  FmtArg(const char* s) : kind_(Kind::Str), str_(s ? s : "") {}  // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::Str), str_(s) {}      // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::Str), str_(s) {}    // NOLINT
  FmtArg(bool b) : kind_(Kind::Bool), i_(b) {}                   // NOLINT
  FmtArg(double d) : kind_(Kind::Float), d_(d) {}                // NOLINT
  FmtArg(float d) : kind_(Kind::Float), d_(d) {}                 // NOLINT
  FmtArg(const Error& e) : kind_(Kind::Err), err_(e) {}          // NOLINT
  FmtArg(const TypeName& t) : kind_(Kind::Type), str_(t.name) {} // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  FmtArg(I v) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      u_ = static_cast<uint64_t>(v);
    }
  }

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error& err() const { return err_; }

 private:
  Kind kind_ = Kind::Str;
  std::string str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  Error err_;
};

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return FormatArgs(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// Formats like Sprintf; the first %w argument becomes the error's cause.
Error ErrorfArgs(std::string_view fmt, const std::vector<FmtArg>& args);
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return ErrorfArgs(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// Double-quoted text with Go-style escapes (\" \\ \n \t \r, \xNN for
// invalid bytes, \u/\U for non-printable runes).
std::string Quote(std::string_view s);

// Shortest round-trip decimal of v as %g would print it when the exponent
// form starts at 10^expThreshold (6 for %v) and below 1e-4: e.g. 1e+06, 0.5,
// 1.5e-05. NaN prints "NaN", infinities "+Inf" and "-Inf".
std::string FormatFloat(double v, int expThreshold = 6);

// The shortest decimal digits that read back as a finite double: the value
// is (negative ? -1 : 1) * 0.d1d2...dn * 10^point, so 1.5 is {"15", point 1}
// and 0.001 {"1", point -2}. Every number layout (plain, scientific, a
// language's own) starts from these digits.
struct ShortestDecimal {
  bool negative = false;
  char digits[24];
  int count = 0;  // digits used, 1 to 17
  int point = 0;  // where the decimal point goes, counted from the first digit
  std::string_view view() const { return {digits, static_cast<size_t>(count)}; }
};
ShortestDecimal ShortestDigits(double v);

// Duration in the conventional short form: 1.502ms, 2.1s, 1m3.5s, 0s.
std::string FormatDuration(int64_t nanos);

}  // namespace base
