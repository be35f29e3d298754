/*
 * Checks conversion between instants and text, steered by layouts that spell out one reference
 * instant. The formatting test renders fixed instants and compares the text. The parsing test goes
 * the other way and compares Unix seconds and nanoseconds, so an offset in the value must already
 * be folded in. Rejected values and the wording of one error are covered last.
 */
#include "framing/utils/timelayout.h"

#include <gtest/gtest.h>

namespace {

using utils::Instant;

// The offset changes the display and not the instant: 1136239445 is 22:04:05 UTC and shows as
// 15:04:05 with -7 * 3600.
Instant at(int64_t sec, int32_t ns = 0, int32_t off = 0) {
  Instant i = Instant::FromUnix(sec, ns);
  i.offsetSeconds = off;
  return i;
}

TEST(TimeLayoutTest, Format) {
  // 2006-01-02T15:04:05.123456789 at -07:00 is the reference instant itself.
  Instant ref = at(1136239445, 123456789, -7 * 3600);
  ref.zone = "MST";
  const std::pair<const char*, const char*> cases[] = {
      {"2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05-07:00"},
      {"Mon Jan _2 15:04:05 MST 2006", "Mon Jan  2 15:04:05 MST 2006"},
      {"Monday, 02-January-06 03:04:05 PM -0700", "Monday, 02-January-06 03:04:05 PM -0700"},
      {"1/2 3:4:5 pm", "1/2 3:4:5 pm"},
      {"05.000 05,999999999 05.9", "05.123 05,123456789 05.1"},
      {"-07 -07:00:00 Z0700", "-07 -07:00:00 -0700"},
      {"Jan January Janx", "Jan January Janx"},
  };
  for (const auto& [layout, want] : cases) EXPECT_EQ(utils::FormatTime(ref, layout), want) << layout;
  Instant utc = at(1704067200);
  // With zero nanoseconds the .999 disappears together with its point, and a zero offset turns
  // Z07:00 into a plain Z.
  EXPECT_EQ(utils::FormatTime(utc, "2006-01-02T15:04:05.999Z07:00 MST"), "2024-01-01T00:00:00Z UTC");
  // A default Instant is the start of year 1, not the Unix epoch, hence the negative milliseconds
  // below.
  EXPECT_EQ(utils::FormatTime(Instant{}, "2006-01-02 15:04:05 Monday"), "0001-01-01 00:00:00 Monday");
  EXPECT_EQ(Instant{}.UnixMilli(), -62135596800000);
}

TEST(TimeLayoutTest, Parse) {
  struct Case {
    const char* layout;
    const char* value;
    int64_t sec;
    int32_t ns;
  };
  // An RFC 3339 value may carry a fraction its layout lacks. A numeric offset shifts the result,
  // so 15:04 at +0130 is 13:34 UTC, while the abbreviation CEST leaves the time as UTC.
  const Case cases[] = {
      {utils::kLayoutRFC3339, "2024-01-02T03:04:05Z", 1704164645, 0},
      {utils::kLayoutRFC3339, "2024-01-02T03:04:05.25+01:00", 1704164645 - 3600, 250000000},
      {"2006", "2021", 1609459200, 0},
      {"2006/1/2 15:04", "2024/1/2 10:30", 1704191400, 0},
      {"01/02/2006", "01/02/2024", 1704153600, 0},
      {"Jan _2 2006 3:04PM", "feb  3 2020 1:05PM", 1580735100, 0},
      {"2006-01-02 15:04:05 MST", "2020-01-01 00:00:00 CEST", 1577836800, 0},
      {"2006-01-02 15:04:05.000", "2020-01-01 00:00:00.120", 1577836800, 120000000},
      {"02 Jan 06 15:04 -0700", "02 Jan 06 15:04 +0130", 1136208840, 0},
  };
  for (const auto& c : cases) {
    auto r = utils::ParseTime(c.layout, c.value);
    ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().Message();
    EXPECT_EQ(r->unixSeconds, c.sec) << c.value;
    EXPECT_EQ(r->nanos, c.ns) << c.value;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"2006-01-02", "2024-02-30"}, {"2006-01-02", "2024-01-02x"}, {"2006-01-02", "02.01.2024"},
      {"15:04", "24:00"},           {"2006", "20"},                {"2006-01-02 .000", "2024-01-02 .12"},
  };
  for (const auto& [layout, value] : bad) EXPECT_FALSE(utils::ParseTime(layout, value).ok()) << value;
  // The error quotes the value from the element that failed: "2024-" is already consumed, so
  // "0x-02" is what remains for the month.
  auto e = utils::ParseTime("2006-01-02", "2024-0x-02");
  EXPECT_EQ(e.error().Message(), R"(parsing time "2024-0x-02" as "2006-01-02": cannot parse "0x-02" as "01")");
}

}  // namespace
