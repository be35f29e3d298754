/*
 * Pins down the text form of durations in both directions. ParseDuration turns settings text into
 * milliseconds or an error that quotes the text, and FormatDuration writes a form that
 * ParseDuration reads back to the same count.
 */
#include "sdk/pluginspec/pluginclient/upstream/duration.h"

#include <gtest/gtest.h>

namespace pluginclient::upstream {
namespace {

using std::chrono::milliseconds;

TEST(Duration, ReadsTheSettingsForms) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"500ms", 500}, {"30s", 30000}, {"5m", 300000}, {"1h", 3600000}, {"1.5s", 1500},
      {"1m30s", 90000}, {"0s", 0}, {"2h0m1s", 7201000}, {"0.25m", 15000},
  };
  for (const auto& [text, ms] : cases) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), ms) << text;
  }
}

TEST(Duration, RefusesOtherTexts) {
  // The last text has a valid form, so its refusal shows a limit on size: 9999999h is about 3.6e13
  // ms, which would still fit in int64_t.
  for (const char* text : {"", "30", "s", "30 s", "-5s", "1.2.3s", "5d", "ms", "1e3s", ".s", "9999999h"}) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_EQ(d.error().Message(), std::string("invalid duration \"") + text +
                                       "\" (expected a number with ms, s, m or h, such as \"30s\")");
  }
}

TEST(Duration, FormatsReadBack) {
  // 3601500 is 1 h plus 1.5 s, so a zero minute part must survive too.
  for (int64_t ms : {500, 1000, 1500, 30000, 60000, 90000, 300000, 3600000, 5400000, 3601500}) {
    std::string text = FormatDuration(milliseconds(ms));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back->count(), ms) << text;
  }
  EXPECT_EQ(FormatDuration(milliseconds(1000)), "1s");
  EXPECT_EQ(FormatDuration(milliseconds(200)), "200ms");
  EXPECT_EQ(FormatDuration(milliseconds(5400000)), "1h30m");
}

}  // namespace
}  // namespace pluginclient::upstream
