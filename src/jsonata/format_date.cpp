// Date pictures: $fromMillis (formatDateTime) and $toMillis (parseDateTime).
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "base/strings.h"
#include "jsonata/evaluator.h"
#include "jsonata/format.h"
#include "jsonata/format_picture.h"

namespace jsonata {

namespace {

// Converts between text and an instant held as a double of milliseconds since 1970 UTC, using its
// own calendar arithmetic rather than the platform's local time. Both directions first compile a
// picture into a list of Marker entries. Formatting shifts the instant by the offset, then walks
// the markers and reads each component through fragment. Parsing turns each marker into a regex
// group with a converter, collects the converted components in a map, fills the gaps and joins
// them with utc. Without a picture, formatting uses a built-in ISO picture and parsing takes a
// separate ISO 8601 path.
constexpr double kDay = 86400000.0;

// Days since 1970-01-01 for a proleptic Gregorian date (month 1..12).
double daysFromCivil(double y, double m, double d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year. For 1970-01-01 this gives y 1969, era 4, yoe 369 and doy 306, so
  // doe is 135080 and 584388 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  // Rounding down, not towards zero, keeps yoe in 0..399 for negative years too.
  double era = std::floor(y / 400);
  double yoe = y - era * 400;
  double mp = std::fmod(m + 9, 12);
  double doy = std::floor((153 * mp + 2) / 5) + d - 1;
  double doe = yoe * 365 + std::floor(yoe / 4) - std::floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

// Date.UTC with month 0-based and overflow like the reference runtime.
double utc(double y, double mon0, double d = 1, double h = 0, double mi = 0, double s = 0, double ms = 0) {
  // Months outside 0..11 carry into the year: 12 becomes January of the next year and -1 becomes
  // December of the year before, where fmod leaves -1 and the line below adds 12.
  double ym = y + std::floor(mon0 / 12);
  double mn = std::fmod(mon0, 12);
  if (mn < 0) mn += 12;
  // The day is added to the first of the month instead of being checked, so 31 February 2024 comes
  // out as 2 March. Hours and smaller units carry over the same way.
  return (daysFromCivil(ym, mn + 1, 1) + d - 1) * kDay + h * 3600000 + mi * 60000 + s * 1000 + ms;
}

struct Civil {
  int year, month, day;  // month 1..12
  int hour, minute, second, millis;
  int weekday;           // 0 Sunday .. 6 Saturday
};

// Inverse of utc, by the same March-based calendar. The input is taken as UTC, so a caller that
// wants local time shifts the instant first.
Civil civil(double millis) {
  // Rounding down keeps rem at zero or above before 1970: -1 ms is day -1 with rem 86399999, which
  // reads as 23:59:59.999 on 31 December 1969.
  double days = std::floor(millis / kDay);
  double rem = millis - days * kDay;
  double z = days + 719468;
  double era = std::floor(z / 146097);
  double doe = z - era * 146097;
  double yoe = std::floor((doe - std::floor(doe / 1460) + std::floor(doe / 36524) - std::floor(doe / 146096)) / 365);
  double y = yoe + era * 400;
  double doy = doe - (365 * yoe + std::floor(yoe / 4) - std::floor(yoe / 100));
  double mp = std::floor((5 * doy + 2) / 153);
  double d = doy - std::floor((153 * mp + 2) / 5) + 1;
  double m = mp < 10 ? mp + 3 : mp - 9;
  Civil c;
  c.year = static_cast<int>(y + (m <= 2 ? 1 : 0));
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600000);
  c.minute = static_cast<int>(std::fmod(rem, 3600000) / 60000);
  c.second = static_cast<int>(std::fmod(rem, 60000) / 1000);
  c.millis = static_cast<int>(std::fmod(rem, 1000));
  // Day 0 was a Thursday, hence the 4. Days before -4 give a negative remainder, which is lifted
  // by 7: day -5 gives -1, then 6, a Saturday.
  double wd = std::fmod(days + 4, 7);
  if (wd < 0) wd += 7;
  c.weekday = static_cast<int>(wd);
  return c;
}

const char* kMonths[] = {"January", "February", "March", "April", "May", "June", "July",
                         "August", "September", "October", "November", "December"};
// The empty first entry lets fragment's weekday numbers, 1 Monday to 7 Sunday, index the table
// directly. kMonths has no such entry and needs month - 1.
const char* kDays[] = {"", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Midnight of the Monday that opens week 1 of the given month, or of the year when month0 is 0.
// Week 1 is the first with at least four days in the period. 1 January 2021 is a Friday (5), so
// the week opens on 4 January; 1 January 2020 is a Wednesday (3), so it opens on 30 December 2019.
double startOfFirstWeek(int year, int month0) {
  double jan1 = utc(year, month0);
  int dow = civil(jan1).weekday;
  if (dow == 0) dow = 7;
  return dow > 4 ? jan1 + (8 - dow) * kDay : jan1 - (dow - 1) * kDay;
}
// Both month steppers take a 0-based month and change their arguments in place, so callers pass
// copies.
void nextMonth(int& y, int& m) { if (m == 11) { ++y; m = 0; } else ++m; }
void prevMonth(int& y, int& m) { if (m == 0) { --y; m = 11; } else --m; }
double deltaWeeks(double start, double end) { return (end - start) / (kDay * 7) + 1; }

// One piece of a compiled picture: literal text, or a component with its presentation. For a
// literal only text is meaningful. A width of -1 means not given, a parseWidth of 0 means no fixed
// width, and n is the number of year digits to keep, -1 for all.
struct Marker {
  bool literal = false;
  U32 text;
  char32_t component = 0;
  U32 pres1, pres2;
  bool ordinal = false;
  int names = 0;  // 0 none, 1 upper, 2 lower, 3 title
  bool hasIntFormat = false;
  IntFormat fmt;
  int parseWidth = 0;
  bool hasWidth = false;
  int minWidth = -1, maxWidth = -1;
  int n = -1;
};

// Splits a picture into literals and bracketed components. Throughout the scan, start marks the
// first character not yet emitted, so each branch must move it past what it has consumed.
std::vector<Marker> analyseDatePicture(const U32& pic) {
  std::vector<Marker> spec;
  auto addLiteral = [&](size_t start, size_t end) {
    if (end > start) {
      U32 lit = pic.substr(start, end - start);
      U32 out;
      for (size_t i = 0; i < lit.size(); ++i) {
        out += lit[i];
        // A doubled closing bracket in literal text stands for one, so the second is skipped.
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
      for (char32_t c : raw)
        if (c != U' ' && c != U'\t' && c != U'\n' && c != U'\r') marker += c;
      Marker d;
      d.component = marker.empty() ? 0 : marker[0];
      // The last comma separates the width, so earlier ones stay in the presentation: [Y9,999,*]
      // has presentation 9,999 and width *.
      size_t comma = marker.rfind(U',');
      U32 presMod;
      if (comma != U32::npos) {
        U32 w = marker.substr(comma + 1);
        size_t dash = w.find(U'-');
        U32 mn = dash == U32::npos ? w : w.substr(0, dash);
        U32 mx = dash == U32::npos ? U32() : w.substr(dash + 1);
        // A star, an empty text or a missing part means no limit and becomes -1: *-3 gives minimum
        // -1 and maximum 3, and a plain 2 gives minimum 2 and maximum -1.
        auto parseW = [](const U32& s, bool present) {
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
      // A single character is always the first modifier, so [Da] asks for letters. Only in longer
      // text is a trailing a, t, c or o split off as the second one: [D1o] becomes 1 and o.
      if (presMod.size() == 1) {
        d.pres1 = presMod;
      } else if (presMod.size() > 1) {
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
        // Only a component without a modifier is checked here. An unknown letter that has one
        // passes through and is rejected later by the formatter or the parser.
        auto it = kDefaults.find(d.component);
        if (it == kDefaults.end()) {
          Error e("D3132", -1);
          e.value = "\"" + toUtf8(U32(1, d.component)) + "\"";
          e.hasValue = true;
          throw e;
        }
        d.pres1 = it->second;
      }
      if (d.pres1[0] == U'n') d.names = 2;
      else if (d.pres1[0] == U'N') d.names = d.pres1.size() > 1 && d.pres1[1] == U'n' ? 3 : 1;
      else if (U32(U"YMDdFWwXxHhmsf").find(d.component) != U32::npos) {
        U32 ip = d.pres1;
        // The second modifier is joined on again after a semicolon, the form analyseInteger takes,
        // so [D1o] is analysed as 1;o.
        if (!d.pres2.empty()) ip += U";" + d.pres2;
        d.fmt = analyseInteger(ip);
        d.hasIntFormat = true;
        if (d.hasWidth && d.minWidth >= 0 && d.fmt.mandatoryDigits < d.minWidth) d.fmt.mandatoryDigits = d.minWidth;
        // A maximum width sets the digits kept for a year. Otherwise the picture's digit count
        // does, from two digits up: [Y01] keeps 2, while [Y] defaults to a single 1 and keeps the
        // whole year.
        if (d.component == U'Y') {
          d.n = -1;
          if (d.hasWidth && d.maxWidth >= 0) {
            d.n = d.maxWidth;
            d.fmt.mandatoryDigits = d.n;
          } else {
            int w = d.fmt.mandatoryDigits + d.fmt.optionalDigits;
            if (w >= 2) d.n = w;
          }
        }
        // With no literal between two numbers, the earlier one must have a fixed width, or its
        // greedy digits would swallow the next. In [Y0001][M01][D01] the year takes 4 digits and
        // the month 2, so 20240315 splits properly. This must run before the push, while back() is
        // still the earlier marker.
        if (!spec.empty() && spec.back().hasIntFormat) spec.back().parseWidth = spec.back().fmt.mandatoryDigits;
      }
      // Offsets keep their format, but hasIntFormat stays false so that parsing sends them to its
      // own offset branch.
      if (d.component == U'Z' || d.component == U'z') {
        d.fmt = analyseInteger(d.pres1);
        d.hasIntFormat = false;
      }
      spec.push_back(d);
      start = pos + 1;
    }
    ++pos;
  }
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
    // Day of the year, as the distance between two midnights: 1 March 2024 is 60 days after 1
    // January and gives 61.
    case U'd': return (utc(c.year, c.month - 1, c.day) - utc(c.year, 0)) / kDay + 1;
    case U'F': return c.weekday == 0 ? 7 : c.weekday;
    case U'W': {
      double start = startOfFirstWeek(c.year, 0);
      double today = utc(c.year, c.month - 1, c.day);
      double week = deltaWeeks(start, today);
      // The fraction makes this true from the Tuesday of week 52 on, so the inner test decides
      // whether the next year's week 1 has begun. 31 December 2019 gives 53.14 but lies past 30
      // December, so it is week 1. 1 January 2021 gives 0.57 and is recounted from 2020's first
      // week, giving 53.
      if (week > 52) {
        if (today >= startOfFirstWeek(c.year + 1, 0)) week = 1;
      } else if (week < 1) {
        week = deltaWeeks(startOfFirstWeek(c.year - 1, 0), today);
      }
      return std::floor(week);
    }
    // The year that owns the week, which can differ from the calendar year near its ends: 1
    // January 2021 belongs to 2020.
    case U'X': {
      double start = startOfFirstWeek(c.year, 0), end = startOfFirstWeek(c.year + 1, 0);
      if (millis < start) return c.year - 1;
      if (millis >= end) return c.year + 1;
      return c.year;
    }
    // The week rule applied to months. 1 March 2024 lies before March's first week, which opens on
    // the 4th, so it is counted from February's start on 29 January and gives 5.
    case U'w': {
      int y = c.year, m = c.month - 1;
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
    // The month that owns the week, 1-based: 1 March 2024 gives 2. The step functions work on
    // 0-based months, hence the + 1 on each result.
    case U'x': {
      int y = c.year, m = c.month - 1;
      double start = startOfFirstWeek(y, m);
      int ny = y, nm = m;
      nextMonth(ny, nm);
      double end = startOfFirstWeek(ny, nm);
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

// Title case needs no work because the name tables are already written that way.
std::string applyNameCase(std::string s, int names) {
  if (names == 1) return upper(s);
  if (names == 2) return base::ToLowerASCII(s);
  return s;
}

}  // namespace

std::string formatDateTime(double millis, const Value& picture, const Value& timezone) {
  double offH = 0, offM = 0;
  // The zone is read as one signed hhmm number: +0530 becomes 530, then 5 hours and 30 minutes.
  // Without a string both stay 0, which means UTC.
  if (timezone.isString()) {
    double off = static_cast<double>(std::strtol(std::string(timezone.str()).c_str(), nullptr, 10));
    offH = std::floor(off / 100);
    offM = std::fmod(off, 100);
  }
  // Compiled once, on first use, and kept through a pointer so that no destructor runs at exit.
  // The trailing t makes a zero offset print as Z.
  static const std::vector<Marker>* iso = new std::vector<Marker>(
      analyseDatePicture(U"[Y0001]-[M01]-[D01]T[H01]:[m01]:[s01].[f001][Z01:01t]"));
  std::vector<Marker> local;
  const std::vector<Marker>* spec = iso;
  if (picture.isString()) {
    local = analyseDatePicture(toU32(picture.str()));
    spec = &local;
  }
  // The local clock is read by moving the instant and treating the result as UTC; +0530 adds
  // 19800000 ms. Every component must use shifted, while the offset itself is printed from offH
  // and offM.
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
      // Keeps the last n digits of the year: 2024 under [Y01] gives 24.
      if (c == U'Y' && m.n != -1) v = std::fmod(v, std::pow(10, m.n));
      if (m.names) {
        std::string name;
        if (c == U'M' || c == U'x') name = kMonths[static_cast<int>(v) - 1];
        else if (c == U'F') name = kDays[static_cast<int>(v)];
        else {
          Error e("D3133", -1);
          e.value = "\"" + toUtf8(U32(1, c)) + "\"";
          e.hasValue = true;
          throw e;
        }
        name = applyNameCase(name, m.names);
        // Names are only cut, not padded: [MNn,*-3] turns March into Mar. They are plain ASCII, so
        // bytes and characters agree.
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
        s = formatIntegerWith(offset, m.fmt);
      } else {
        int nd = m.fmt.mandatoryDigits;
        // One or two digits ask for hours, with minutes added only when they are not zero: +0530
        // under [Z01] ends in :30, while +0500 shows no minutes. Three or four digits print the
        // hhmm number in one piece.
        if (nd == 1 || nd == 2) {
          s = formatIntegerWith(offH, m.fmt);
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
      if (offset >= 0) s = "+" + s;
      if (c == U'z') s = "GMT" + s;
      // Must come last, because Z replaces the whole text, including the sign and the GMT prefix.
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
    // strchr also finds the terminating zero of its own list, so the second test keeps a NUL
    // character from being escaped.
    if (std::strchr(".*+?^${}()|[]\\", c) && c) out += '\\';
    out += c;
  }
  return out;
}

// How one marker is read back. The regex must hold no capturing group, because parseDateTime finds
// part i at group i + 1. A literal leaves parse empty, and its text is matched but yields no
// value.
struct ParsePart {
  std::string regex;
  char32_t component = 0;
  std::function<double(const std::string&)> parse;
};

// Builds the pattern and the converter for a number in the marker's presentation. n and parseWidth
// matter only for decimal digits.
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
      for (int i = 0; i < 20; ++i) alts += base::ToLowerASCII(kFew[i]) + "|" + base::ToLowerASCII(kOrdinals[i]) + "|";
      for (int i = 0; i < 8; ++i) {
        std::string d = base::ToLowerASCII(kDecades[i]);
        // Ordinal tens are made by replacing the final y: twenty gives twentieth. Separators are
        // alternatives of their own, so twenty-first matches as three pieces.
        alts += d + "|" + d.substr(0, d.size() - 1) + "ieth|";
      }
      alts += "hundred|hundredth|thousand|thousandth|million|millionth|billion|billionth|trillion|trillionth|and|[\\-, ]";
      p.regex = "(?:" + alts + ")+";
      p.parse = [](const std::string& v) { return wordsToNumber(base::ToLowerASCII(v)); };
      break;
    }
    case Primary::Decimal: {
      std::string occ = "+";
      // Without optional digits exactly n are required; otherwise the optional ones may be absent,
      // so n 4 with 2 optional digits accepts 2 to 4. A fixed parseWidth takes precedence over
      // this.
      if (n > 0) occ = f.optionalDigits == 0 ? "{" + std::to_string(n) + "}"
                                             : "{" + std::to_string(n - f.optionalDigits) + "," + std::to_string(n) + "}";
      p.regex = "[0-9]";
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
    case Primary::Sequence: failUnknownSequence(f.token);
  }
  return p;
}

// Gate for parseIso, which subtracts '0' from characters and steps over the time's colons without
// looking at them.
bool isIso8601(const std::string& s) {
  static const RE2 re("^\\d{4}(-[01]\\d)*(-[0-3]\\d)*(T[0-2]\\d:[0-5]\\d:[0-5]\\d)*(\\.\\d+)?([+-][0-2]\\d:?[0-5]\\d|Z)?$");
  return RE2::FullMatch(s, re);
}

// Reads text that isIso8601 has accepted. Absent parts keep their defaults, so 2024 alone means
// midnight UTC on 1 January. NaN reports a part out of range.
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
  // The pattern still admits values such as month 19, which are refused here. The day is not
  // compared with the month's length, and hour 24 is accepted and carries into the next day
  // through utc.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 24 || mi > 59 || sec > 59) return Value::number(NAN);
  // The small addend stops a product just below a whole millisecond from being rounded down to the
  // one before. The offset is subtracted because the text gives local time: +05:30 takes off 330
  // minutes.
  double ms = utc(Y, M - 1, D, h, mi, sec) + std::floor(frac * 1000 + 1e-9) - off * 60000;
  return Value::number(ms);
}

}  // namespace

// Malformed ISO text raises D3110, whereas text that does not match a given picture returns an
// empty Value. Errors in the picture itself are raised before the text is looked at.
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
        std::string v = isz ? v0.substr(3) : v0;
        double oh = 0, om = 0;
        if (!sepS.empty()) {
          size_t at = v.find(sepS);
          oh = static_cast<double>(std::strtol(v.substr(0, at).c_str(), nullptr, 10));
          om = static_cast<double>(std::strtol(v.substr(at + sepS.size()).c_str(), nullptr, 10));
        } else {
          // Without a separator the digit count decides, sign excluded: up to two digits are
          // hours, and beyond that the first two are hours and the rest minutes. +0530 splits into
          // +05 and 30, giving 330.
          size_t nd = v.size() - 1;
          if (nd <= 2) oh = static_cast<double>(std::strtol(v.c_str(), nullptr, 10));
          else {
            oh = static_cast<double>(std::strtol(v.substr(0, 3).c_str(), nullptr, 10));
            om = static_cast<double>(std::strtol(v.substr(3).c_str(), nullptr, 10));
          }
        }
        return oh * 60 + om;
      };
    } else if (m.hasIntFormat) {
      p = integerMatcher(m.fmt, m.n, m.parseWidth);
      // Replaces the integer converter, since the digits' position counts here: 5 means 500 ms and
      // 007 means 7 ms. Digits past the third are dropped.
      if (m.component == U'f') {
        // fractional seconds are a decimal fraction of a second
        p.parse = [](const std::string& v) {
          std::string digits;
          for (char c : v)
            if (c >= '0' && c <= '9') digits += c;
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
        std::string lv = base::ToLowerASCII(v);
        if (comp == U'M' || comp == U'x') {
          for (int i = 0; i < 12; ++i) {
            std::string name = base::ToLowerASCII(kMonths[i]);
            // Names are cut to the same maximum width as in formatting, so [MNn,*-3] expects Mar
            // and not March.
            if (maxW > 0) name = name.substr(0, static_cast<size_t>(maxW));
            if (name == lv) return i + 1;
          }
        } else if (comp == U'F') {
          for (int i = 1; i < 8; ++i) {
            std::string name = base::ToLowerASCII(kDays[i]);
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
    // Set after the branches, because the integer branch assigns a whole new part and would wipe
    // an earlier value.
    p.component = m.component;
    parts.push_back(std::move(p));
  }
  std::string regex;
  for (const auto& p : parts) regex += "(" + p.regex + ")";
  RE2::Options opt;
  opt.set_case_sensitive(false);
  opt.set_log_errors(false);
  RE2 re(regex, opt);
  if (!re.ok()) return Value();
  int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n) + 1);
  // The whole text has to match, so leading or trailing extras also end here.
  if (!re.Match(text, 0, text.size(), RE2::ANCHOR_BOTH, sub.data(), n + 1)) return Value();
  // Our part groups are the outermost ones, in order; nested groups inside
  // part regexes are non-capturing.
  std::map<char32_t, double> comps;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].parse) continue;
    const auto& sp = sub[i + 1];
    // When a component occurs twice in the picture, the last one wins.
    comps[parts[i].component] = parts[i].parse(std::string(sp.data(), sp.size()));
  }
  if (comps.empty()) return Value();
  auto has = [&](char32_t c) { return comps.count(c) > 0; };
  int mask = 0;
  auto shift = [&](bool bit) { mask = (mask << 1) + (bit ? 1 : 0); };
  // True when at least one listed component is present and none outside the type is; the type need
  // not be complete. The bits follow the order of the shift calls, with the last letter as 1.
  auto isType = [&](int type) { return !(~type & mask) && (type & mask); };
  for (char32_t c : U32(U"YXMxWwdD")) shift(has(c));
  // 161 is Y, M, D (128 + 32 + 1), 130 is Y, d (128 + 2), 84 is X, x, w (64 + 16 + 4) and 72 is X,
  // W (64 + 8). Both masks must be taken before the loop below, which adds missing components to
  // the map that has() reads.
  bool dateA = isType(161), dateB = !dateA && isType(130), dateC = isType(84), dateD = !dateC && isType(72);
  mask = 0;
  for (char32_t c : U32(U"PHhmsf")) shift(has(c));
  // 23 is H, m, s, f and 47 is P, h, m, s, f. Minutes alone fit both, and the 24-hour form wins.
  bool timeA = isType(23), timeB = !timeA && isType(47);
  U32 dateComps = dateB ? U"YD" : dateC ? U"XxwF" : dateD ? U"XWF" : U"YMD";
  U32 timeComps = timeB ? U"Phmsf" : U"Hmsf";
  U32 all = dateComps + timeComps;
  double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  bool startSpecified = false, endSpecified = false;
  // Walks from the largest unit to the smallest. Units before the first given one come from the
  // current UTC time, and those after it take their lowest value. [H01]:[m01] therefore means
  // today with zero seconds, and [Y0001] means 1 January. A given unit after a gap, such as year
  // and day without month, raises D3136.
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
  // utc takes a 0-based month, while pictures count from 1. A day-of-year date has no month yet
  // and gets 0 here.
  if (comps[U'M'] > 0) comps[U'M'] -= 1;
  else comps[U'M'] = 0;
  // Resolves the day of the year to a month and day: 61 in 2024 lands on 1 March.
  if (dateB) {
    double first = utc(comps[U'Y'], 0);
    Civil c = civil(first + (comps[U'd'] - 1) * kDay);
    comps[U'M'] = c.month - 1;
    comps[U'D'] = c.day;
  }
  if (dateC || dateD) fail("D3136");
  if (timeB) {
    // 12 counts as hour 0 before the afternoon's 12 is added, so 12 am is 0, 12 pm is 12 and 3 pm
    // is 15.
    comps[U'H'] = comps[U'h'] == 12 ? 0 : comps[U'h'];
    if (comps[U'P'] == 1) comps[U'H'] += 12;
  }
  double ms = utc(comps[U'Y'], comps[U'M'], comps[U'D'], comps[U'H'], comps[U'm'], comps[U's'], comps[U'f']);
  double z = has(U'Z') ? comps[U'Z'] : has(U'z') ? comps[U'z'] : 0;
  // The offset is in minutes and is subtracted to get from the text's local time to UTC.
  if (z) ms -= z * 60000;
  if (std::isnan(ms)) return Value();
  return Value::number(ms);
}

}  // namespace jsonata
