/*
 * Turns numbers and times into display text. ExactNumber does the final number formatting:
 * ReadableNumber rounds before calling it, and TimeText falls back on it for epoch form and for
 * values that are not finite.
 */
#include "cell_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/format.h"

namespace plumahost {

bool ParseTimeFormat(const std::string& text, TimeFormat* out) {
  if (text == "rfc3339") *out = TimeFormat::RFC3339;
  else if (text == "epoch") *out = TimeFormat::Epoch;
  else if (text == "local") *out = TimeFormat::Local;
  else return false;
  return true;
}

std::string ExactNumber(double v) { return base::FormatFloat(v, 21); }

std::string ReadableNumber(double v) {
  if (!std::isfinite(v)) return ExactNumber(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9e", v);
  // Nine decimals plus the leading digit make 10; reading that text back gives the rounded double.
  return ExactNumber(std::strtod(buf, nullptr));
}

std::string TimeText(double epochMs, TimeFormat format) {
  if (format == TimeFormat::Epoch || !std::isfinite(epochMs)) return ExactNumber(epochMs);
  const auto ms = static_cast<int64_t>(std::floor(epochMs));
  // Rounds down before 1970 too: -1 ms gives second -1 and fraction 999, where plain division
  // would give 0 and -1.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int64_t frac = ms - static_cast<int64_t>(secs) * 1000;
  struct tm t {};
  if (format == TimeFormat::Local) localtime_r(&secs, &t);
  else gmtime_r(&secs, &t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(frac));
    out += buf;
  }
  if (format == TimeFormat::RFC3339 || t.tm_gmtoff == 0) return out + "Z";
  long off = t.tm_gmtoff;
  // The sign is written separately: -12600 seconds becomes "-03:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  return out + buf;
}

}  // namespace plumahost
