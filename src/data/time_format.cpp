/*
 * Converts instants to RFC 3339 or default text and parses RFC 3339 back. Both formatters pass
 * through toCivil, which applies the zone offset and splits the result into calendar fields, and
 * through fraction for the sub-second digits. Parsing goes the other way, subtracting the offset
 * so that the stored count is in UTC while the offset is kept beside it.
 */
#include "data/time_format.h"

#include <cstdio>

#include "base/encoding.h"
#include "base/format.h"

namespace data {
namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

// Floors instead of truncating, so instants before 1970 get a time of day that is not negative:
// nanos = -1 at offset 0 gives second -1 with 999999999 ns, then day -1 at 23:59:59. The 128-bit
// sum keeps the added offset from overflowing near the ends of the range.
Civil toCivil(Time t) {
  __int128 local = __int128(t.nanos) + __int128(t.offsetSeconds) * 1000000000;
  __int128 secs = local / 1000000000;
  int64_t ns = int64_t(local % 1000000000);
  if (ns < 0) { ns += 1000000000; secs -= 1; }
  int64_t days = int64_t(secs / 86400);
  int64_t rem = int64_t(secs % 86400);
  if (rem < 0) { rem += 86400; days -= 1; }
  Civil c{};
  base::CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = unsigned(rem / 3600);
  c.minute = unsigned(rem / 60 % 60);
  c.second = unsigned(rem % 60);
  c.nanos = ns;
  return c;
}

std::string fraction(int64_t ns) {
  // Zero must leave early; for other values some digit is nonzero, so the stripping loop stops
  // before the dot: 120000000 gives ".12".
  if (ns == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

std::string FormatRFC3339Nano(Time t) {
  Civil c = toCivil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buf + fraction(c.nanos);
  if (t.offsetSeconds == 0) return out + "Z";
  int off = t.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

std::string FormatTimeDefault(Time t) {
  Civil c = toCivil(t);
  char buf[96];
  int off = t.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buf + fraction(c.nanos);
  std::snprintf(buf, sizeof buf, " %c%02d%02d", sign, a / 3600, a / 60 % 60);
  out += buf;
  if (off == 0) out += " UTC";
  return out;
}

base::Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return base::Errorf("cannot parse %q as RFC 3339 time", s); };
  auto digits = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
      s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, and shorter fractions are scaled up below:
      // .5 reads as 5 and becomes 500000000.
      if (n < 9) { ns = ns * 10 + (s[pos] - '0'); ++n; }
      ++pos;
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) ns *= 10;
  }
  int32_t off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    // The first digits call only proves that pos + 2 exists, so the colon's index needs its own
    // bound check.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om))
      return bad();
    off = int32_t(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = base::DaysFromCivil(y, unsigned(mo), unsigned(d));
  // A time of 02:00:00+02:00 is 7200 - 7200, midnight UTC; a second of 60 is accepted and runs
  // into the next minute.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - off;
  return Time{secs * 1000000000 + ns, off};
}

}  // namespace data
