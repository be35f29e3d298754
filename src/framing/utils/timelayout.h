// Time layouts in reference-instant notation: a layout is the instant
// Monday 2 January 2006 15:04:05 at offset -07:00 (abbreviation MST),
// written the way the wanted text looks.
//
// Elements: 2006 / 06 year; January, Jan, 01, 1 month; 02, 2, _2 day;
// Monday, Mon weekday; 15 hour (24h), 03, 3 hour (12h); 04, 4 minute;
// 05, 5 second; PM / pm half-day; MST zone abbreviation; -0700, -07:00,
// -07, -070000, -07:00:00 numeric offsets and their Z-forms (Z0700, Z07:00,
// ...) which print and accept Z for UTC; fractional seconds after "." or ","
// as a run of 0s (exactly that many digits) or 9s (up to that many,
// trailing zeros dropped). Every other character stands for itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace utils {

// An instant with a zone offset, representable from year -9999 to 9999.
// The default value is the zero instant, 0001-01-01T00:00:00Z.
struct Instant {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unixSeconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0..999,999,999
  int32_t offsetSeconds = 0;   // east of UTC
  std::string zone;            // abbreviation; empty means none given

  static Instant FromUnix(int64_t seconds, int32_t nanos = 0) {
    Instant i;
    i.unixSeconds = seconds;
    i.nanos = nanos;
    return i;
  }
  static Instant FromUnixMilli(int64_t ms);
  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  // Milliseconds since the Unix epoch, rounded down.
  int64_t UnixMilli() const;
  // Nanoseconds since the epoch; false when outside the 64-bit range
  // (before 1677 or after 2262).
  bool UnixNanos(int64_t* out) const;
  // The same instant shown in UTC.
  Instant InUTC() const {
    Instant u = *this;
    u.offsetSeconds = 0;
    u.zone.clear();
    return u;
  }
  friend bool operator==(const Instant& a, const Instant& b) {
    return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
  }
};

// Renders t (in its own offset) with layout.
std::string FormatTime(const Instant& t, std::string_view layout);

// Parses value with layout; the whole value must match. Without zone
// information the result is in UTC; an unknown zone abbreviation is taken
// as offset 0 with that name.
base::Result<Instant> ParseTime(std::string_view layout, std::string_view value);

// Like ParseTime without an error message (cheap when trying many layouts).
bool TryParseTime(std::string_view layout, std::string_view value, Instant* out);

// The reference layouts used across the product.
inline constexpr const char* kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr const char* kLayoutRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

}  // namespace utils
