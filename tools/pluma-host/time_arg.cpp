/*
 * Turns a command-line time into milliseconds since the epoch. The forms are tried from the most
 * specific: the word now, then now minus an amount, then plain digits, and whatever is left is
 * parsed as RFC 3339. The current time is passed in, so the result depends on the arguments alone.
 */
#include "base/format.h"
#include "time_arg.h"

#include <absl/time/time.h>

#include <charconv>

namespace plumahost {

namespace {

// Succeeds only when the whole text is used up and fits in 64 bits. from_chars accepts a minus
// sign, hence the final test: the "-5" of "now--5h" is refused.
bool parseDigits(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && *out >= 0;
}

// Returns 0 for an unknown unit, which ParseTimeArg must test before it divides by the result.
int64_t unitMs(char unit) {
  switch (unit) {
    case 's': return 1000;
    case 'm': return 60 * 1000;
    case 'h': return 3600 * 1000;
    case 'd': return 24 * 3600 * 1000;
    case 'w': return 7 * 24 * 3600 * 1000;
    default: return 0;
  }
}

}  // namespace

base::Result<int64_t> ParseTimeArg(const std::string& text, int64_t nowMs) {
  auto bad = [&](const char* why) {
    return base::Errorf("bad time \"%s\": %s (use RFC 3339 like 2024-05-01T10:00:00Z, epoch milliseconds, now or now-6h)",
                        text, why);
  };
  if (text == "now") return nowMs;
  if (text.rfind("now-", 0) == 0) {
    std::string_view rest = std::string_view(text).substr(4);
    int64_t n = 0;
    // Needs at least one digit and the unit: "now-6h" leaves "6h", which splits into 6 and 'h'.
    if (rest.size() < 2 || !parseDigits(rest.substr(0, rest.size() - 1), &n)) return bad("want now-<number><s|m|h|d|w>");
    int64_t mult = unitMs(rest.back());
    if (mult == 0) return bad("the unit is one of s, m, h, d, w");
    // Dividing the limit keeps the check itself from overflowing, where multiplying first could.
    // For weeks it allows n up to 1861606.
    if (n > (int64_t{1} << 50) / mult) return bad("too far back");
    return nowMs - n * mult;
  }
  int64_t ms = 0;
  // Empty text also takes this branch, because it has no non-digit, and parseDigits then refuses
  // it. So does a digit string too long for 64 bits.
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    if (!parseDigits(text, &ms)) return bad("not a number of milliseconds");
    return ms;
  }
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, text, &t, &err)) return bad(err.c_str());
  return absl::ToUnixMillis(t);
}

}  // namespace plumahost
