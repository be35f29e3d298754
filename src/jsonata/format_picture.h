// What the picture formatters (format_integer.cpp, format_number.cpp,
// format_date.cpp) share: UTF-32 texts, and the integer picture that date
// components are formatted and parsed with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jsonata/evaluator.h"

namespace jsonata {

using U32 = std::u32string;

U32 toU32(std::string_view s);
std::string toUtf8(const U32& s);
[[noreturn]] inline void fail(const char* code) { throwError(code); }
// D3130: a picture whose primary token names no numbering sequence.
[[noreturn]] void failUnknownSequence(const U32& token);

enum class Primary { Decimal, Letters, Roman, Words, Sequence };
enum class Case { Upper, Lower, Title };

struct Separator {
  int position;
  char32_t ch;
};

struct IntFormat {
  Primary primary = Primary::Decimal;
  Case tcase = Case::Lower;
  bool ordinal = false;
  char32_t zeroCode = U'0';
  int mandatoryDigits = 0;
  int optionalDigits = 0;
  bool regular = false;
  int regularPos = 0;
  char32_t regularChar = 0;
  std::vector<Separator> separators;
  U32 token;
};

IntFormat analyseInteger(const U32& picture);
std::string formatIntegerWith(double value, const IntFormat& f);
double wordsToNumber(const std::string& text);
double romanToDecimal(const std::string& s);
double lettersToDecimal(const std::string& s, char a);
std::string upper(std::string s);
int gcd(int a, int b);
// English number words: 0..19 as cardinals and as ordinals, and the tens
// from twenty to ninety followed by "Hundred".
extern const char* kFew[20];
extern const char* kOrdinals[20];
extern const char* kDecades[9];

}  // namespace jsonata
