// Integer pictures: $formatInteger and $parseInteger (decimal digits in
// any Unicode digit family, letters, Roman numerals, words, ordinals).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>

#include "base/strings.h"
#include "jsonata/evaluator.h"
#include "jsonata/format.h"
#include "jsonata/format_picture.h"

namespace jsonata {

// English number words (words pictures of integers and dates).
const char* kFew[] = {"Zero", "One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine", "Ten",
                      "Eleven", "Twelve", "Thirteen", "Fourteen", "Fifteen", "Sixteen", "Seventeen", "Eighteen",
                      "Nineteen"};
// Indexed by value like kFew, so the two tables must stay in step: words() picks one or the other
// with the same index.
const char* kOrdinals[] = {"Zeroth", "First", "Second", "Third", "Fourth", "Fifth", "Sixth", "Seventh",
                           "Eighth", "Ninth", "Tenth", "Eleventh", "Twelfth", "Thirteenth", "Fourteenth",
                           "Fifteenth", "Sixteenth", "Seventeenth", "Eighteenth", "Nineteenth"};
// Index is the tens digit minus 2, so 70 is at 5. words() reads this with 20 to 99 and
// wordsToNumber with the first eight entries.
const char* kDecades[] = {"Twenty", "Thirty", "Forty", "Fifty", "Sixty", "Seventy", "Eighty", "Ninety", "Hundred"};

// Euclid's algorithm; gcd(0, x) gives x, and 0 comes back when both are 0.
int gcd(int a, int b) { return b == 0 ? a : gcd(b, a % b); }

namespace {

// Code point of the zero of each digit family. The other nine digits follow it directly, which
// lets a range test find the family and plain addition shift a digit into it.
const char32_t kDecimalGroups[] = {0x30, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6,
                                   0x0C66, 0x0CE6, 0x0D66, 0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0,
                                   0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620,
                                   0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10};

// Returns the group size when the separators repeat evenly, else 0. They must share one character
// and sit at every multiple of their common divisor. Positions 3 and 6 give 3; positions 3 and 9
// also have divisor 3, but 6 is absent, so the result is 0.
int regularRepeat(const std::vector<Separator>& seps) {
  if (seps.empty()) return 0;
  for (const auto& s : seps)
    if (s.ch != seps[0].ch) return 0;
  int factor = seps[0].position;
  for (const auto& s : seps) factor = gcd(factor, s.position);
  // Looks for factor times 1, 2 and so on up to the number of separators, so a gap anywhere makes
  // the grouping irregular.
  for (size_t i = 1; i <= seps.size(); ++i) {
    bool found = false;
    for (const auto& s : seps)
      if (s.position == static_cast<int>(i) * factor) found = true;
    if (!found) return 0;
  }
  return factor;
}

}  // namespace

// Splits a picture into its numbering style, its ordinal flag and, for digit pictures, widths and
// separators. Formatting and parsing both start from this result, so a change here affects both
// directions.
IntFormat analyseInteger(const U32& picture) {
  IntFormat f;
  U32 primary = picture;
  // The last semicolon divides, so earlier ones stay part of the primary token.
  size_t semi = picture.rfind(U';');
  if (semi != U32::npos) {
    primary = picture.substr(0, semi);
    U32 mod = picture.substr(semi + 1);
    if (!mod.empty() && mod[0] == U'o') f.ordinal = true;
  }
  if (primary == U"A") { f.tcase = Case::Upper; f.primary = Primary::Letters; }
  else if (primary == U"a") f.primary = Primary::Letters;
  else if (primary == U"I") { f.tcase = Case::Upper; f.primary = Primary::Roman; }
  else if (primary == U"i") f.primary = Primary::Roman;
  else if (primary == U"W") { f.tcase = Case::Upper; f.primary = Primary::Words; }
  else if (primary == U"Ww") { f.tcase = Case::Title; f.primary = Primary::Words; }
  else if (primary == U"w") f.primary = Primary::Words;
  else {
    char32_t zero = 0;
    // Counts digit places from the right, because a separator's position is the number of digits
    // to its right.
    int sepPos = 0;
    // Runs right to left, which stores separators rightmost first. "#,##0" yields one mandatory
    // digit, three optional ones and a comma at position 3.
    for (auto it = primary.rbegin(); it != primary.rend(); ++it) {
      char32_t cp = *it;
      bool digit = false;
      for (char32_t g : kDecimalGroups) {
        if (cp >= g && cp <= g + 9) {
          digit = true;
          ++f.mandatoryDigits;
          ++sepPos;
          // The first digit seen fixes the family; a digit of another family in the same picture
          // raises D3131.
          if (zero == 0) zero = g;
          else if (zero != g) fail("D3131");
          break;
        }
      }
      if (!digit) {
        if (cp == U'#') {
          ++sepPos;
          ++f.optionalDigits;
        } else {
          f.separators.push_back({sepPos, cp});
        }
      }
    }
    // One real digit makes this a decimal picture. With none, the token is kept for the error that
    // formatting or parsing will raise.
    if (f.mandatoryDigits > 0) {
      f.primary = Primary::Decimal;
      f.zeroCode = zero;
      int reg = regularRepeat(f.separators);
      f.regular = reg > 0;
      if (f.regular) {
        f.regularPos = reg;
        f.regularChar = f.separators[0].ch;
      }
    } else {
      f.primary = Primary::Sequence;
      f.token = primary;
    }
  }
  return f;
}

namespace {

const char* kMagnitudes[] = {"Thousand", "Million", "Billion", "Trillion"};

// Builds the text by recursion on the remainder. prev says that something stands before this part
// and selects the joiner: " and " below 100, ", " from 100 up. ord reaches the last part alone, so
// 1234 gives "One Thousand, Two Hundred and Thirty-Fourth".
std::string words(double num, bool prev, bool ord) {
  std::string w;
  if (num <= 19) {
    w = std::string(prev ? " and " : "") + (ord ? kOrdinals[static_cast<int>(num)] : kFew[static_cast<int>(num)]);
  } else if (num < 100) {
    int tens = static_cast<int>(num / 10);
    int rem = static_cast<int>(std::fmod(num, 10));
    w = std::string(prev ? " and " : "") + kDecades[tens - 2];
    if (rem > 0) w += "-" + words(rem, false, ord);
    else if (ord) w = w.substr(0, w.size() - 1) + "ieth";
  } else if (num < 1000) {
    int hundreds = static_cast<int>(num / 100);
    double rem = std::fmod(num, 100);
    w = std::string(prev ? ", " : "") + kFew[hundreds] + " Hundred";
    if (rem > 0) w += words(rem, true, ord);
    else if (ord) w += "th";
  } else {
    int mag = static_cast<int>(std::floor(std::log10(num) / 3));
    // There is no name above Trillion, so larger values put the excess in the mantissa: 1e15
    // becomes "One Thousand Trillion".
    if (mag > 4) mag = 4;
    double factor = std::pow(10, mag * 3);
    double mant = std::floor(num / factor);
    double rem = num - mant * factor;
    w = std::string(prev ? ", " : "") + words(mant, false, false) + " " + kMagnitudes[mag - 1];
    if (rem > 0) w += words(rem, true, ord);
    else if (ord) w += "th";
  }
  return w;
}

// Greedy subtraction, which needs the table in falling order with the subtractive pairs in it.
// 1994 takes m, cm, xc and iv, giving "mcmxciv". Zero gives an empty text.
std::string roman(double v) {
  static const std::pair<int, const char*> kRoman[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"},
                                                       {90, "xc"},  {50, "l"},   {40, "xl"},  {10, "x"},   {9, "ix"},
                                                       {5, "v"},    {4, "iv"},   {1, "i"}};
  std::string out;
  for (const auto& r : kRoman)
    while (v >= r.first) {
      out += r.second;
      v -= r.first;
    }
  return out;
}

// Counts in base 26 without a zero digit, hence the v - 1. For 28, 27 mod 26 is 1, giving 'b', and
// 27 / 26 leaves 1, giving 'a': "ab". Zero gives an empty text.
std::string letters(double v, char a) {
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>(std::fmod(v - 1, 26) + a));
    v = std::floor((v - 1) / 26);
  }
  return out;
}

}  // namespace

