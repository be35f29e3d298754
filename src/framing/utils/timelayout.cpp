/*
 * Formats instants as text and parses text into instants, using layouts that spell out a reference
 * moment such as 2006-01-02 15:04:05. Both directions cut the layout with nextChunk: the literal
 * prefix is copied or matched, one element is handled, and the loop goes on with the suffix.
 * FormatTime first shifts the instant to its own offset and splits it into civil fields. The
 * parser gathers fields in layout order and combines them at the end, where AM/PM, defaults, the
 * day check and the zone offset are applied. ParseTime and TryParseTime share that parser and
 * differ in whether a failure builds a message.
 */
#include "framing/utils/timelayout.h"

#include <array>
#include <cstdlib>

#include "base/encoding.h"
#include "base/format.h"

namespace utils {

// Rounds the seconds down so that nanos is never negative: -1 ms gives s = 0 and r = -1, which
// becomes second -1 with 999000000 ns.
Instant Instant::FromUnixMilli(int64_t ms) {
  int64_t s = ms / 1000, r = ms % 1000;
  if (r < 0) {
    r += 1000;
    s--;
  }
  return FromUnix(s, static_cast<int32_t>(r * 1000000));
}

// Drops anything below a millisecond. With nanos counted forward from the second, second -1 and
// 999000000 ns give -1000 + 999 = -1.
int64_t Instant::UnixMilli() const { return unixSeconds * 1000 + nanos / 1000000; }

// Returns false and leaves out untouched when the count does not fit 64 bits. The last instant
// that fits is second 9223372036 with 854775807 ns.
bool Instant::UnixNanos(int64_t* out) const {
  int64_t r;
  if (__builtin_mul_overflow(unixSeconds, int64_t{1000000000}, &r)) return false;
  if (__builtin_add_overflow(r, int64_t{nanos}, &r)) return false;
  *out = r;
  return true;
}

namespace {

// Order matters: the formatter and the parser recognise the forms that write Z for UTC by the
// range kISO8601TZ to kISO8601ColonSecondsTZ, so a new element must not land inside it by
// accident.
enum Std {
  kNone,
  kLongMonth, kMonth, kNumMonth, kZeroMonth,
  kLongWeekDay, kWeekDay,
  kDay, kUnderDay, kZeroDay,
  kHour, kHour12, kZeroHour12,
  kMinute, kZeroMinute, kSecond, kZeroSecond,
  kLongYear, kYear,
  kPM, kpm,
  kTZ,
  kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ, kISO8601ColonSecondsTZ,
  kNumTZ, kNumSecondsTz, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ,
  kFracSecond0, kFracSecond9,
};

// One step through a layout: literal text, the element after it, and the rest. The views point
// into the layout, which must outlive them. With kNone the prefix is all that remained. The frac
// fields matter for fractional seconds only.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int fracDigits = 0;
  char fracSep = '.';
  std::string_view suffix;
};

// Keeps ordinary words from being read as abbreviations: "Month" starts with "Mon", but the
// lower-case "t" after it leaves the word literal.
bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
// Checks the bound itself, so callers may probe past the end of the text.
bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Splits layout at its first element.
Chunk nextChunk(std::string_view l) {
  auto at = [&](size_t i, size_t n, Std s) {
    return Chunk{l.substr(0, i), s, 0, '.', l.substr(i + n)};
  };
  for (size_t i = 0; i < l.size(); i++) {
    char c = l[i];
    std::string_view rest = l.substr(i);
    switch (c) {
      case 'J':
        if (rest.substr(0, 3) == "Jan") {
          if (rest.substr(0, 7) == "January") return at(i, 7, kLongMonth);
          if (!startsWithLower(rest.substr(3))) return at(i, 3, kMonth);
        }
        break;
      case 'M':
        if (rest.substr(0, 3) == "Mon") {
          if (rest.substr(0, 6) == "Monday") return at(i, 6, kLongWeekDay);
          if (!startsWithLower(rest.substr(3))) return at(i, 3, kWeekDay);
        }
        if (rest.substr(0, 3) == "MST") return at(i, 3, kTZ);
        break;
      case '0':
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          // Indexed by the second digit: "01" is the month, "02" the day, and so on to "06", the
          // two-digit year.
          static const Std zero[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return at(i, 2, zero[rest[1] - '1']);
        }
        break;
      case '1':
        // "15" has to be tried before a lone "1", or an hour would be split into a month and a
        // literal 5.
        if (rest.size() >= 2 && rest[1] == '5') return at(i, 2, kHour);
        return at(i, 1, kNumMonth);
      case '2':
        if (rest.substr(0, 4) == "2006") return at(i, 4, kLongYear);
        return at(i, 1, kDay);
      case '_':
        if (rest.size() >= 2 && rest[1] == '2') {
          // In "_2006" the underscore is literal text before a four-digit year, so it joins the
          // prefix. Without this test it would be read as the space-padded day "_2" followed by
          // "006".
          if (rest.substr(1, 4) == "2006") return Chunk{l.substr(0, i + 1), kLongYear, 0, '.', l.substr(i + 5)};
          return at(i, 2, kUnderDay);
        }
        break;
      case '3': return at(i, 1, kHour12);
      case '4': return at(i, 1, kMinute);
      case '5': return at(i, 1, kSecond);
      case 'P':
        if (rest.size() >= 2 && rest[1] == 'M') return at(i, 2, kPM);
        break;
      case 'p':
        if (rest.size() >= 2 && rest[1] == 'm') return at(i, 2, kpm);
        break;
      case '-':
        // Longer forms come before those they start with. If "-0700" were tried first, "-070000"
        // would match it and leave "00" behind as literal text.
        if (rest.substr(0, 7) == "-070000") return at(i, 7, kNumSecondsTz);
        if (rest.substr(0, 9) == "-07:00:00") return at(i, 9, kNumColonSecondsTZ);
        if (rest.substr(0, 5) == "-0700") return at(i, 5, kNumTZ);
        if (rest.substr(0, 6) == "-07:00") return at(i, 6, kNumColonTZ);
        if (rest.substr(0, 3) == "-07") return at(i, 3, kNumShortTZ);
        break;
      case 'Z':
        if (rest.substr(0, 7) == "Z070000") return at(i, 7, kISO8601SecondsTZ);
        if (rest.substr(0, 9) == "Z07:00:00") return at(i, 9, kISO8601ColonSecondsTZ);
        if (rest.substr(0, 5) == "Z0700") return at(i, 5, kISO8601TZ);
        if (rest.substr(0, 6) == "Z07:00") return at(i, 6, kISO8601ColonTZ);
        if (rest.substr(0, 3) == "Z07") return at(i, 3, kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
          char ch = rest[1];
          size_t j = 1;
          while (j < rest.size() && rest[j] == ch) j++;
          // A run of equal digits is a fraction only if no other digit follows. ".000" is three
          // fraction digits, while in "15.04" the 4 after the 0 keeps the dot literal and lets
          // "04" be found as the minute.
          if (!isDigitAt(rest, j)) {
            Chunk k{l.substr(0, i), ch == '0' ? kFracSecond0 : kFracSecond9, static_cast<int>(j - 1), c,
                    l.substr(i + j)};
            return k;
          }
        }
        break;
      default: break;
    }
  }
  return Chunk{l, kNone, 0, '.', {}};
}

const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Pads with zeros to width digits, not counting the sign: -5 at width 4 gives "-0005". Width 0
// means no padding.
void appendInt(std::string& b, int64_t x, int width) {
  if (x < 0) {
    b += '-';
    x = -x;
  }
  std::string d = std::to_string(x);
  if (static_cast<int>(d.size()) < width) b.append(static_cast<size_t>(width) - d.size(), '0');
  b += d;
}

struct Civil {
  int64_t year;
  unsigned month, day;
  int hour, min, sec;
  int weekday;  // 0 = Sunday
};

// Splits the instant as seen at its own offset. The day is rounded down so that times before 1970
// keep a non-negative time of day: local second -1 gives day -1 and 86399 s, which is 23:59:59.
Civil civilOf(const Instant& t) {
  int64_t local = t.unixSeconds + t.offsetSeconds;
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  Civil c{};
  base::CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.min = static_cast<int>(secs % 3600 / 60);
  c.sec = static_cast<int>(secs % 60);
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder is negative for days before 1969-12-28: day -5 gives -1, corrected to 6, a
  // Saturday.
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  return c;
}

}  // namespace

