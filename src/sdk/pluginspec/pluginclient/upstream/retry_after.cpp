/*
 * Turns a Retry-After value into a delay between zero and one day. ParseRetryAfter takes a value
 * of digits as seconds and passes the rest to parseHTTPDate, whose result it compares with the
 * given time. The date parser is built from small readers that each take one piece off the front
 * of a string_view and report whether it was there, so a date form is a chain of them joined by
 * &&.
 */
#include "sdk/pluginspec/pluginclient/upstream/retry_after.h"

#include <array>
#include <ctime>

#include "base/strings.h"

namespace pluginclient::upstream {

namespace {

// Delays are clamped here: no answer can usefully ask for more than a day.
constexpr int64_t kMaxDelaySeconds = 86400;

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads exactly n digits at the front of s.
bool digits(std::string_view& s, size_t n, int& out) {
  // On failure neither s nor out is touched, so a caller can try again with another length.
  if (s.size() < n || !allDigits(s.substr(0, n))) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) out = out * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return true;
}

// A text shorter than lit cannot match, and s moves on only after a match. This is what lets month
// and dayName try one name after another on the same view.
bool literal(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

bool month(std::string_view& s, int& out) {
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (literal(s, kMonths[i])) {
      out = static_cast<int>(i);
      return true;
    }
  return false;
}

bool dayName(std::string_view& s, bool longForm) {
  static constexpr std::array<std::string_view, 7> kShort{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 7> kLong{"Monday", "Tuesday", "Wednesday", "Thursday",
                                                          "Friday", "Saturday", "Sunday"};
  for (size_t i = 0; i < 7; ++i)
    if (literal(s, longForm ? kLong[i] : kShort[i])) return true;
  return false;
}

bool clock(std::string_view& s, std::tm& t) {
  return digits(s, 2, t.tm_hour) && literal(s, ":") && digits(s, 2, t.tm_min) && literal(s, ":") &&
         digits(s, 2, t.tm_sec);
}

// Needs no lower bounds for the time, since digits cannot yield a negative number. Second 60 is
// let through for leap seconds.
bool valid(const std::tm& t) {
  return t.tm_mday >= 1 && t.tm_mday <= 31 && t.tm_hour <= 23 && t.tm_min <= 59 && t.tm_sec <= 60;
}

// The three date forms of HTTP, all in GMT.
std::optional<std::time_t> parseHTTPDate(std::string_view s) {
  std::tm t{};
  // Each form reads from its own copy of the view, because a failed attempt may have used up part
  // of it. For the same reason t is cleared before the second and third attempts.
  std::string_view imf = s, rfc850 = s, asc = s;
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (dayName(imf, false) && literal(imf, ", ") && digits(imf, 2, t.tm_mday) && literal(imf, " ") &&
      month(imf, t.tm_mon) && literal(imf, " ") && digits(imf, 4, t.tm_year) && literal(imf, " ") && clock(imf, t) &&
      literal(imf, " GMT") && imf.empty()) {
    // tm_year counts from 1900, so 1994 becomes 94. The two-digit form already has that shape, and
    // there 26 becomes 126, which is 2026.
    t.tm_year -= 1900;
  } else if (t = std::tm{}; dayName(rfc850, true) && literal(rfc850, ", ") && digits(rfc850, 2, t.tm_mday) &&
                            literal(rfc850, "-") && month(rfc850, t.tm_mon) && literal(rfc850, "-") &&
                            digits(rfc850, 2, t.tm_year) && literal(rfc850, " ") && clock(rfc850, t) &&
                            literal(rfc850, " GMT") && rfc850.empty()) {
    // Sunday, 06-Nov-94 08:49:37 GMT: two-digit years before 70 are this century's.
    if (t.tm_year < 70) t.tm_year += 100;
  } else if (t = std::tm{}; dayName(asc, false) && literal(asc, " ") && month(asc, t.tm_mon) && literal(asc, " ")) {
    // Sun Nov  6 08:49:37 1994: the day is padded with a space.
    if (!asc.empty() && asc.front() == ' ') asc.remove_prefix(1);
    int day = 0;
    // In "Nov  6" the padding space is gone by now and "6 " remains. Two digits fail on it without
    // consuming anything, and the attempt with one digit then reads 6.
    if (!(digits(asc, 2, day) || digits(asc, 1, day))) return std::nullopt;
    t.tm_mday = day;
    if (!(literal(asc, " ") && clock(asc, t) && literal(asc, " ") && digits(asc, 4, t.tm_year) && asc.empty()))
      return std::nullopt;
    t.tm_year -= 1900;
  } else {
    return std::nullopt;
  }
  if (!valid(t)) return std::nullopt;
  // The fields are in GMT, which timegm assumes; mktime would apply the local time zone.
  return timegm(&t);
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  value = base::TrimSpaceTab(value);
  if (allDigits(value)) {
    int64_t n = 0;
    for (char c : value) {
      n = n * 10 + (c - '0');
      // Returning here also rules out overflow: n is at most 86400 before a step, so it never
      // exceeds 864009, however many digits follow.
      if (n > kMaxDelaySeconds) return std::chrono::seconds(kMaxDelaySeconds);
    }
    return std::chrono::seconds(n);
  }
  auto when = parseHTTPDate(value);
  if (!when) return std::nullopt;
  // The current time is cut to whole seconds, so a part of a second makes the delay longer, not
  // shorter: a date 119.1 seconds ahead can give 120.
  int64_t delay = static_cast<int64_t>(*when) -
                  std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (delay < 0) delay = 0;
  if (delay > kMaxDelaySeconds) delay = kMaxDelaySeconds;
  return std::chrono::seconds(delay);
}

std::string RetryAfterNote(std::chrono::seconds delay) { return "retry after " + std::to_string(delay.count()) + "s"; }

}  // namespace pluginclient::upstream