std::string upper(std::string s) {
  // The cast to unsigned char is required, since toupper is undefined for negative values other
  // than EOF.
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

namespace {

std::string fixedDigits(double v) {
  // The largest finite double prints 309 digits, so 400 bytes hold any of them with sign and
  // terminator.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

std::string formatIntegerWith(double value, const IntFormat& f) {
  bool neg = value < 0;
  // The styles work on the magnitude; the sign goes back in front at the end, outside padding and
  // grouping.
  value = std::fabs(value);
  std::string out;
  switch (f.primary) {
    case Primary::Letters: out = letters(value, f.tcase == Case::Upper ? 'A' : 'a'); break;
    case Primary::Roman:
      out = roman(value);
      if (f.tcase == Case::Upper) out = upper(out);
      break;
    case Primary::Words:
      // The word tables are already in title case, so that case needs no conversion below.
      out = words(value, false, f.ordinal);
      if (f.tcase == Case::Upper) out = upper(out);
      else if (f.tcase == Case::Lower) out = base::ToLowerASCII(out);
      break;
    case Primary::Decimal: {
      U32 s = toU32(fixedDigits(value));
      int pad = f.mandatoryDigits - static_cast<int>(s.size());
      // Padding uses ASCII zeros, so it has to come before the shift into the picture's digit
      // family.
      if (pad > 0) s = U32(static_cast<size_t>(pad), U'0') + s;
      // Must run before separators are inserted, or they would be shifted along with the digits.
      if (f.zeroCode != U'0')
        for (auto& c : s) c = c - U'0' + f.zeroCode;
      if (f.regular) {
        // The minus 1 prevents a separator in front of a full group: six digits in threes get one,
        // seven get two.
        long n = (static_cast<long>(s.size()) - 1) / f.regularPos;
        // Inserts from the left. Positions are measured from the right end, so characters already
        // added further left do not disturb them: 1234567 becomes "1,234567", then "1,234,567".
        for (long i = n; i > 0; --i) {
          size_t pos = s.size() - static_cast<size_t>(i * f.regularPos);
          s.insert(s.begin() + static_cast<long>(pos), f.regularChar);
        }
      } else {
        // Separators were stored rightmost first, so reverse order inserts the leftmost first and
        // keeps the remaining right-based positions valid.
        for (auto it = f.separators.rbegin(); it != f.separators.rend(); ++it) {
          long pos = static_cast<long>(s.size()) - it->position;
          if (pos < 0) pos = 0;
          s.insert(s.begin() + pos, it->ch);
        }
      }
      if (f.ordinal) {
        char32_t last = s.empty() ? 0 : s.back();
        const char* suffix = last == U'1' ? "st" : last == U'2' ? "nd" : last == U'3' ? "rd" : "th";
        // A tens digit of 1 overrides the last digit: 11 takes "th" while 21 takes "st".
        if (s.size() > 1 && s[s.size() - 2] == U'1') suffix = "th";
        s += toU32(suffix);
      }
      out = toUtf8(s);
      break;
    }
    // Needs no break, because failUnknownSequence does not return.
    case Primary::Sequence: failUnknownSequence(f.token);
  }
  return neg ? "-" + out : out;
}

// Expects lower-case text, as the map keys are lower-case. A word not in the map turns the whole
// result into NaN.
double wordsToNumber(const std::string& text) {
  static const auto* values = [] {
    auto* m = new std::map<std::string, double>();
    for (int i = 0; i < 20; ++i) {
      (*m)[base::ToLowerASCII(kFew[i])] = i;
      (*m)[base::ToLowerASCII(kOrdinals[i])] = i;
    }
    for (int i = 0; i < 8; ++i) {
      std::string d = base::ToLowerASCII(kDecades[i]);
      (*m)[d] = (i + 2) * 10;
      (*m)[d.substr(0, d.size() - 1) + "ieth"] = (i + 2) * 10;
    }
    (*m)["hundred"] = 100;
    (*m)["hundredth"] = 100;
    for (int i = 0; i < 4; ++i) {
      std::string g = base::ToLowerASCII(kMagnitudes[i]);
      (*m)[g] = std::pow(10, (i + 1) * 3);
      (*m)[g + "th"] = std::pow(10, (i + 1) * 3);
    }
    return m;
  }();
  // split on ", ", " and ", white space and '-'
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ',' && i + 1 < text.size() && text[i + 1] == ' ') {
      parts.push_back(cur);
      cur.clear();
      // Skips the space after the comma; otherwise it would yield an empty part, which no key
      // matches.
      ++i;
    } else if (c == ' ' && text.compare(i, 5, " and ") == 0) {
      parts.push_back(cur);
      cur.clear();
      // With the loop's own increment this passes all five characters of " and ".
      i += 4;
    } else if (c == ' ' || c == '-') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  // Partial values that are summed at the end. "one thousand, two hundred and thirty-four" goes 1,
  // 1000, then 1000 with 2, 200, 230 and 234, which adds up to 1234.
  std::vector<double> segs{0};
  for (const auto& p : parts) {
    auto it = values->find(p);
    double v = it == values->end() ? NAN : it->second;
    if (v < 100 || std::isnan(v)) {
      double top = segs.back();
      segs.pop_back();
      // A finished thousand or larger is closed here, so that a later "hundred" multiplies just
      // the new segment.
      if (top >= 1000) {
        segs.push_back(top);
        top = 0;
      }
      segs.push_back(top + v);
    } else {
      double top = segs.back();
      segs.pop_back();
      segs.push_back(top * v);
    }
  }
  return std::accumulate(segs.begin(), segs.end(), 0.0);
}

double romanToDecimal(const std::string& s) {
  static const std::map<char, int> kV = {{'M', 1000}, {'D', 500}, {'C', 100}, {'L', 50}, {'X', 10}, {'V', 5}, {'I', 1}};
  double total = 0;
  int max = 1;
  // Reads from the right and subtracts a numeral smaller than the largest seen so far: XIV is 5,
  // minus 1, plus 10. Other characters are skipped.
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    auto f = kV.find(static_cast<char>(toupper(static_cast<unsigned char>(*it))));
    if (f == kV.end()) continue;
    int v = f->second;
    if (v < max) total -= v;
    else {
      max = v;
      total += v;
    }
  }
  return total;
}

// Inverse of letters(): "ab" is 1 * 26 + 2 = 28. The text must be in the case that a stands for.
double lettersToDecimal(const std::string& s, char a) {
  double r = 0;
  for (char c : s) r = r * 26 + (c - a + 1);
  return r;
}

std::string formatInteger(double value, const std::string& picture) {
  // Floor rounds towards minus infinity, so -1.5 is formatted as -2.
  return formatIntegerWith(std::floor(value), analyseInteger(toU32(picture)));
}

Value parseInteger(const std::string& text, const std::string& picture) {
  IntFormat f = analyseInteger(toU32(picture));
  switch (f.primary) {
    case Primary::Letters: return Value::number(lettersToDecimal(text, f.tcase == Case::Upper ? 'A' : 'a'));
    case Primary::Roman: return Value::number(romanToDecimal(text));
    case Primary::Words: return Value::number(wordsToNumber(base::ToLowerASCII(text)));
    case Primary::Sequence: failUnknownSequence(f.token);
    case Primary::Decimal: {
      U32 s = toU32(text);
      // English ordinal suffixes are two characters long, so they are cut by length.
      if (f.ordinal && s.size() >= 2) s = s.substr(0, s.size() - 2);
      std::string digits;
      // Keeps digits of the picture's family as ASCII and drops the rest, so "1,234" reads as
      // 1234.
      for (char32_t c : s)
        if (c >= f.zeroCode && c <= f.zeroCode + 9) digits += static_cast<char>('0' + (c - f.zeroCode));
      if (digits.empty()) return Value();
      return Value::number(std::strtod(digits.c_str(), nullptr));
    }
  }
  return Value();
}

}  // namespace jsonata
