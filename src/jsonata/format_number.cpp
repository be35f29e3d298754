// Number pictures: $formatNumber, and the rounding it shares with $round.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "jsonata/evaluator.h"
#include "jsonata/format.h"
#include "jsonata/format_picture.h"

namespace jsonata {

namespace {

// The text slices of one sub-picture: split cuts them, validate checks them and analyse turns them
// into counts. The exponent slice is read only when hasExponent is set.
struct Parts {
  U32 prefix, suffix, active, mantissa, integer, fractional, sub;
  bool hasExponent = false;
  U32 exponent;
};

// Digit counts and grouping rules derived from one sub-picture. When regularGrouping is 0, the
// separators go to the positions in intGroups instead, each counted in digits from the decimal
// separator.
struct Vars {
  std::vector<int> intGroups;
  int regularGrouping = 0;
  int minInt = 0, scaling = 0;
  U32 prefix, suffix, picture;
  std::vector<int> fracGroups;
  int minFrac = 0, maxFrac = 0, minExp = 0;
};

size_t count(const U32& s, char32_t c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

// x * 10^places computed on the decimal text, so 0.125 shifted by 2 is
// exactly 12.5 (a binary multiplication may land just beside it).
double shiftDecimal(double x, double places) {
  std::string s = numberToString(x);
  size_t e = s.find('e');
  double exp = places;
  std::string mant = s;
  // A text such as 1.5e-7 already has an exponent, and a second one could not be parsed. It is
  // therefore added to places: shifted by 2 the text becomes 1.5e-5.
  if (e != std::string::npos) {
    mant = s.substr(0, e);
    exp += std::atof(s.c_str() + e + 1);
  }
  std::string t = mant + "e" + numberToString(exp);
  return std::strtod(t.c_str(), nullptr);
}

}  // namespace

// Shifts the wanted digit to the units place, rounds there and shifts back, so negative places
// round to tens or hundreds: 150 at -2 becomes 1.5, then 2, then 200.
double roundHalfEven(double x, double places) {
  double v = places != 0 ? shiftDecimal(x, places) : x;
  double r = std::floor(v + 0.5);
  // floor(v + 0.5) sends ties upward, so an odd result of a tie steps down to the even neighbour:
  // 2.5 gives 3 and then 2, while 3.5 stays at 4. The fabs around fmod is needed because fmod(-1,
  // 2) is -1.
  if (std::fabs(r - v) == 0.5 && std::fabs(std::fmod(r, 2)) == 1) r -= 1;
  if (places != 0) r = shiftDecimal(r, -places);
  return r == 0 ? 0 : r;  // no negative zero
}

// Works in two stages: the picture is split, validated and analysed into Vars, then the digits are
// printed, trimmed, padded and grouped to fit them. Throws a D308x or D309x error for a malformed
// picture.
std::string formatNumber(double value, const std::string& pictureUtf8, const Value& options) {
  std::map<std::string, U32> p = {{"decimal-separator", U"."}, {"grouping-separator", U","}, {"exponent-separator", U"e"},
                                  {"infinity", U"Infinity"},  {"minus-sign", U"-"},          {"NaN", U"NaN"},
                                  {"percent", U"%"},          {"per-mille", U"\u2030"},      {"zero-digit", U"0"},
                                  {"digit", U"#"},            {"pattern-separator", U";"}};
  // Options that are not strings are ignored, which leaves the default in place.
  options.forEachMember([&](std::string_view k, const Value& v) {
    if (v.isString()) p[std::string(k)] = toU32(v.str());
  });
  // The first code point of an option is what the picture is scanned for; an empty option gives 0.
  auto ch = [&](const char* k) -> char32_t { return p[k].empty() ? 0 : p[k][0]; };
  char32_t decSep = ch("decimal-separator"), grpSep = ch("grouping-separator"), expSep = ch("exponent-separator");
  char32_t minus = ch("minus-sign"), zero = ch("zero-digit"), digit = ch("digit"), patSep = ch("pattern-separator");
  char32_t percent = ch("percent"), permille = ch("per-mille");
  // The digits are the ten consecutive code points from the zero digit on, so a zero digit of
  // U+0660 accepts U+0660 to U+0669.
  auto isDigitFamily = [&](char32_t c) { return c >= zero && c < zero + 10; };
  auto isActive = [&](char32_t c) {
    return isDigitFamily(c) || c == decSep || c == expSep || c == grpSep || c == digit || c == patSep;
  };
  U32 picture = toU32(pictureUtf8);
  std::vector<U32> subs;
  {
    U32 cur;
    for (char32_t c : picture) {
      if (c == patSep) {
        subs.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    // The last piece is pushed even when empty, so subs has at least one entry. An empty picture
    // then fails in validate with D3085.
    subs.push_back(cur);
  }
  if (subs.size() > 2) fail("D3080");

  // The prefix ends at the first active character and the suffix starts after the last one:
  // "$#,##0.00" has prefix "$" and an empty suffix. The exponent separator does not end either of
  // them, since it may be a letter of ordinary text.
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
    long ae = std::max(0L, static_cast<long>(sub.size()) - static_cast<long>(r.suffix.size()));
    // Without an active character, prefix and suffix both take the whole text. For "abc" as is 3
    // and ae is 0, and the swap makes "abc" the active part, which validate rejects.
    if (as > ae) std::swap(as, ae);
    r.active = sub.substr(static_cast<size_t>(as), static_cast<size_t>(ae - as));
    size_t ep = sub.find(expSep, r.prefix.size());
    if (ep == U32::npos || ep > sub.size() - r.suffix.size()) {
      r.mantissa = r.active;
    } else {
      r.mantissa = r.active.substr(0, ep);
      r.exponent = ep + 1 <= r.active.size() ? r.active.substr(ep + 1) : U32();
      r.hasExponent = true;
    }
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

  // A later test overwrites the code of an earlier one, so the order of the tests decides what is
  // reported: "#..#%%" breaks D3081 and D3082 and fails with D3082.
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
    size_t dp = s.find(decSep);
    if (dp != U32::npos) {
      if ((dp > 0 && s[dp - 1] == grpSep) || (dp + 1 < s.size() && s[dp + 1] == grpSep)) err = "D3087";
    } else if (!r.integer.empty() && r.integer.back() == grpSep) {
      err = "D3088";
    }
    for (size_t i = 0; i + 1 < s.size(); ++i)
      if (s[i] == grpSep && s[i + 1] == grpSep) err = "D3089";
    // In the integer part optional digits must come before mandatory ones, so "0#" fails; the
    // fractional test below is the mirror image and rejects "0.#0".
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
      bool bad = r.exponent.empty();
      for (char32_t c : r.exponent)
        if (!isDigitFamily(c)) bad = true;
      if (bad) err = "D3093";
    }
    if (err) fail(err);
  };

  auto analyse = [&](const Parts& r) {
    Vars v;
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
    // Each integer separator is recorded as the number of digit places to its right: "#,###,##0"
    // gives 6 and 3.
    v.intGroups = positions(r.integer, false);
    if (!v.intGroups.empty()) {
      // Grouping is regular when the positions are exactly the multiples of their common divisor.
      // 6 and 3 give 3, which then repeats for longer numbers; 5 and 3 give 1, and 1 is not among
      // them, so it stays 0.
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
    // Taken before minInt is adjusted below: for "#.0e0" scaling stays 0 although minInt becomes
    // 1, so the mantissa is scaled to between 0.1 and 1.
    v.scaling = v.minInt;
    for (char32_t c : r.fractional) {
      if (isDigitFamily(c)) ++v.minFrac;
      if (isDigitFamily(c) || c == digit) ++v.maxFrac;
    }
    if (v.minInt == 0 && v.maxFrac == 0) {
      if (r.hasExponent) v.minFrac = v.maxFrac = 1;
      else v.minInt = 1;
    }
    if (r.hasExponent && v.minInt == 0 && r.integer.find(digit) != U32::npos) v.minInt = 1;
    // Guarantees that at least one digit is printed: "#.##" formats 0 as ".0".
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
  // Both sub-pictures are checked whatever the sign of the value, so a bad negative picture fails
  // for positive numbers too.
  for (const auto& r : parts) validate(r);
  std::vector<Vars> vars;
  for (const auto& r : parts) vars.push_back(analyse(r));
  // A lone sub-picture serves negative numbers with a minus sign before its prefix. With two, the
  // second shows the sign by itself: "0;(0)" formats -5 as "(5)".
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
    double maxM = std::pow(10, pic.scaling), minM = std::pow(10, pic.scaling - 1);
    mantissa = std::fabs(mantissa);
    // Brings the mantissa into the window while counting the exponent: for "0.0e0" the window is 1
    // to 10, and 1234 becomes 1.234 with exponent 3. Zero skips the loop, and the bound of 400
    // ends the second one for infinity.
    while (mantissa != 0 && mantissa < minM && exponent > -400) {
      mantissa *= 10;
      exponent -= 1;
    }
    while (mantissa > maxM && exponent < 400) {
      mantissa /= 10;
      exponent += 1;
    }
  }
  double rounded = roundHalfEven(mantissa, pic.maxFrac);
  auto makeString = [&](double v, int dp) {
    char buf[512];
    // Prints the magnitude, because the sign comes from the prefix or, for exponents, is added
    // separately.
    std::snprintf(buf, sizeof buf, "%.*f", dp, std::fabs(v));
    U32 s = toU32(buf);
    if (zero != U'0')
      for (auto& c : s)
        if (c >= U'0' && c <= U'9') c = zero + (c - U'0');
    return s;
  };
  U32 s = makeString(rounded, pic.maxFrac);
  size_t dot = s.find(U'.');
  // With no fraction digits printf writes no dot, so a separator is appended; the padding and
  // grouping below measure from it.
  if (dot == U32::npos) s += decSep;
  else s[dot] = decSep;
  while (!s.empty() && s.front() == zero) s.erase(0, 1);
  while (!s.empty() && s.back() == zero) s.pop_back();
  // After the zeros are trimmed, both sides are filled up to their minimum: 1.5 in "000.00" is
  // "1.5" here, gets padLeft 2 and padRight 1, and becomes "001.50".
  long dp = static_cast<long>(s.find(decSep));
  long padLeft = pic.minInt - dp;
  long padRight = pic.minFrac - (static_cast<long>(s.size()) - dp - 1);
  if (padLeft > 0) s = U32(static_cast<size_t>(padLeft), zero) + s;
  if (padRight > 0) s += U32(static_cast<size_t>(padRight), zero);
  dp = static_cast<long>(s.find(decSep));
  if (pic.regularGrouping > 0) {
    // Inserting from right to left keeps the remaining positions valid. Seven digits in threes
    // give (7 - 1) / 3 = 2 separators, at 4 and 1; the -1 prevents a leading separator for six
    // digits.
    long groups = (dp - 1) / pic.regularGrouping;
    for (long g = 1; g <= groups; ++g) s.insert(static_cast<size_t>(dp - g * pic.regularGrouping), 1, grpSep);
  } else {
    // These positions run from left to right, so dp moves on by one per separator: 1234567 with 5
    // and 3 is cut at 2, then at 8 - 3 = 5, giving "12,34,567".
    for (int pos : pic.intGroups) {
      if (dp - pos >= 0) s.insert(static_cast<size_t>(dp - pos), 1, grpSep);
      ++dp;
    }
  }
  dp = static_cast<long>(s.find(decSep));
  for (int pos : pic.fracGroups) {
    size_t at = static_cast<size_t>(pos + dp + 1);
    if (at <= s.size()) s.insert(at, 1, grpSep);
  }
  // Drops the separator again when no fraction digits follow it.
  if (pic.fracGroups.empty() && !s.empty() && s.back() == decSep) s.pop_back();
  if (hasExp) {
    U32 e = makeString(exponent, 0);
    long pad = pic.minExp - static_cast<long>(e.size());
    if (pad > 0) e = U32(static_cast<size_t>(pad), zero) + e;
    // Writes the option's full text, whereas the picture was scanned for its first code point.
    s += p["exponent-separator"];
    if (exponent < 0) s += minus;
    s += e;
  }
  return toUtf8(pic.prefix + s + pic.suffix);
}

}  // namespace jsonata
