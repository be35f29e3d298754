/*
 * Checks the replacement of time and user macros in text, and the parsing of times from loosely
 * formatted strings. Both parts are tables with fixed instants, so results do not depend on the
 * current time.
 */
#include "framing/macros/macros.h"

#include <gtest/gtest.h>

namespace {

using utils::Instant;

TEST(MacrosTest, ApplyMacros) {
  // The range runs from 2024-01-01T00:00:00Z to 2024-01-02T00:00:00.120Z. The 120 ms show how each
  // format treats fractions: date writes .12, SSS writes 120 and seconds drops them.
  macros::TimeRange r{Instant::FromUnix(1704067200), Instant::FromUnixMilli(1704153600120)};
  macros::User u{"jdoe", "Jane Doe", "jane@example.com"};
  const std::pair<const char*, const char*> cases[] = {
      {"${__from}", "1704067200000"},
      {"${__from:date:seconds}", "1704067200"},
      {"${__to:date}", "2024-01-02T00:00:00.12Z"},
      {"${__from:date:iso}", "2024-01-01T00:00:00Z"},
      {"${__from:date}", "2024-01-01T00:00:00Z"},
      {"${__from:date:YYYY-MM-DD}", "2024-01-01"},
      {"${__timeTo:date:DD/MM/YYYY HH:mm}", "02/01/2024 00:00"},
      {"${__to:date:ss.SSS}", "00.120"},
      {"${__from:MMMM D, YYYY h A dddd}", "January 1, 2024 12 AM Monday"},
      {"${__fromdate}", "2024-01-01T00:00:00Z"},
      {"a=${__from}&b=${__from}", "a=1704067200000&b=1704067200000"},
      {"${__timeFrom} ${__to:seconds}", "1704067200000 1704153600"},
      {"  spaced  ", "spaced"},
      {"${__from", "${__from"},
      {"${__from:\n}", "${__from:\n}"},
      {"${__user.login}/${__user.name}/${__user.email}", "jdoe/Jane Doe/jane@example.com"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(macros::ApplyMacros(in, r, &u), want) << in;
  // Without a user the macro stays in the text; with a user whose login is empty it is replaced by
  // nothing.
  EXPECT_EQ(macros::ApplyMacros("${__user.login}", r, nullptr), "${__user.login}");
  macros::User empty;
  EXPECT_EQ(macros::ApplyMacros("x${__user.login}", r, &empty), "x");
  // A default range starts at 0001-01-01 UTC, not at the Unix epoch, hence the negative
  // milliseconds.
  EXPECT_EQ(macros::ApplyMacros("${__from}", macros::TimeRange{}, nullptr), "-62135596800000");
}

TEST(MacrosTest, GetTimeFromString) {
  struct Case {
    const char* text;
    const char* layout;
    bool ok;
    int64_t sec;
  };
  // Slashed dates are read month first, so 01/02/2024 is January 2. An offset is subtracted: 10:30
  // at +02:00 is 08:30 UTC, 1704184200. Dotted dates need an explicit layout, written with Go's
  // reference date.
  const Case cases[] = {
      {"2024-01-02", "", true, 1704153600},
      {"2024/1/2 10:30", "", true, 1704191400},
      {"01/02/2024", "", true, 1704153600},
      {"2024-01", "auto", true, 1704067200},
      {"2024", "", true, 1704067200},
      {"2024-01-02T10:30:00+02:00", "", true, 1704184200},
      {"2024-01-02 10:30:00.5Z", "", true, 1704191400},
      {"2024-01-02 10:30:00 +02:00", "", true, 1704184200},
      {"02.01.2024", "", false, 0},
      {"02.01.2024", "02.01.2006", true, 1704153600},
      {"", "", false, 0},
  };
  for (const auto& c : cases) {
    auto t = macros::GetTimeFromString(c.text, c.layout);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    // Guards against reading an empty optional when parsing failed.
    if (t && c.ok) {
      EXPECT_EQ(t->unixSeconds, c.sec) << c.text;
    }
  }
}

}  // namespace
