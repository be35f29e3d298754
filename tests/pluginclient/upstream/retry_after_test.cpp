/*
 * Checks how a Retry-After value becomes a wait in whole seconds. ParseRetryAfter takes the
 * current time as a parameter, so dates are measured against a fixed moment.
 */
#include "sdk/pluginspec/pluginclient/upstream/retry_after.h"

#include <gtest/gtest.h>

namespace pluginclient::upstream {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 1994-11-06T08:49:37Z, the moment of the standard's examples.
const system_clock::time_point kExampleDate = system_clock::from_time_t(784111777);

TEST(RetryAfter, DelaySecondsAndTheThreeDateForms) {
  // The example date lies 90 s after now, hence 90 for each of its three spellings. 08:47:00 is
  // 157 s before that date, so 67 s before now, and gives 0.
  const auto now = kExampleDate - seconds(90);
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"120", 120},
      {"0", 0},
      {" 7 ", 7},
      {"99999999999999999999", 86400},  // clamped to a day
      {"Sun, 06 Nov 1994 08:49:37 GMT", 90},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 90},
      {"Sun Nov  6 08:49:37 1994", 90},
      {"Sun, 06 Nov 1994 08:47:00 GMT", 0},  // in the past: at once
  };
  for (const auto& [value, delay] : cases) {
    auto d = ParseRetryAfter(value, now);
    ASSERT_TRUE(d) << value;
    EXPECT_EQ(d->count(), delay) << value;
  }
}

TEST(RetryAfter, RefusesAnythingElse) {
  // The comma form needs its GMT, while the form without commas is accepted above with no zone.
  for (const char* value : {"", "soon", "-1", "1.5", "12abc", "Sun, 06 Nov 1994 08:49:37", "Sun, 32 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT", "2026-12-21T15:00:00Z"}) {
    EXPECT_FALSE(ParseRetryAfter(value, kExampleDate)) << value;
  }
}

TEST(RetryAfter, StatusesAndNote) {
  EXPECT_TRUE(IsRetryAfterStatus(429));
  EXPECT_TRUE(IsRetryAfterStatus(503));
  EXPECT_FALSE(IsRetryAfterStatus(500));
  EXPECT_FALSE(IsRetryAfterStatus(200));
  EXPECT_EQ(RetryAfterNote(seconds(120)), "retry after 120s");
}

}  // namespace
}  // namespace pluginclient::upstream