std::string FormatTime(const Instant& t, std::string_view layout) {
  Civil c = civilOf(t);
  std::string b;
  while (!layout.empty()) {
    Chunk k = nextChunk(layout);
    b += k.prefix;
    if (k.std == kNone) break;
    layout = k.suffix;
    // Twelve-hour clock: 0 and 12 both show as 12, and 13 shows as 1.
    int hr12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (k.std) {
      // The second modulo keeps negative years in 0 to 99: year -1 gives 99.
      case kYear: appendInt(b, ((c.year % 100) + 100) % 100, 2); break;
      case kLongYear: appendInt(b, c.year, 4); break;
      case kMonth: b += std::string_view(kLongMonths[c.month - 1]).substr(0, 3); break;
      case kLongMonth: b += kLongMonths[c.month - 1]; break;
      case kNumMonth: appendInt(b, c.month, 0); break;
      case kZeroMonth: appendInt(b, c.month, 2); break;
      case kWeekDay: b += std::string_view(kLongDays[c.weekday]).substr(0, 3); break;
      case kLongWeekDay: b += kLongDays[c.weekday]; break;
      case kDay: appendInt(b, c.day, 0); break;
      case kUnderDay:
        if (c.day < 10) b += ' ';
        appendInt(b, c.day, 0);
        break;
      case kZeroDay: appendInt(b, c.day, 2); break;
      case kHour: appendInt(b, c.hour, 2); break;
      case kHour12: appendInt(b, hr12, 0); break;
      case kZeroHour12: appendInt(b, hr12, 2); break;
      case kMinute: appendInt(b, c.min, 0); break;
      case kZeroMinute: appendInt(b, c.min, 2); break;
      case kSecond: appendInt(b, c.sec, 0); break;
      case kZeroSecond: appendInt(b, c.sec, 2); break;
      case kPM: b += c.hour >= 12 ? "PM" : "AM"; break;
      case kpm: b += c.hour >= 12 ? "pm" : "am"; break;
      case kTZ:
        // A zone name wins over the offset. Without one, offset 0 is written as UTC and others as
        // sign, hours and minutes: 19800 s is 330 minutes, so "+0530".
        if (!t.zone.empty()) {
          b += t.zone;
        } else if (t.offsetSeconds == 0) {
          b += "UTC";
        } else {
          int z = t.offsetSeconds / 60;
          b += z < 0 ? '-' : '+';
          if (z < 0) z = -z;
          appendInt(b, z / 60, 2);
          appendInt(b, z % 60, 2);
        }
        break;
      case kISO8601TZ: case kISO8601SecondsTZ: case kISO8601ShortTZ: case kISO8601ColonTZ:
      case kISO8601ColonSecondsTZ: case kNumTZ: case kNumSecondsTz: case kNumShortTZ: case kNumColonTZ:
      case kNumColonSecondsTZ: {
        bool iso = k.std >= kISO8601TZ && k.std <= kISO8601ColonSecondsTZ;
        // The ISO forms write Z for a zero offset; the numeric forms go on and write "+00:00" or
        // the like.
        if (iso && t.offsetSeconds == 0) {
          b += 'Z';
          break;
        }
        int z = t.offsetSeconds;
        b += z < 0 ? '-' : '+';
        // The sign is written first so that the divisions work on a positive number: -12600 s
        // gives "-", then 3 hours and 30 minutes.
        if (z < 0) z = -z;
        int h = z / 3600, m = z % 3600 / 60, s = z % 60;
        appendInt(b, h, 2);
        bool colon = k.std == kISO8601ColonTZ || k.std == kNumColonTZ || k.std == kISO8601ColonSecondsTZ ||
                     k.std == kNumColonSecondsTZ;
        bool shortForm = k.std == kISO8601ShortTZ || k.std == kNumShortTZ;
        if (!shortForm) {
          if (colon) b += ':';
          appendInt(b, m, 2);
        }
        if (k.std == kISO8601SecondsTZ || k.std == kNumSecondsTz || k.std == kISO8601ColonSecondsTZ ||
            k.std == kNumColonSecondsTZ) {
          if (colon) b += ':';
          appendInt(b, s, 2);
        }
        break;
      }
      case kFracSecond0:
      case kFracSecond9: {
        std::string digits = std::to_string(t.nanos);
        // nanos is padded to nine digits before being cut, or leading zeros would be lost: 5000000
        // ns becomes "005000000", and three digits of it are "005". Digits are cut, not rounded.
        digits.insert(0, 9 - digits.size(), '0');
        digits.resize(static_cast<size_t>(k.fracDigits));
        // The 9 form drops trailing zeros, and the separator too when nothing is left: 120 ms
        // under ".999" gives ".12", and a whole second gives no fraction.
        if (k.std == kFracSecond9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          if (digits.empty()) break;
        }
        b += k.fracSep;
        b += digits;
        break;
      }
      case kNone: break;
    }
  }
  return b;
}

