/*
 * Converts numbers and dates to text and back as directed by picture strings. Each entry point
 * first parses its picture into a small description (IntFormat for integers, Parts and then Vars
 * for decimal numbers, a Marker list for dates) and then applies that description to the value or
 * the text. The date code builds on the integer code: a numeric date marker carries an IntFormat,
 * which formatIntegerWith uses for output and integerMatcher turns into a regular expression for
 * input. Times travel as doubles counting milliseconds since 1970 in UTC, with utc and civil
 * converting to and from calendar fields. Pictures that cannot be used throw errors with a code,
 * while text that does not match a usable date picture gives an empty Value.
 */
#include "jsonata/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <chrono>
#include <re2/re2.h>
#include <map>
#include <numeric>

#include "jsonata/evaluator.h"
#include "jsonata/utf8.h"

namespace jsonata {

using U32 = std::u32string;

// Pictures are handled as code points, so one index is one character even where a separator or
// digit takes several bytes in UTF-8.
U32 toU32(std::string_view s) {
  auto v = decodeUtf8(s);
  return U32(v.begin(), v.end());
}
std::string toUtf8(const U32& s) {
  std::string out;
  for (char32_t c : s) appendUtf8(out, static_cast<uint32_t>(c));
  return out;
}

namespace {
[[noreturn]] void fail(const char* code) { throwError(code); }
}  // namespace

namespace {

// ---------------------------------------------------------------- integers

enum class Primary { Decimal, Letters, Roman, Words, Sequence };
enum class Case { Upper, Lower, Title };

// The position counts the digit places to the right of the separator, so in "#,##0" the comma has
// position 3.
struct Separator {
  int position;
  char32_t ch;
};

// The parsed form of an integer picture, filled by analyseInteger and read by both the formatting
// and the parsing side.
struct IntFormat {
  Primary primary = Primary::Decimal;
  Case tcase = Case::Lower;
  bool ordinal = false;
  char32_t zeroCode = U'0';
  int mandatoryDigits = 0;
  int optionalDigits = 0;
  // When regular is set, regularChar repeats every regularPos digits without limit; otherwise each
  // entry of separators is placed once.
  bool regular = false;
  int regularPos = 0;
  char32_t regularChar = 0;
  std::vector<Separator> separators;
  // Keeps a picture that fits no known form, for the D3130 message.
  U32 token;
};

// The zero of each supported decimal digit family; the nine code points after it are the digits 1
// to 9.
const char32_t kDecimalGroups[] = {0x30, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6,
                                   0x0C66, 0x0CE6, 0x0D66, 0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0,
                                   0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620,
                                   0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10};

int gcd(int a, int b) { return b == 0 ? a : gcd(b, a % b); }

// Returns the grouping interval, or 0 if the separators do not repeat evenly. They must share one
// character and sit at exactly 1, 2, 3... times the common divisor of their positions: 3 and 6
// give 3, but 3 and 5 have divisor 1, no separator stands at 1, and the result is 0.
int regularRepeat(const std::vector<Separator>& seps) {
  if (seps.empty()) return 0;
  for (const auto& s : seps)
    if (s.ch != seps[0].ch) return 0;
  int factor = seps[0].position;
  for (const auto& s : seps) factor = gcd(factor, s.position);
  for (size_t i = 1; i <= seps.size(); ++i) {
    bool found = false;
    for (const auto& s : seps)
      if (s.position == static_cast<int>(i) * factor) found = true;
    if (!found) return 0;
  }
  return factor;
}

// Reads a picture such as "#,##0;o". Fixed tokens select letters, roman numerals or words;
// anything else is scanned as a digit pattern, and without a mandatory digit it becomes a
// Sequence, which is rejected only when it is used to format or parse.
IntFormat analyseInteger(const U32& picture) {
  IntFormat f;
  U32 primary = picture;
  // The last semicolon splits off the modifier, so a semicolon further left stays available as a
  // grouping character.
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
    int sepPos = 0;
    // Scanning from the right makes sepPos the number of digit places already passed when a
    // separator turns up. The separators are therefore stored from the rightmost to the leftmost,
    // an order that formatIntegerWith reverses.
    for (auto it = primary.rbegin(); it != primary.rend(); ++it) {
      char32_t cp = *it;
      bool digit = false;
      for (char32_t g : kDecimalGroups) {
        if (cp >= g && cp <= g + 9) {
          digit = true;
          ++f.mandatoryDigits;
          ++sepPos;
          // The first digit met fixes the digit family; a digit of another family in the same
          // picture raises D3131.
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
    // Optional '#' signs alone are not enough: "###" has no mandatory digit and ends up as a
    // Sequence.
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

const char* kFew[] = {"Zero", "One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine", "Ten",
                      "Eleven", "Twelve", "Thirteen", "Fourteen", "Fifteen", "Sixteen", "Seventeen", "Eighteen",
                      "Nineteen"};
const char* kOrdinals[] = {"Zeroth", "First", "Second", "Third", "Fourth", "Fifth", "Sixth", "Seventh",
                           "Eighth", "Ninth", "Tenth", "Eleventh", "Twelfth", "Thirteenth", "Fourteenth",
                           "Fifteenth", "Sixteenth", "Seventeenth", "Eighteenth", "Nineteenth"};
const char* kDecades[] = {"Twenty", "Thirty", "Forty", "Fifty", "Sixty", "Seventy", "Eighty", "Ninety", "Hundred"};
const char* kMagnitudes[] = {"Thousand", "Million", "Billion", "Trillion"};

// Spells out a non-negative whole number by splitting off its largest unit and recursing on the
// rest. prev tells that something precedes this piece, which selects the joining text, and ord is
// handed to the last piece only. 1234 becomes "One Thousand", then ", Two Hundred", then " and
// Thirty-Four".
std::string words(double num, bool prev, bool ord) {
  std::string w;
  if (num <= 19) {
    w = std::string(prev ? " and " : "") + (ord ? kOrdinals[static_cast<int>(num)] : kFew[static_cast<int>(num)]);
  } else if (num < 100) {
    int tens = static_cast<int>(num / 10);
    int rem = static_cast<int>(std::fmod(num, 10));
    // The decades table starts at twenty, hence the minus 2. For an exact ordinal decade the final
    // "y" is replaced, so "Twenty" becomes "Twentieth".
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
    // Trillion is the largest unit in the table, so bigger numbers get a larger multiplier
    // instead: 5e15 has a mantissa of 5000 and reads "Five Thousand Trillion".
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

// Subtracts the largest fitting entry again and again. Because pairs such as "cm" and "iv" are
// entries of their own, no lookahead is needed: 1994 gives m, cm, xc, iv. Zero gives an empty
// string.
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

// Counts a to z, then aa, ab and so on. This numbering has no zero digit, so 1 is subtracted
// before each division: 28 gives remainder 1, "b", then 27 / 26 rounds down to 1, "a", which makes
// "ab". Zero gives an empty string.
std::string letters(double v, char a) {
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>(std::fmod(v - 1, 26) + a));
    v = std::floor((v - 1) / 26);
  }
  return out;
}

std::string upper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values, which
  // bytes of multi-byte characters can be where char is signed.
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Prints without exponent or fraction. The largest double has 309 digits, so the buffer holds any
// finite value.
std::string fixedDigits(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// Formats a whole number with a parsed picture. The sign is taken off first and put back at the
// very end, so it does not count towards padding or grouping: -5 with "000" gives "-005".
std::string formatIntegerWith(double value, const IntFormat& f) {
  bool neg = value < 0;
  value = std::fabs(value);
  std::string out;
  switch (f.primary) {
    case Primary::Letters: out = letters(value, f.tcase == Case::Upper ? 'A' : 'a'); break;
    case Primary::Roman:
      out = roman(value);
      if (f.tcase == Case::Upper) out = upper(out);
      break;
    case Primary::Words:
      out = words(value, false, f.ordinal);
      if (f.tcase == Case::Upper) out = upper(out);
      else if (f.tcase == Case::Lower) out = lower(out);
      break;
    case Primary::Decimal: {
      U32 s = toU32(fixedDigits(value));
      // Only mandatory digits cause padding; optional ones do not change the output of a short
      // number.
      int pad = f.mandatoryDigits - static_cast<int>(s.size());
      if (pad > 0) s = U32(static_cast<size_t>(pad), U'0') + s;
      // Padding uses the ASCII zero so that this single shift moves every digit to the target
      // family. It has to run before separators are inserted, since they would be shifted as well.
      if (f.zeroCode != U'0')
        for (auto& c : s) c = c - U'0' + f.zeroCode;
      if (f.regular) {
        // Subtracting 1 keeps a separator off the front when the length is a multiple of the
        // interval: six digits in threes need (6 - 1) / 3 = 1 separator, seven need 2.
        long n = (static_cast<long>(s.size()) - 1) / f.regularPos;
        // Inserts from the left, measuring from the current end, so earlier insertions do not
        // disturb later ones: "1234567" becomes "1,234567" and then "1,234,567".
        for (long i = n; i > 0; --i) {
          size_t pos = s.size() - static_cast<size_t>(i * f.regularPos);
          s.insert(s.begin() + static_cast<long>(pos), f.regularChar);
        }
      } else {
        // Reverse order means leftmost first, so the distance from the end stays right as the
        // string grows.
        for (auto it = f.separators.rbegin(); it != f.separators.rend(); ++it) {
          long pos = static_cast<long>(s.size()) - it->position;
          if (pos < 0) pos = 0;
          s.insert(s.begin() + pos, it->ch);
        }
      }
      if (f.ordinal) {
        // The suffix follows the last digit unless the digit before it is 1: 21 takes "st", while
        // 11 and 112 take "th".
        char32_t last = s.empty() ? 0 : s.back();
        const char* suffix = last == U'1' ? "st" : last == U'2' ? "nd" : last == U'3' ? "rd" : "th";
        if (s.size() > 1 && s[s.size() - 2] == U'1') suffix = "th";
        s += toU32(suffix);
      }
      out = toUtf8(s);
      break;
    }
    case Primary::Sequence: {
      // The picture was kept as a token because it could not be read; the error carries it in
      // quotes.
      Error e("D3130", -1);
      e.value = "\"" + toUtf8(f.token) + "\"";
      e.hasValue = true;
      throw e;
    }
  }
  return neg ? "-" + out : out;
}

// Reads a spelled-out number in lower case by keeping a list of segments that are summed at the
// end. Small words add to the last segment, and words from a hundred up multiply it. "one
// thousand, two hundred and thirty-four" goes through {1}, {1000}, {1000, 2}, {1000, 200}, {1000,
// 230} and {1000, 234}, giving 1234.
double wordsToNumber(const std::string& text) {
  static const auto* values = [] {
    // Built once on first use and not freed, so the map stays valid until the process ends.
    // Cardinal and ordinal words share one value, which lets "twenty" and "twentieth" both parse.
    auto* m = new std::map<std::string, double>();
    for (int i = 0; i < 20; ++i) {
      (*m)[lower(kFew[i])] = i;
      (*m)[lower(kOrdinals[i])] = i;
    }
    for (int i = 0; i < 8; ++i) {
      std::string d = lower(kDecades[i]);
      (*m)[d] = (i + 2) * 10;
      (*m)[d.substr(0, d.size() - 1) + "ieth"] = (i + 2) * 10;
    }
    (*m)["hundred"] = 100;
    (*m)["hundredth"] = 100;
    for (int i = 0; i < 4; ++i) {
      std::string g = lower(kMagnitudes[i]);
      (*m)[g] = std::pow(10, (i + 1) * 3);
      (*m)[g + "th"] = std::pow(10, (i + 1) * 3);
    }
    return m;
  }();
  // split on ", ", " and ", white space and '-'
  std::vector<std::string> parts;
  std::string cur;
  // The longer separators are tested before the single space; otherwise "and" would come out as a
  // word of its own and be unknown.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ',' && i + 1 < text.size() && text[i + 1] == ' ') {
      parts.push_back(cur);
      cur.clear();
      ++i;
    } else if (c == ' ' && text.compare(i, 5, " and ") == 0) {
      parts.push_back(cur);
      cur.clear();
      i += 4;
    } else if (c == ' ' || c == '-') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  std::vector<double> segs{0};
  for (const auto& p : parts) {
    auto it = values->find(p);
    // An unknown word becomes NaN, and so does the empty part left by a double space. NaN takes
    // the adding branch and spreads to the final sum.
    double v = it == values->end() ? NAN : it->second;
    if (v < 100 || std::isnan(v)) {
      double top = segs.back();
      segs.pop_back();
      // A segment of a thousand or more is complete, so the next small word starts a new one;
      // without this, "one thousand two hundred" would multiply 1002 by 100.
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

// Reads from the right and subtracts a numeral that is smaller than the largest one seen so far.
// "XIV" gives 5, then 5 - 1 = 4, then 14. Either case is accepted and other characters are
// skipped.
double romanToDecimal(const std::string& s) {
  static const std::map<char, int> kV = {{'M', 1000}, {'D', 500}, {'C', 100}, {'L', 50}, {'X', 10}, {'V', 5}, {'I', 1}};
  double total = 0;
  int max = 1;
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

// The inverse of letters: "ab" is 1 * 26 + 2 = 28. The argument a is the first letter of the
// alphabet in the case expected.
double lettersToDecimal(const std::string& s, char a) {
  double r = 0;
  for (char c : s) r = r * 26 + (c - a + 1);
  return r;
}

}  // namespace

// Rounds towards minus infinity before formatting, so -1.5 is written as -2.
std::string formatInteger(double value, const std::string& picture) {
  return formatIntegerWith(std::floor(value), analyseInteger(toU32(picture)));
}

// Parses text with the same kind of picture that formatInteger takes. Words are lowered first
// because the word table has lower-case keys, whereas letters must already be in the case of the
// picture.
Value parseInteger(const std::string& text, const std::string& picture) {
  IntFormat f = analyseInteger(toU32(picture));
  switch (f.primary) {
    case Primary::Letters: return Value::number(lettersToDecimal(text, f.tcase == Case::Upper ? 'A' : 'a'));
    case Primary::Roman: return Value::number(romanToDecimal(text));
    case Primary::Words: return Value::number(wordsToNumber(lower(text)));
    case Primary::Sequence: {
      Error e("D3130", -1);
      e.value = "\"" + toUtf8(f.token) + "\"";
      e.hasValue = true;
      throw e;
    }
    case Primary::Decimal: {
      U32 s = toU32(text);
      // Cuts the two-letter ordinal suffix, so "21st" leaves "21".
      if (f.ordinal && s.size() >= 2) s = s.substr(0, s.size() - 2);
      std::string digits;
      // Keeps only digits of the picture's own family and maps them to ASCII for strtod; grouping
      // separators fall away, so "1,234" reads as 1234.
      for (char32_t c : s)
        if (c >= f.zeroCode && c <= f.zeroCode + 9) digits += static_cast<char>('0' + (c - f.zeroCode));
      if (digits.empty()) return Value();
      return Value::number(std::strtod(digits.c_str(), nullptr));
    }
  }
  return Value();
}

// ---------------------------------------------------------------- numbers

namespace {

// One sub-picture cut into pieces. prefix and suffix are literal text, active is what lies between
// them, and mantissa, integer, fractional and exponent are cut from it in turn; sub keeps the
// whole for the checks.
struct Parts {
  U32 prefix, suffix, active, mantissa, integer, fractional, sub;
  bool hasExponent = false;
  U32 exponent;
};

// What the formatting step needs from a sub-picture: grouping positions, minimum and maximum digit
// counts, and scaling, the number of integer digits an exponent form aims for.
struct Vars {
  std::vector<int> intGroups;
  int regularGrouping = 0;
  int minInt = 0, scaling = 0;
  U32 prefix, suffix, picture;
  std::vector<int> fracGroups;
  int minFrac = 0, maxFrac = 0, minExp = 0;
};

size_t count(const U32& s, char32_t c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

// Rounds to the given number of decimal places, with ties going to the even neighbour: 2.5 gives 2
// and 3.5 gives 4. The decimal point is moved by editing the exponent in the number's text,
// because multiplying by a power of ten could add binary error and hide a tie. 1.015 at two places
// becomes 101.5, then 102, then 1.02.
double roundHalfEven(double x, int places) {
  Args a{Value::number(x), Value::number(places)};
  // reuse the language's banker's rounding through a small local copy
  auto shift = [](double v, double p) {
    std::string s = numberToString(v);
    size_t e = s.find('e');
    double exp = p;
    std::string mant = s;
    if (e != std::string::npos) {
      mant = s.substr(0, e);
      exp += std::atof(s.c_str() + e + 1);
    }
    std::string t = mant + "e" + numberToString(exp);
    return std::strtod(t.c_str(), nullptr);
  };
  (void)a;
  double v = places ? shift(x, places) : x;
  double r = std::floor(v + 0.5);
  // floor(v + 0.5) sends a tie upwards; if that landed on an odd number, the even one is just
  // below.
  if (std::fabs(r - v) == 0.5 && std::fabs(std::fmod(r, 2)) == 1) r -= 1;
  if (places) r = shift(r, -places);
  // The comparison also holds for minus zero, which is returned as plain zero.
  return r == 0 ? 0 : r;
}

}  // namespace

// Formats a number with a picture of one or two sub-pictures, the second being for negative
// values. The sub-pictures are split, validated and analysed first; then the value is scaled,
// rounded, printed with the maximum fraction digits, trimmed of zeros, padded to the minimum and
// finally grouped.
std::string formatNumber(double value, const std::string& pictureUtf8, const Value& options) {
  std::map<std::string, U32> p = {{"decimal-separator", U"."}, {"grouping-separator", U","}, {"exponent-separator", U"e"},
                                  {"infinity", U"Infinity"},  {"minus-sign", U"-"},          {"NaN", U"NaN"},
                                  {"percent", U"%"},          {"per-mille", U"\u2030"},      {"zero-digit", U"0"},
                                  {"digit", U"#"},            {"pattern-separator", U";"}};
  // String options replace the defaults by name; options of other types are ignored.
  options.forEachMember([&](std::string_view k, const Value& v) {
    if (v.isString()) p[std::string(k)] = toU32(v.str());
  });
  // Only the first code point of an option counts here; an empty option gives 0.
  auto ch = [&](const char* k) -> char32_t { return p[k].empty() ? 0 : p[k][0]; };
  char32_t decSep = ch("decimal-separator"), grpSep = ch("grouping-separator"), expSep = ch("exponent-separator");
  char32_t minus = ch("minus-sign"), zero = ch("zero-digit"), digit = ch("digit"), patSep = ch("pattern-separator");
  char32_t percent = ch("percent"), permille = ch("per-mille");
  auto isDigitFamily = [&](char32_t c) { return c >= zero && c < zero + 10; };
  auto isActive = [&](char32_t c) {
    return isDigitFamily(c) || c == decSep || c == expSep || c == grpSep || c == digit || c == patSep;
  };
  U32 picture = toU32(pictureUtf8);
  std::vector<U32> subs;
  {
    U32 cur;
    for (char32_t c : picture) {
      // An empty sub-picture is kept as an entry, so "0;" still counts as two and then fails
      // validation with D3085.
      if (c == patSep) {
        subs.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    subs.push_back(cur);
  }
  if (subs.size() > 2) fail("D3080");

  // Cuts a sub-picture at its first and last active characters. The exponent separator does not
  // count as active at the edges, so an "e" in literal text before the digits stays part of the
  // prefix.
  auto split = [&](const U32& sub) {
    Parts r;
    r.sub = sub;
    size_t i = 0;
    for (; i < sub.size(); ++i)
      if (isActive(sub[i]) && sub[i] != expSep) break;
    r.prefix = sub.substr(0, i);
    long j = static_cast<long>(sub.size()) - 1;
    for (; j >= 0; --j)
      if (isActive(sub[static_cast<size_t>(j)]) && sub[static_cast<size_t>(j)] != expSep) break;
    r.suffix = sub.substr(static_cast<size_t>(j + 1));
    // substring() semantics of the reference: bounds are clamped and swapped
    long as = static_cast<long>(r.prefix.size());
    // With no active character at all, prefix and suffix both cover the whole text and the bounds
    // cross. Swapping them makes active the whole text, which validate then rejects.
    long ae = std::max(0L, static_cast<long>(sub.size()) - static_cast<long>(r.suffix.size()));
    if (as > ae) std::swap(as, ae);
    r.active = sub.substr(static_cast<size_t>(as), static_cast<size_t>(ae - as));
    size_t ep = sub.find(expSep, r.prefix.size());
    // A separator found beyond the active part belongs to the suffix and starts no exponent.
    if (ep == U32::npos || ep > sub.size() - r.suffix.size()) {
      r.mantissa = r.active;
    } else {
      r.mantissa = r.active.substr(0, ep);
      r.exponent = ep + 1 <= r.active.size() ? r.active.substr(ep + 1) : U32();
      r.hasExponent = true;
    }
    // Without a decimal separator the suffix stands in for the fraction. It begins after the last
    // digit sign, so analyse counts no fraction digits in it.
    size_t dp = r.mantissa.find(decSep);
    if (dp == U32::npos) {
      r.integer = r.mantissa;
      r.fractional = r.suffix;
    } else {
      r.integer = r.mantissa.substr(0, dp);
      r.fractional = r.mantissa.substr(dp + 1);
    }
    return r;
  };

  // Runs every check and throws once at the end. A later failure overwrites an earlier one, so the
  // order decides the code: "abc" has no digit (D3085) but is reported for its passive characters
  // (D3086).
  auto validate = [&](const Parts& r) {
    const char* err = nullptr;
    const U32& s = r.sub;
    if (count(s, decSep) > 1) err = "D3081";
    if (count(s, percent) > 1) err = "D3082";
    if (count(s, permille) > 1) err = "D3083";
    if (count(s, percent) && count(s, permille)) err = "D3084";
    bool valid = false;
    for (char32_t c : r.mantissa)
      if (isDigitFamily(c) || c == digit) valid = true;
    if (!valid) err = "D3085";
    for (char32_t c : r.active)
      if (!isActive(c)) err = "D3086";
    // A grouping separator may not touch the decimal separator on either side, nor end the integer
    // part when there is no decimal separator.
    size_t dp = s.find(decSep);
    if (dp != U32::npos) {
      if ((dp > 0 && s[dp - 1] == grpSep) || (dp + 1 < s.size() && s[dp + 1] == grpSep)) err = "D3087";
    } else if (!r.integer.empty() && r.integer.back() == grpSep) {
      err = "D3088";
    }
    for (size_t i = 0; i + 1 < s.size(); ++i)
      if (s[i] == grpSep && s[i + 1] == grpSep) err = "D3089";
    // In the integer part optional digits must come before mandatory ones: "#0" passes and "0#" is
    // D3090. The fraction is mirrored, so "0#" passes there and "#0" is D3091.
    size_t od = r.integer.find(digit);
    if (od != U32::npos)
      for (size_t i = 0; i < od; ++i)
        if (isDigitFamily(r.integer[i])) err = "D3090";
    size_t lod = r.fractional.rfind(digit);
    if (lod != U32::npos)
      for (size_t i = lod; i < r.fractional.size(); ++i)
        if (isDigitFamily(r.fractional[i])) err = "D3091";
    if (r.hasExponent && !r.exponent.empty() && (count(s, percent) || count(s, permille))) err = "D3092";
    if (r.hasExponent) {
      // An exponent must be made up of mandatory digits only, and of at least one.
      bool bad = r.exponent.empty();
      for (char32_t c : r.exponent)
        if (!isDigitFamily(c)) bad = true;
      if (bad) err = "D3093";
    }
    if (err) fail(err);
  };

  // Derives the digit counts and grouping from a sub-picture that has passed validate.
  auto analyse = [&](const Parts& r) {
    Vars v;
    // Counts the digit signs on one side of a grouping separator: to the right for the integer
    // part, to the left for the fraction. "#,###,##0" gives 6 and 3 for its integer part.
    auto positions = [&](const U32& part, bool toLeft) {
      std::vector<int> out;
      size_t g = part.find(grpSep);
      while (g != U32::npos) {
        U32 side = toLeft ? part.substr(0, std::min(g, part.size())) : (g < part.size() ? part.substr(g) : U32());
        int n = 0;
        for (char32_t c : side)
          if (isDigitFamily(c) || c == digit) ++n;
        out.push_back(n);
        g = r.integer.find(grpSep, g + 1);
      }
      return out;
    };
    v.intGroups = positions(r.integer, false);
    if (!v.intGroups.empty()) {
      // Same test as in regularRepeat: the grouping repeats without limit only if the positions
      // are exactly 1, 2, 3... times their common divisor.
      int factor = v.intGroups[0];
      for (int x : v.intGroups) factor = gcd(factor, x);
      bool regular = true;
      for (size_t i = 1; i <= v.intGroups.size(); ++i)
        if (std::find(v.intGroups.begin(), v.intGroups.end(), static_cast<int>(i) * factor) == v.intGroups.end())
          regular = false;
      v.regularGrouping = regular ? factor : 0;
    }
    v.fracGroups = positions(r.fractional, true);
    for (char32_t c : r.integer)
      if (isDigitFamily(c)) ++v.minInt;
    // Taken before the adjustments below, so that raising minInt does not change the range the
    // mantissa is scaled to.
    v.scaling = v.minInt;
    for (char32_t c : r.fractional) {
      if (isDigitFamily(c)) ++v.minFrac;
      if (isDigitFamily(c) || c == digit) ++v.maxFrac;
    }
    // The next steps make sure that at least one digit is printed. "#" gets a minimum of one
    // integer digit and writes zero as "0"; "#.##" gets one fraction digit and writes it as ".0".
    if (v.minInt == 0 && v.maxFrac == 0) {
      if (r.hasExponent) v.minFrac = v.maxFrac = 1;
      else v.minInt = 1;
    }
    if (r.hasExponent && v.minInt == 0 && r.integer.find(digit) != U32::npos) v.minInt = 1;
    if (v.minInt == 0 && v.minFrac == 0) v.minFrac = 1;
    if (r.hasExponent)
      for (char32_t c : r.exponent)
        if (isDigitFamily(c)) ++v.minExp;
    v.prefix = r.prefix;
    v.suffix = r.suffix;
    v.picture = r.sub;
    return v;
  };

  std::vector<Parts> parts;
  for (const auto& s : subs) parts.push_back(split(s));
  // Every sub-picture is validated before any is analysed, so an error in the negative one is
  // raised for positive values too.
  for (const auto& r : parts) validate(r);
  std::vector<Vars> vars;
  for (const auto& r : parts) vars.push_back(analyse(r));
  // With a single sub-picture, negative numbers reuse it with a minus sign in front. An explicit
  // second sub-picture gets no sign added and has to show one itself.
  if (vars.size() == 1) {
    vars.push_back(vars[0]);
    vars[1].prefix = U32(1, minus) + vars[1].prefix;
  }
  const Vars& pic = value >= 0 ? vars[0] : vars[1];
  double adjusted = value;
  if (count(pic.picture, percent)) adjusted = value * 100;
  else if (count(pic.picture, permille)) adjusted = value * 1000;
  double mantissa = adjusted;
  bool hasExp = false;
  int exponent = 0;
  if (pic.minExp != 0) {
    hasExp = true;
    // Scales the mantissa towards the range set by the mandatory integer digits. With "00.000e0"
    // the limits are 10 and 100, so 1234.5678 becomes 12.345678 with exponent 2.
    double maxM = std::pow(10, pic.scaling), minM = std::pow(10, pic.scaling - 1);
    // The sign is already expressed by the chosen sub-picture, and the limits below are positive.
    mantissa = std::fabs(mantissa);
    while (mantissa != 0 && mantissa < minM && exponent > -400) {
      mantissa *= 10;
      exponent -= 1;
    }
    // The bound on the exponent ends the loop for an infinite value, which dividing does not make
    // smaller.
    while (mantissa > maxM && exponent < 400) {
      mantissa /= 10;
      exponent += 1;
    }
  }
  double rounded = roundHalfEven(mantissa, pic.maxFrac);
  // Prints the absolute value with dp decimals and moves the digits to the chosen family. The '.'
  // is left alone because the code below looks for it.
  auto makeString = [&](double v, int dp) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", dp, std::fabs(v));
    U32 s = toU32(buf);
    if (zero != U'0')
      for (auto& c : s)
        if (c >= U'0' && c <= U'9') c = zero + (c - U'0');
    return s;
  };
  U32 s = makeString(rounded, pic.maxFrac);
  // The separator is added even to a whole number: trimming then has a place to stop, and the
  // positions below are measured from it.
  size_t dot = s.find(U'.');
  if (dot == U32::npos) s += decSep;
  else s[dot] = decSep;
  while (!s.empty() && s.front() == zero) s.erase(0, 1);
  while (!s.empty() && s.back() == zero) s.pop_back();
  long dp = static_cast<long>(s.find(decSep));
  // Trimming removed all outer zeros and padding restores the required ones. With "#,##0.00", 0.5
  // is printed as "0.50", trimmed to ".5" and padded on both sides back to "0.50".
  long padLeft = pic.minInt - dp;
  long padRight = pic.minFrac - (static_cast<long>(s.size()) - dp - 1);
  if (padLeft > 0) s = U32(static_cast<size_t>(padLeft), zero) + s;
  if (padRight > 0) s += U32(static_cast<size_t>(padRight), zero);
  dp = static_cast<long>(s.find(decSep));
  if (pic.regularGrouping > 0) {
    // Subtracting 1 avoids a leading separator when the digits fill their groups exactly.
    // Inserting from right to left leaves the positions further left unchanged.
    long groups = (dp - 1) / pic.regularGrouping;
    for (long g = 1; g <= groups; ++g) s.insert(static_cast<size_t>(dp - g * pic.regularGrouping), 1, grpSep);
  } else {
    for (int pos : pic.intGroups) {
      if (dp - pos >= 0) s.insert(static_cast<size_t>(dp - pos), 1, grpSep);
      ++dp;
    }
  }
  // Looked up again because grouping has moved the decimal separator.
  dp = static_cast<long>(s.find(decSep));
  for (int pos : pic.fracGroups) {
    size_t at = static_cast<size_t>(pos + dp + 1);
    if (at <= s.size()) s.insert(at, 1, grpSep);
  }
  // With no fraction digits left, the separator added earlier goes again: 5 with "#,##0" is "5."
  // at this point and ends as "5".
  if (pic.fracGroups.empty() && !s.empty() && s.back() == decSep) s.pop_back();
  if (hasExp) {
    U32 e = makeString(exponent, 0);
    long pad = pic.minExp - static_cast<long>(e.size());
    if (pad > 0) e = U32(static_cast<size_t>(pad), zero) + e;
    // Writes the whole option text, although only its first character is recognised in a picture.
    s += p["exponent-separator"];
    // makeString drops the sign, so a negative exponent gets it here, in front of the padding
    // zeros.
    if (exponent < 0) s += minus;
    s += e;
  }
  return toUtf8(pic.prefix + s + pic.suffix);
}

}  // namespace jsonata

// ---------------------------------------------------------------- dates

namespace jsonata {

namespace {

// One day in milliseconds.
constexpr double kDay = 86400000.0;

// Days since 1970-01-01 for a proleptic Gregorian date (month 1..12).
double daysFromCivil(double y, double m, double d) {
  // Years are counted from March, which puts the leap day at the end of the year and lets one
  // formula give the days before each month. For 1970-01-01 the year becomes 1969, the day of that
  // year 306 and the day of the 400-year era 135080; with four eras of 146097 days this makes
  // 719468, so the result is 0.
  y -= m <= 2 ? 1 : 0;
  double era = std::floor(y / 400);
  double yoe = y - era * 400;
  double mp = std::fmod(m + 9, 12);
  double doy = std::floor((153 * mp + 2) / 5) + d - 1;
  double doe = yoe * 365 + std::floor(yoe / 4) - std::floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

// Date.UTC with month 0-based and overflow like the reference runtime.
double utc(double y, double mon0, double d = 1, double h = 0, double mi = 0, double s = 0, double ms = 0) {
  // Whole years are carried out of the month: month 12 is January of the next year and -1 is
  // December of the year before. Days and smaller units need no such step, as they are simply
  // added.
  double ym = y + std::floor(mon0 / 12);
  double mn = std::fmod(mon0, 12);
  if (mn < 0) mn += 12;
  return (daysFromCivil(ym, mn + 1, 1) + d - 1) * kDay + h * 3600000 + mi * 60000 + s * 1000 + ms;
}

struct Civil {
  int year, month, day;  // month 1..12
  int hour, minute, second, millis;
  int weekday;           // 0 Sunday .. 6 Saturday
};

// The inverse of utc for whole milliseconds.
Civil civil(double millis) {
  // Rounding down keeps the remainder positive before 1970: -1 ms is day -1 with 86399999 ms left,
  // that is 23:59:59.999.
  double days = std::floor(millis / kDay);
  double rem = millis - days * kDay;
  double z = days + 719468;
  double era = std::floor(z / 146097);
  double doe = z - era * 146097;
  // Takes the leap days out of the day count so that dividing by 365 gives the year within the
  // era.
  double yoe = std::floor((doe - std::floor(doe / 1460) + std::floor(doe / 36524) - std::floor(doe / 146096)) / 365);
  double y = yoe + era * 400;
  double doy = doe - (365 * yoe + std::floor(yoe / 4) - std::floor(yoe / 100));
  double mp = std::floor((5 * doy + 2) / 153);
  double d = doy - std::floor((153 * mp + 2) / 5) + 1;
  // Turns the month counted from March back into 1 to 12; January and February then belong to the
  // next calendar year.
  double m = mp < 10 ? mp + 3 : mp - 9;
  Civil c;
  c.year = static_cast<int>(y + (m <= 2 ? 1 : 0));
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600000);
  c.minute = static_cast<int>(std::fmod(rem, 3600000) / 60000);
  c.second = static_cast<int>(std::fmod(rem, 60000) / 1000);
  c.millis = static_cast<int>(std::fmod(rem, 1000));
  // 1970-01-01 was a Thursday, number 4 here. fmod keeps the sign, so earlier days need the
  // correction on the next line.
  double wd = std::fmod(days + 4, 7);
  if (wd < 0) wd += 7;
  c.weekday = static_cast<int>(wd);
  return c;
}

const char* kMonths[] = {"January", "February", "March", "April", "May", "June", "July",
                         "August", "September", "October", "November", "December"};
// Index 0 is empty so that Monday is 1 and Sunday 7, matching the value fragment returns for 'F'.
const char* kDays[] = {"", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Returns the Monday that starts week 1 of a month, or of a year when month0 is 0. Week 1 is the
// first with at least four days in the period: 2021-01-01 is a Friday, so its week 1 starts on
// January 4; 2020-01-01 is a Wednesday, so its week 1 starts on 30 December 2019.
double startOfFirstWeek(int year, int month0) {
  double jan1 = utc(year, month0);
  int dow = civil(jan1).weekday;
  if (dow == 0) dow = 7;
  return dow > 4 ? jan1 + (8 - dow) * kDay : jan1 - (dow - 1) * kDay;
}
// Months are 0 to 11 here and in prevMonth, and both arguments are changed in place.
void nextMonth(int& y, int& m) { if (m == 11) { ++y; m = 0; } else ++m; }
void prevMonth(int& y, int& m) { if (m == 0) { --y; m = 11; } else --m; }
// The week number counted from 1, with a fraction for the day within the week; callers round it
// down.
double deltaWeeks(double start, double end) { return (end - start) / (kDay * 7) + 1; }

// One piece of a date picture: either literal text, or a component letter with its presentation
// and width.
struct Marker {
  bool literal = false;
  U32 text;
  char32_t component = 0;
  U32 pres1, pres2;
  bool ordinal = false;
  int names = 0;  // 0 none, 1 upper, 2 lower, 3 title
  bool hasIntFormat = false;
  IntFormat fmt;
  // An exact digit count for parsing, set when another integer component follows directly; 0 means
  // none.
  int parseWidth = 0;
  bool hasWidth = false;
  int minWidth = -1, maxWidth = -1;
  // The number of year digits to keep, or -1 for the full year.
  int n = -1;
};

// Splits a date picture into literals and bracketed markers. start marks the beginning of literal
// text not yet stored, and it has to move past each marker.
std::vector<Marker> analyseDatePicture(const U32& pic) {
  std::vector<Marker> spec;
  auto addLiteral = [&](size_t start, size_t end) {
    if (end > start) {
      U32 lit = pic.substr(start, end - start);
      U32 out;
      for (size_t i = 0; i < lit.size(); ++i) {
        out += lit[i];
        // A doubled "]]" in literal text stands for one bracket.
        if (lit[i] == U']' && i + 1 < lit.size() && lit[i + 1] == U']') ++i;
      }
      Marker m;
      m.literal = true;
      m.text = out;
      spec.push_back(m);
    }
  };
  size_t start = 0, pos = 0;
  while (pos < pic.size()) {
    if (pic[pos] == U'[') {
      // A doubled "[[" is a literal bracket and opens no marker.
      if (pos + 1 < pic.size() && pic[pos + 1] == U'[') {
        addLiteral(start, pos);
        Marker m;
        m.literal = true;
        m.text = U"[";
        spec.push_back(m);
        pos += 2;
        start = pos;
        continue;
      }
      addLiteral(start, pos);
      start = pos;
      pos = pic.find(U']', start);
      if (pos == U32::npos) fail("D3135");
      U32 raw = pic.substr(start + 1, pos - start - 1), marker;
      // White space inside a marker has no meaning and is dropped before it is read.
      for (char32_t c : raw)
        if (c != U' ' && c != U'\t' && c != U'\n' && c != U'\r') marker += c;
      Marker d;
      d.component = marker.empty() ? 0 : marker[0];
      // Text after the last comma is the width, as in "[Y,2-4]"; earlier commas stay in the
      // presentation as grouping characters.
      size_t comma = marker.rfind(U',');
      U32 presMod;
      if (comma != U32::npos) {
        U32 w = marker.substr(comma + 1);
        size_t dash = w.find(U'-');
        U32 mn = dash == U32::npos ? w : w.substr(0, dash);
        U32 mx = dash == U32::npos ? U32() : w.substr(dash + 1);
        auto parseW = [](const U32& s, bool present) {
          // "*", an empty bound or a missing one all mean no limit, stored as -1.
          if (!present || s == U"*" || s.empty()) return -1;
          return std::atoi(toUtf8(s).c_str());
        };
        d.hasWidth = true;
        d.minWidth = parseW(mn, true);
        d.maxWidth = parseW(mx, dash != U32::npos);
        presMod = marker.substr(1, comma - 1);
      } else {
        presMod = marker.size() > 1 ? marker.substr(1) : U32();
      }
      if (presMod.size() == 1) {
        d.pres1 = presMod;
      } else if (presMod.size() > 1) {
        // A trailing modifier is looked for only behind another character, so "a" alone is still
        // the letter format. "[D1o]" gives presentation "1" with the ordinal flag.
        char32_t last = presMod.back();
        if (last == U'a' || last == U't' || last == U'c' || last == U'o') {
          d.pres2 = U32(1, last);
          if (last == U'o') d.ordinal = true;
          d.pres1 = presMod.substr(0, presMod.size() - 1);
        } else {
          d.pres1 = presMod;
        }
      } else {
        static const std::map<char32_t, const char32_t*> kDefaults = {
            {U'Y', U"1"}, {U'M', U"1"}, {U'D', U"1"}, {U'd', U"1"}, {U'F', U"n"}, {U'W', U"1"}, {U'w', U"1"},
            {U'X', U"1"}, {U'x', U"1"}, {U'H', U"1"}, {U'h', U"1"}, {U'P', U"n"}, {U'm', U"01"}, {U's', U"01"},
            {U'f', U"1"}, {U'Z', U"01:01"}, {U'z', U"01:01"}, {U'C', U"n"}, {U'E', U"n"}};
        // Only a marker without presentation is checked against the known components here;
        // formatDateTime rejects other unknown letters when it reaches them.
        auto it = kDefaults.find(d.component);
        if (it == kDefaults.end()) {
          Error e("D3132", -1);
          e.value = "\"" + toUtf8(U32(1, d.component)) + "\"";
          e.hasValue = true;
          throw e;
        }
        d.pres1 = it->second;
      }
      // "n" selects lower-case names, "N" upper case and "Nn" title case.
      if (d.pres1[0] == U'n') d.names = 2;
      else if (d.pres1[0] == U'N') d.names = d.pres1.size() > 1 && d.pres1[1] == U'n' ? 3 : 1;
      else if (U32(U"YMDdFWwXxHhmsf").find(d.component) != U32::npos) {
        U32 ip = d.pres1;
        // Joined with a semicolon because that is where analyseInteger expects the modifier.
        if (!d.pres2.empty()) ip += U";" + d.pres2;
        d.fmt = analyseInteger(ip);
        d.hasIntFormat = true;
        // A minimum width can only raise the padding, not lower it.
        if (d.hasWidth && d.minWidth >= 0 && d.fmt.mandatoryDigits < d.minWidth) d.fmt.mandatoryDigits = d.minWidth;
        if (d.component == U'Y') {
          // A maximum width fixes the number of year digits; without one, a pattern of two or more
          // digits does. "[Y01]" keeps two digits, while "[Y1]" writes the year in full.
          d.n = -1;
          if (d.hasWidth && d.maxWidth >= 0) {
            d.n = d.maxWidth;
            d.fmt.mandatoryDigits = d.n;
          } else {
            int w = d.fmt.mandatoryDigits + d.fmt.optionalDigits;
            if (w >= 2) d.n = w;
          }
        }
        // Two integer components with no literal between them need a fixed width for the first, or
        // its pattern would take the digits of the second. "[H01][m01]" thus reads "0930" as 09
        // and 30.
        if (!spec.empty() && spec.back().hasIntFormat) spec.back().parseWidth = spec.back().fmt.mandatoryDigits;
      }
      if (d.component == U'Z' || d.component == U'z') {
        // An offset has its own branches for output and input, so the format is kept but
        // hasIntFormat stays off. "01:01" gives four digits with a regular ':' every two.
        d.fmt = analyseInteger(d.pres1);
        d.hasIntFormat = false;
      }
      spec.push_back(d);
      start = pos + 1;
    }
    ++pos;
  }
  // Stores the literal text after the last marker.
  addLiteral(start, pos);
  return spec;
}

// Component value of a date (numbers, or names for P/C/E as texts).
double fragment(double millis, char32_t comp) {
  Civil c = civil(millis);
  switch (comp) {
    case U'Y': return c.year;
    case U'M': return c.month;
    case U'D': return c.day;
    // Day of the year, counted from 1.
    case U'd': return (utc(c.year, c.month - 1, c.day) - utc(c.year, 0)) / kDay + 1;
    case U'F': return c.weekday == 0 ? 7 : c.weekday;
    case U'W': {
      double start = startOfFirstWeek(c.year, 0);
      double today = utc(c.year, c.month - 1, c.day);
      double week = deltaWeeks(start, today);
      // The last days of December can belong to week 1 of the next year, and the first days of
      // January to the last week of the year before. For 2021-01-01 the first result is 0.57, so
      // it is counted from 2019-12-30 instead: 368 days give 53.57, week 53.
      if (week > 52) {
        if (today >= startOfFirstWeek(c.year + 1, 0)) week = 1;
      } else if (week < 1) {
        week = deltaWeeks(startOfFirstWeek(c.year - 1, 0), today);
      }
      return std::floor(week);
    }
    case U'X': {
      // The year that owns the week, consistent with 'W': 2021-01-01 lies before the start of week
      // 1 and gives 2020.
      double start = startOfFirstWeek(c.year, 0), end = startOfFirstWeek(c.year + 1, 0);
      if (millis < start) return c.year - 1;
      if (millis >= end) return c.year + 1;
      return c.year;
    }
    case U'w': {
      int y = c.year, m = c.month - 1;
      // Week of the month, by the same rule as 'W' but with months in place of years.
      double start = startOfFirstWeek(y, m);
      double today = utc(y, m, c.day);
      double week = deltaWeeks(start, today);
      if (week > 4) {
        int ny = y, nm = m;
        nextMonth(ny, nm);
        if (today >= startOfFirstWeek(ny, nm)) week = 1;
      } else if (week < 1) {
        int py = y, pm = m;
        prevMonth(py, pm);
        week = deltaWeeks(startOfFirstWeek(py, pm), today);
      }
      return std::floor(week);
    }
    case U'x': {
      int y = c.year, m = c.month - 1;
      double start = startOfFirstWeek(y, m);
      int ny = y, nm = m;
      nextMonth(ny, nm);
      double end = startOfFirstWeek(ny, nm);
      // The month that owns the week: days before the month's first week count to the previous
      // month, those from the next month's first week on to the next. Results are 1 to 12.
      if (millis < start) {
        int py = y, pm = m;
        prevMonth(py, pm);
        return pm + 1;
      }
      if (millis >= end) return nm + 1;
      return m + 1;
    }
    case U'H': return c.hour;
    case U'h': {
      // On the 12-hour clock hour 0 and hour 12 both show as 12, and 13 as 1.
      int h = c.hour % 12;
      return h == 0 ? 12 : h;
    }
    case U'P': return c.hour >= 12 ? 1 : 0;
    case U'm': return c.minute;
    case U's': return c.second;
    case U'f': return c.millis;
    default: return 0;
  }
}

// Title case needs no change because the name tables are already written that way.
std::string applyNameCase(std::string s, int names) {
  if (names == 1) return upper(s);
  if (names == 2) return lower(s);
  return s;
}

}  // namespace

// Formats a time by walking the markers of the picture, or of a default ISO 8601 picture when none
// is given.
std::string formatDateTime(double millis, const Value& picture, const Value& timezone) {
  double offH = 0, offM = 0;
  if (timezone.isString()) {
    // The offset is read as one number of the form hhmm: "+0530" is 530, which splits into 5 hours
    // and 30 minutes.
    double off = std::strtol(std::string(timezone.str()).c_str(), nullptr, 10);
    offH = std::floor(off / 100);
    offM = std::fmod(off, 100);
  }
  // The default picture is parsed once and kept until the process ends.
  static const std::vector<Marker>* iso = new std::vector<Marker>(
      analyseDatePicture(U"[Y0001]-[M01]-[D01]T[H01]:[m01]:[s01].[f001][Z01:01t]"));
  std::vector<Marker> local;
  const std::vector<Marker>* spec = iso;
  if (picture.isString()) {
    local = analyseDatePicture(toU32(picture.str()));
    spec = &local;
  }
  // Moving the time by the offset lets the UTC-based fragment return local clock values.
  double shifted = millis + (60 * offH + offM) * 60000;
  std::string out;
  for (const Marker& m : *spec) {
    if (m.literal) {
      out += toUtf8(m.text);
      continue;
    }
    char32_t c = m.component;
    if (U32(U"YMDdFWwXxHhms").find(c) != U32::npos) {
      double v = fragment(shifted, c);
      // Keeps the last n digits: 2024 with n = 2 gives 24.
      if (c == U'Y' && m.n != -1) v = std::fmod(v, std::pow(10, m.n));
      if (m.names) {
        std::string name;
        if (c == U'M' || c == U'x') name = kMonths[static_cast<int>(v) - 1];
        else if (c == U'F') name = kDays[static_cast<int>(v)];
        else {
          // Only months and weekdays have names; asking for a name of another component is D3133.
          Error e("D3133", -1);
          e.value = "\"" + toUtf8(U32(1, c)) + "\"";
          e.hasValue = true;
          throw e;
        }
        name = applyNameCase(name, m.names);
        // Cuts to the maximum width, so "January" with 3 becomes "Jan".
        if (m.hasWidth && m.maxWidth >= 0 && static_cast<int>(name.size()) > m.maxWidth) name = name.substr(0, static_cast<size_t>(m.maxWidth));
        out += name;
      } else {
        out += formatIntegerWith(v, m.fmt);
      }
    } else if (c == U'f') {
      out += formatIntegerWith(fragment(shifted, c), m.fmt);
    } else if (c == U'Z' || c == U'z') {
      double offset = offH * 100 + offM;
      std::string s;
      if (m.fmt.regular) {
        // With "01:01" an offset of 530 is padded to "0530" and grouped as "05:30".
        s = formatIntegerWith(offset, m.fmt);
      } else {
        int nd = m.fmt.mandatoryDigits;
        if (nd == 1 || nd == 2) {
          s = formatIntegerWith(offH, m.fmt);
          // A one- or two-digit format shows hours only, and minutes are added just when there are
          // some.
          if (offM != 0) s += ":" + formatInteger(offM, "00");
        } else if (nd == 3 || nd == 4) {
          s = formatIntegerWith(offset, m.fmt);
        } else {
          Error e("D3134", -1);
          e.value = std::to_string(nd);
          e.hasValue = true;
          throw e;
        }
      }
      // formatIntegerWith already writes a minus sign, so only the plus is added here.
      if (offset >= 0) s = "+" + s;
      if (c == U'z') s = "GMT" + s;
      // The "t" modifier replaces the whole text, including a "GMT" prefix, when the offset is
      // zero.
      if (offset == 0 && m.pres2 == U"t") s = "Z";
      out += s;
    } else if (c == U'P') {
      std::string s = fragment(shifted, c) ? "pm" : "am";
      if (m.names == 1) s = upper(s);
      out += s;
    } else if (c == U'C' || c == U'E') {
      out += "ISO";
    } else {
      Error e("D3132", -1);
      e.value = "\"" + toUtf8(U32(1, c)) + "\"";
      e.hasValue = true;
      throw e;
    }
  }
  return out;
}

namespace {

std::string escapeRegex(const std::string& s) {
  std::string out;
  for (char c : s) {
    // strchr also finds the terminating zero, so the second test keeps a NUL character from being
    // escaped.
    if (std::strchr(".*+?^${}()|[]\\", c) && c) out += '\\';
    out += c;
  }
  return out;
}

// The regular expression for one marker and the function that turns its match into a number.
// Literals have no parse function, and parseDateTime skips them when it collects values.
struct ParsePart {
  std::string regex;
  char32_t component = 0;
  std::function<double(const std::string&)> parse;
};

// Builds the pattern and converter for an integer component; it is the input counterpart of
// formatIntegerWith.
ParsePart integerMatcher(const IntFormat& f, int n, int parseWidth) {
  ParsePart p;
  bool isUpper = f.tcase == Case::Upper;
  switch (f.primary) {
    case Primary::Letters:
      p.regex = isUpper ? "[A-Z]+" : "[a-z]+";
      p.parse = [isUpper](const std::string& v) { return lettersToDecimal(v, isUpper ? 'A' : 'a'); };
      break;
    case Primary::Roman:
      p.regex = isUpper ? "[MDCLXVI]+" : "[mdclxvi]+";
      p.parse = [](const std::string& v) { return romanToDecimal(v); };
      break;
    case Primary::Words: {
      std::string alts;
      for (int i = 0; i < 20; ++i) alts += lower(kFew[i]) + "|" + lower(kOrdinals[i]) + "|";
      for (int i = 0; i < 8; ++i) {
        std::string d = lower(kDecades[i]);
        alts += d + "|" + d.substr(0, d.size() - 1) + "ieth|";
      }
      alts += "hundred|hundredth|thousand|thousandth|million|millionth|billion|billionth|trillion|trillionth|and|[\\-, ]";
      p.regex = "(?:" + alts + ")+";
      p.parse = [](const std::string& v) { return wordsToNumber(lower(v)); };
      break;
    }
    case Primary::Decimal: {
      std::string occ = "+";
      // n is set for years only. "[Y0001]" has n = 4 and needs exactly four digits, while
      // "[Y##01]" has two optional ones and accepts two to four.
      if (n > 0) occ = f.optionalDigits == 0 ? "{" + std::to_string(n) + "}"
                                             : "{" + std::to_string(n - f.optionalDigits) + "," + std::to_string(n) + "}";
      p.regex = "[0-9]";
      // A width forced by a directly following component takes precedence over the other count.
      p.regex += parseWidth ? "{" + std::to_string(parseWidth) + "}" : occ;
      if (f.ordinal) p.regex += "(?:th|st|nd|rd)";
      p.parse = [f](const std::string& v) {
        std::string digits;
        for (char c : v)
          if (c >= '0' && c <= '9') digits += c;
        return digits.empty() ? NAN : std::strtod(digits.c_str(), nullptr);
      };
      break;
    }
    case Primary::Sequence: {
      Error e("D3130", -1);
      e.value = "\"" + toUtf8(f.token) + "\"";
      e.hasValue = true;
      throw e;
    }
  }
  return p;
}

// Checks the shape only; a month such as 19 passes here and is turned down by the range check in
// parseIso.
bool isIso8601(const std::string& s) {
  static const RE2 re("^\\d{4}(-[01]\\d)*(-[0-3]\\d)*(T[0-2]\\d:[0-5]\\d:[0-5]\\d)*(\\.\\d+)?([+-][0-2]\\d:?[0-5]\\d|Z)?$");
  return RE2::FullMatch(s, re);
}

// Reads text that isIso8601 has accepted; num relies on that and does not test for digits. Missing
// parts default to the first month, first day and midnight.
Value parseIso(const std::string& s) {
  int Y = 0, M = 1, D = 1, h = 0, mi = 0, sec = 0;
  double frac = 0;
  size_t i = 0;
  auto num = [&](size_t n) {
    int v = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k, ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  Y = num(4);
  if (i < s.size() && s[i] == '-') { ++i; M = num(2); }
  if (i < s.size() && s[i] == '-') { ++i; D = num(2); }
  if (i < s.size() && s[i] == 'T') { ++i; h = num(2); ++i; mi = num(2); ++i; sec = num(2); }
  if (i < s.size() && s[i] == '.') {
    size_t st = ++i;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
    frac = std::strtod(("0." + s.substr(st, i - st)).c_str(), nullptr);
  }
  double off = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = num(2);
    if (i < s.size() && s[i] == ':') ++i;
    int om = num(2);
    off = sign * (oh * 60 + om);
  }
  // Day 31 is accepted for every month and utc carries the excess over, so 2023-02-30 becomes
  // March 2. Hour 24 likewise runs into the next day.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 24 || mi > 59 || sec > 59) return Value::number(NAN);
  // The small addend keeps a fraction that lands just below a whole millisecond from being cut to
  // the one before. Subtracting the offset turns local time into UTC.
  double ms = utc(Y, M - 1, D, h, mi, sec) + std::floor(frac * 1000 + 1e-9) - off * 60000;
  return Value::number(ms);
}

}  // namespace

// Parses a date. Without a picture the text must be ISO 8601, and another shape is D3110. With
// one, each marker becomes a group of a single regular expression, the matched groups become
// component values, gaps are filled, and utc builds the result.
Value parseDateTime(const std::string& text, const Value& picture) {
  if (!picture.isString()) {
    if (!isIso8601(text)) {
      Error e("D3110", -1);
      e.value = "\"" + text + "\"";
      e.hasValue = true;
      throw e;
    }
    Value v = parseIso(text);
    if (std::isnan(v.num())) return Value();
    return v;
  }
  std::vector<Marker> spec = analyseDatePicture(toU32(picture.str()));
  std::vector<ParsePart> parts;
  for (const Marker& m : spec) {
    ParsePart p;
    if (m.literal) {
      p.regex = escapeRegex(toUtf8(m.text));
    } else if (m.component == U'Z' || m.component == U'z') {
      char32_t sep = m.fmt.regular ? m.fmt.regularChar : 0;
      p.regex = m.component == U'z' ? "GMT" : "";
      p.regex += "[-+][0-9]+";
      if (sep) p.regex += escapeRegex(toUtf8(U32(1, sep))) + "[0-9]+";
      bool isz = m.component == U'z';
      std::string sepS = sep ? toUtf8(U32(1, sep)) : "";
      p.parse = [isz, sepS](const std::string& v0) {
        // Drops the "GMT" that the pattern of 'z' requires.
        std::string v = isz ? v0.substr(3) : v0;
        double oh = 0, om = 0;
        if (!sepS.empty()) {
          size_t at = v.find(sepS);
          oh = std::strtol(v.substr(0, at).c_str(), nullptr, 10);
          om = std::strtol(v.substr(at + sepS.size()).c_str(), nullptr, 10);
        } else {
          // Counts the digits without the sign. Up to two are hours; with more, the sign and two
          // digits are the hours and the rest minutes, so "+0530" gives 330 minutes.
          size_t nd = v.size() - 1;
          if (nd <= 2) oh = std::strtol(v.c_str(), nullptr, 10);
          else {
            oh = std::strtol(v.substr(0, 3).c_str(), nullptr, 10);
            om = std::strtol(v.substr(3).c_str(), nullptr, 10);
          }
        }
        return oh * 60 + om;
      };
    } else if (m.hasIntFormat) {
      p = integerMatcher(m.fmt, m.n, m.parseWidth);
      if (m.component == U'f') {
        // fractional seconds are a decimal fraction of a second
        p.parse = [](const std::string& v) {
          std::string digits;
          for (char c : v)
            if (c >= '0' && c <= '9') digits += c;
          // The digits count as a fraction, so "5" means 500 ms and "25" means 250 ms.
          return std::floor(std::strtod(("0." + digits).c_str(), nullptr) * 1000 + 1e-9);
        };
      }
    } else {
      p.regex = "[a-zA-Z]+";
      char32_t comp = m.component;
      if (comp != U'M' && comp != U'x' && comp != U'F' && comp != U'P') {
        Error e("D3133", -1);
        e.value = "\"" + toUtf8(U32(1, comp)) + "\"";
        e.hasValue = true;
        throw e;
      }
      int maxW = m.hasWidth ? m.maxWidth : -1;
      p.parse = [comp, maxW](const std::string& v) -> double {
        std::string lv = lower(v);
        if (comp == U'M' || comp == U'x') {
          for (int i = 0; i < 12; ++i) {
            std::string name = lower(kMonths[i]);
            // Names are cut to the picture's maximum width before comparing, so with width 3 "mar"
            // matches March.
            if (maxW > 0) name = name.substr(0, static_cast<size_t>(maxW));
            if (name == lv) return i + 1;
          }
        } else if (comp == U'F') {
          for (int i = 1; i < 8; ++i) {
            std::string name = lower(kDays[i]);
            if (maxW > 0) name = name.substr(0, static_cast<size_t>(maxW));
            if (name == lv) return i;
          }
        } else if (comp == U'P') {
          if (lv == "am") return 0;
          if (lv == "pm") return 1;
        } else {
          Error e("D3133", -1);
          e.value = "\"" + toUtf8(U32(1, comp)) + "\"";
          e.hasValue = true;
          throw e;
        }
        return NAN;
      };
    }
    p.component = m.component;
    parts.push_back(std::move(p));
  }
  std::string regex;
  for (const auto& p : parts) regex += "(" + p.regex + ")";
  RE2::Options opt;
  // Names, "GMT" and literals match in any case. Logging is off because a pattern that fails to
  // compile is answered with an empty Value.
  opt.set_case_sensitive(false);
  opt.set_log_errors(false);
  RE2 re(regex, opt);
  if (!re.ok()) return Value();
  int n = re.NumberOfCapturingGroups();
  // One slot more than there are groups, because slot 0 holds the whole match.
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n) + 1);
  if (!re.Match(text, 0, text.size(), RE2::ANCHOR_BOTH, sub.data(), n + 1)) return Value();
  // Our part groups are the outermost ones, in order; nested groups inside
  // part regexes are non-capturing.
  std::map<char32_t, double> comps;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].parse) continue;
    const auto& sp = sub[i + 1];
    // A component that occurs twice in the picture keeps the value of its last occurrence.
    comps[parts[i].component] = parts[i].parse(std::string(sp.data(), sp.size()));
  }
  if (comps.empty()) return Value();
  auto has = [&](char32_t c) { return comps.count(c) > 0; };
  int mask = 0;
  // Each call moves the earlier bits up, so the first letter of the string ends as the highest
  // bit: in "YXMxWwdD", Y is 128, M is 32 and D is 1.
  auto shift = [&](bool bit) { mask = (mask << 1) + (bit ? 1 : 0); };
  // True when at least one component of the type is present and none outside it is. 161 is 128 +
  // 32 + 1, so it accepts any mix of Y, M and D.
  auto isType = [&](int type) { return !(~type & mask) && (type & mask); };
  for (char32_t c : U32(U"YXMxWwdD")) shift(has(c));
  // 130 stands for Y and d, 84 for X, x and w, and 72 for X and W. A year alone fits the first
  // form and is taken as such.
  bool dateA = isType(161), dateB = !dateA && isType(130), dateC = isType(84), dateD = !dateC && isType(72);
  mask = 0;
  for (char32_t c : U32(U"PHhmsf")) shift(has(c));
  // With "PHhmsf" 23 covers H, m, s and f, and 47 covers P, h, m, s and f.
  bool timeA = isType(23), timeB = !timeA && isType(47);
  U32 dateComps = dateB ? U"YD" : dateC ? U"XxwF" : dateD ? U"XWF" : U"YMD";
  U32 timeComps = timeB ? U"Phmsf" : U"Hmsf";
  U32 all = dateComps + timeComps;
  double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  bool startSpecified = false, endSpecified = false;
  // Goes from the largest unit to the smallest. Units missing before the first given one come from
  // the current UTC time, and those after it get their lowest value; a given unit after such a gap
  // is D3136. "[H01]:[m01]" therefore means today with zero seconds, while year and day without a
  // month fail.
  for (char32_t c : all) {
    if (!has(c)) {
      if (startSpecified) {
        comps[c] = (c == U'M' || c == U'D' || c == U'd') ? 1 : 0;
        endSpecified = true;
      } else {
        comps[c] = fragment(now, c);
      }
    } else {
      startSpecified = true;
      if (endSpecified) fail("D3136");
    }
  }
  // utc counts months from 0, the picture from 1.
  if (comps[U'M'] > 0) comps[U'M'] -= 1;
  else comps[U'M'] = 0;
  if (dateB) {
    // A day of the year is turned into month and day by counting from January 1: day 60 of 2024 is
    // February 29.
    double first = utc(comps[U'Y'], 0);
    Civil c = civil(first + (comps[U'd'] - 1) * kDay);
    comps[U'M'] = c.month - 1;
    comps[U'D'] = c.day;
  }
  // Dates given by week end here, so utc below works only from year, month and day.
  if (dateC || dateD) fail("D3136");
  if (timeB) {
    // 12 am is hour 0 and 12 pm is hour 12, so 12 is set to 0 before the afternoon adds its 12
    // hours.
    comps[U'H'] = comps[U'h'] == 12 ? 0 : comps[U'h'];
    if (comps[U'P'] == 1) comps[U'H'] += 12;
  }
  double ms = utc(comps[U'Y'], comps[U'M'], comps[U'D'], comps[U'H'], comps[U'm'], comps[U's'], comps[U'f']);
  double z = has(U'Z') ? comps[U'Z'] : has(U'z') ? comps[U'z'] : 0;
  // The zone value is in minutes ahead of UTC, so it is subtracted.
  if (z) ms -= z * 60000;
  if (std::isnan(ms)) return Value();
  return Value::number(ms);
}

}  // namespace jsonata