namespace {

// One or two digits (exactly two when fixed).
bool getNum(std::string_view& v, bool fixed, int* out) {
  // v is shortened only on success. Unless fixed, a single digit is enough: "7:05" yields 7 and
  // leaves ":05".
  if (!isDigitAt(v, 0)) return false;
  if (!isDigitAt(v, 1)) {
    if (fixed) return false;
    *out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  *out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

// Compares ASCII letters without regard to case. A non-zero len compares just that many letters of
// each name, so the full tables also serve the abbreviations. On a match idx is the table position
// and v moves past the name; otherwise both stay unchanged.
bool lookupName(std::string_view& v, const char* const* names, size_t n, size_t len, int* idx) {
  for (size_t i = 0; i < n; i++) {
    std::string_view name(names[i]);
    if (len) name = name.substr(0, len);
    if (v.size() < name.size()) continue;
    bool eq = true;
    for (size_t k = 0; k < name.size() && eq; k++) {
      char a = v[k], b = name[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      eq = a == b;
    }
    if (eq) {
      *idx = static_cast<int>(i);
      v.remove_prefix(name.size());
      return true;
    }
  }
  return false;
}

// Length of a zone abbreviation at the start of v, or 0.
size_t zoneLen(std::string_view v) {
  if (v.size() < 3) return 0;
  // These two contain lower-case letters, so the count of capitals below would miss them.
  if (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST") return 4;
  if (v.substr(0, 3) == "GMT") {
    size_t n = 3;
    // GMT may carry a sign and one or two digits, as in "GMT+10", length 6. A sign without a digit
    // is left for the layout to match, and the length is 3.
    if (n < v.size() && (v[n] == '+' || v[n] == '-')) {
      size_t k = n + 1;
      while (k < v.size() && isDigitAt(v, k) && k - n <= 2) k++;
      if (k > n + 1) return k;
    }
    return 3;
  }
  if (v[0] == '+' || v[0] == '-') {  // numeric abbreviation such as +03
    size_t k = 1;
    while (isDigitAt(v, k)) k++;
    // Accepts exactly two digits ("+03") or four ("+0530") after the sign.
    return (k == 3 || k == 5) ? k : 0;
  }
  size_t n = 0;
  while (n < v.size() && v[n] >= 'A' && v[n] <= 'Z') n++;
  // Judged by the length of the run of capitals: any three letters pass, four must end in T (as in
  // CEST) or be WITA, five must end in T.
  switch (n) {
    case 3: return 3;
    case 4: return (v[3] == 'T' || v.substr(0, 4) == "WITA") ? 4 : 0;
    case 5: return v[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

// m must be 1 to 12, as it indexes the table. February has 29 days in 2000 but 28 in 1900.
int daysIn(unsigned m, int64_t y) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return d[m - 1];
}

}  // namespace

namespace {

// With quiet set, failures return one shared error without building a
// message: the tolerant parser tries dozens of layouts per text.
base::Error parseCore(std::string_view layout, std::string_view value, Instant* result, bool quiet) {
  static const base::Error kQuiet = base::Error::New("time does not match the layout");
  // The loop consumes layout and value, so the full texts are kept for the messages.
  const std::string_view origLayout = layout, origValue = value;
  int64_t year = 0;
  // -1 marks a month or day the layout never set. That differs from a parsed 0: a missing day
  // becomes 1, while a day "00" is rejected.
  int month = -1, day = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool pmSet = false, amSet = false, zoneSet = false;
  int zoneOffset = 0;
  std::string zoneName;
  auto fail = [&](std::string_view elem, std::string_view val) {
    if (quiet) return kQuiet;
    return base::Errorf("parsing time %s as %s: cannot parse %s as %s", base::Quote(origValue),
                        base::Quote(origLayout), base::Quote(val), base::Quote(elem));
  };
  auto outOfRange = [&](std::string_view what) {
    if (quiet) return kQuiet;
    return base::Errorf("parsing time %s: %s out of range", base::Quote(origValue), what);
  };
  // Scales a fraction to nanoseconds: "12" becomes 120000000. Digits after the ninth are ignored.
  auto parseFrac = [&](std::string_view digits) {
    int64_t ns = 0;
    int n = 0;
    for (char c : digits) {
      if (n < 9) {
        ns = ns * 10 + (c - '0');
        n++;
      }
    }
    for (; n < 9; n++) ns *= 10;
    return static_cast<int>(ns);
  };
  while (true) {
    Chunk k = nextChunk(layout);
    // The element's own text, what lies between prefix and suffix, needed for the failure message.
    std::string_view stdText = layout.substr(k.prefix.size(), layout.size() - k.prefix.size() - k.suffix.size());
    // Literal prefix must match (white space runs need no exact match in
    // this product's layouts; they must match exactly).
    if (value.substr(0, k.prefix.size()) != k.prefix) return fail(k.prefix, value);
    value.remove_prefix(k.prefix.size());
    // The layout is used up, so any text still left in value is an error.
    if (k.std == kNone) {
      if (!value.empty()) {
        if (quiet) return kQuiet;
        return base::Errorf("parsing time %s: extra text: %s", base::Quote(origValue), base::Quote(value));
      }
      break;
    }
    layout = k.suffix;
    // Elements shorten value even when they fail halfway; the message quotes it from where the
    // element began.
    std::string_view hold = value;
    bool ok = true;
    int n = 0;
    switch (k.std) {
      case kYear:
        ok = value.size() >= 2 && getNum(value, true, &n);
        // Two-digit years cover 1969 to 2068: 69 gives 1969 and 68 gives 2068.
        if (ok) year = n >= 69 ? 1900 + n : 2000 + n;
        break;
      case kLongYear:
        ok = value.size() >= 4 && isDigitAt(value, 0) && isDigitAt(value, 1) && isDigitAt(value, 2) &&
             isDigitAt(value, 3);
        if (ok) {
          year = std::atoi(std::string(value.substr(0, 4)).c_str());
          value.remove_prefix(4);
        }
        break;
      case kMonth:
        ok = lookupName(value, kLongMonths, 12, 3, &n);
        month = n + 1;
        break;
      case kLongMonth:
        ok = lookupName(value, kLongMonths, 12, 0, &n);
        month = n + 1;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = getNum(value, k.std == kZeroMonth, &month);
        // Checked at once, because month later serves as an index in daysIn.
        if (ok && (month <= 0 || month > 12)) return outOfRange("month");
        break;
      // The name must be valid, but it is not compared with the date.
      case kWeekDay: ok = lookupName(value, kLongDays, 7, 3, &n); break;
      case kLongWeekDay: ok = lookupName(value, kLongDays, 7, 0, &n); break;
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (k.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The upper limit depends on month and year, which may come later in the layout, so the
        // day is checked after the loop.
        ok = getNum(value, k.std == kZeroDay, &day);
        break;
      case kHour:
        ok = getNum(value, false, &hour);
        if (ok && hour > 23) return outOfRange("hour");
        break;
      case kHour12:
      case kZeroHour12:
        ok = getNum(value, k.std == kZeroHour12, &hour);
        // Hours 0 to 12 pass here; AM or PM is applied after the loop because the marker may
        // follow or precede the hour.
        if (ok && hour > 12) return outOfRange("hour");
        break;
      case kMinute:
      case kZeroMinute:
        ok = getNum(value, k.std == kZeroMinute, &min);
        if (ok && min > 59) return outOfRange("minute");
        break;
      case kSecond:
      case kZeroSecond: {
        ok = getNum(value, k.std == kZeroSecond, &sec);
        if (!ok) break;
        if (sec > 59) return outOfRange("second");
        // A fraction in the value that the layout does not spell out.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigitAt(value, 1)) {
          // Layout "05" also takes "07.25", setting 250000000 ns. If the next layout element is
          // itself a fraction, the digits are left for it, or it would find nothing to read.
          Chunk next = nextChunk(layout);
          if (next.std == kFracSecond0 || next.std == kFracSecond9) break;
          size_t e = 2;
          while (isDigitAt(value, e)) e++;
          nsec = parseFrac(value.substr(1, e - 1));
          value.remove_prefix(e);
        }
        break;
      }
      case kPM:
        if (value.substr(0, 2) == "PM") pmSet = true;
        else if (value.substr(0, 2) == "AM") amSet = true;
        else ok = false;
        if (ok) value.remove_prefix(2);
        break;
      case kpm:
        if (value.substr(0, 2) == "pm") pmSet = true;
        else if (value.substr(0, 2) == "am") amSet = true;
        else ok = false;
        if (ok) value.remove_prefix(2);
        break;
      case kISO8601TZ: case kISO8601SecondsTZ: case kISO8601ShortTZ: case kISO8601ColonTZ:
      case kISO8601ColonSecondsTZ: case kNumTZ: case kNumSecondsTz: case kNumShortTZ: case kNumColonTZ:
      case kNumColonSecondsTZ: {
        bool iso = k.std >= kISO8601TZ && k.std <= kISO8601ColonSecondsTZ;
        // Z is accepted by the ISO forms alone; with the numeric forms it fails the sign test
        // below.
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          zoneSet = true;
          zoneOffset = 0;
          zoneName = "UTC";
          break;
        }
        bool colon = k.std == kISO8601ColonTZ || k.std == kNumColonTZ || k.std == kISO8601ColonSecondsTZ ||
                     k.std == kNumColonSecondsTZ;
        bool shortForm = k.std == kISO8601ShortTZ || k.std == kNumShortTZ;
        bool secs = k.std == kISO8601SecondsTZ || k.std == kNumSecondsTz || k.std == kISO8601ColonSecondsTZ ||
                    k.std == kNumColonSecondsTZ;
        if (value.empty() || (value[0] != '+' && value[0] != '-')) {
          ok = false;
          break;
        }
        int sign = value[0] == '-' ? -1 : 1;
        value.remove_prefix(1);
        int h = 0, m = 0, s = 0;
        ok = getNum(value, true, &h);
        if (ok && !shortForm) {
          if (colon) {
            ok = !value.empty() && value[0] == ':';
            if (ok) value.remove_prefix(1);
          }
          ok = ok && getNum(value, true, &m);
        }
        if (ok && secs) {
          if (colon) {
            ok = !value.empty() && value[0] == ':';
            if (ok) value.remove_prefix(1);
          }
          ok = ok && getNum(value, true, &s);
        }
        if (ok) {
          if (h > 24 || m > 60 || s > 60) return outOfRange("time zone offset");
          zoneSet = true;
          // "-03:30" gives -(10800 + 1800) = -12600. zoneName is not set here, so FormatTime later
          // shows such a zone as a number.
          zoneOffset = sign * (h * 3600 + m * 60 + s);
        }
        break;
      }
      case kTZ: {
        if (value.substr(0, 3) == "UTC") {
          value.remove_prefix(3);
          zoneSet = true;
          zoneOffset = 0;
          zoneName = "UTC";
          break;
        }
        size_t zl = zoneLen(value);
        if (!zl) {
          ok = false;
          break;
        }
        std::string_view z = value.substr(0, zl);
        zoneName = std::string(z);
        zoneSet = true;
        // A letter abbreviation such as "CET" keeps its name with offset 0, as no zone table is
        // consulted. Offsets come from the text itself: "GMT-3" gives -10800 and "+0530" gives
        // 19800.
        zoneOffset = 0;
        if (z.size() > 3 && z.substr(0, 3) == "GMT") {
          zoneOffset = std::atoi(std::string(z.substr(3)).c_str()) * 3600;
        } else if (z[0] == '+' || z[0] == '-') {
          int hh = std::atoi(std::string(z.substr(1, 2)).c_str());
          int mm = z.size() == 5 ? std::atoi(std::string(z.substr(3, 2)).c_str()) : 0;
          zoneOffset = (z[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
        }
        value.remove_prefix(zl);
        break;
      }
      case kFracSecond0: {
        // The 0 form requires the layout's own separator and at least its number of digits.
        // Further digits stay in value and must match what follows in the layout.
        size_t need = static_cast<size_t>(k.fracDigits) + 1;
        ok = value.size() >= need && value[0] == k.fracSep;
        for (size_t i = 1; ok && i < need; i++) ok = isDigitAt(value, i);
        if (ok) {
          nsec = parseFrac(value.substr(1, need - 1));
          value.remove_prefix(need);
        }
        break;
      }
      case kFracSecond9: {
        // The 9 form is optional: without a separator and digit nothing is consumed and parsing
        // goes on. Either separator is accepted, whichever the layout uses.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !isDigitAt(value, 1)) break;
        size_t e = 1;
        while (isDigitAt(value, e)) e++;
        nsec = parseFrac(value.substr(1, e - 1));
        value.remove_prefix(e);
        break;
      }
      case kNone: break;
    }
    if (!ok) return fail(stdText, hold);
  }
  // 3 PM becomes 15, 12 PM stays 12 and 12 AM becomes 0.
  if (pmSet && hour < 12) hour += 12;
  else if (amSet && hour == 12) hour = 0;
  // Missing parts default to the first, so "2024" under "2006" is 1 January 2024. A missing year
  // stays 0, which counts as a leap year, so 29 February passes.
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  if (day < 1 || day > daysIn(static_cast<unsigned>(month), year)) return outOfRange("day");
  Instant t;
  int64_t days = base::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The fields are local time, so the offset is subtracted to get UTC: 12:00 at +02:00 is 10:00
  // UTC. The offset is stored as well, which lets FormatTime show the original local time.
  t.unixSeconds = days * 86400 + hour * 3600 + min * 60 + sec - (zoneSet ? zoneOffset : 0);
  t.nanos = nsec;
  t.offsetSeconds = zoneSet ? zoneOffset : 0;
  t.zone = zoneSet ? zoneName : std::string();
  *result = std::move(t);
  return {};
}

}  // namespace

// An error returned by the parser converts to true, so the instant is returned only when parsing
// succeeded.
base::Result<Instant> ParseTime(std::string_view layout, std::string_view value) {
  Instant t;
  if (auto e = parseCore(layout, value, &t, false)) return e;
  return t;
}

// For trying many layouts in turn: out is written on success only, so a failed attempt leaves its
// earlier value.
bool TryParseTime(std::string_view layout, std::string_view value, Instant* out) {
  return !parseCore(layout, value, out, true);
}

}  // namespace utils
