#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {base::Sprintf("%s=%d", "n", 42), "n=42"},
      {base::Sprintf("%v %v %v", true, 1.5, int64_t{-7}), "true 1.5 -7"},
      {base::Sprintf("%q", "a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\""},
      {base::Sprintf("%T %T %T", "x", 1.0, base::TypeName{"[]interface {}"}), "string float64 []interface {}"},
      {base::Sprintf("100%% %d", 1), "100% 1"},
      {base::Sprintf("%s %s"), "%!s(MISSING) %!s(MISSING)"},
      {base::Sprintf("%v", base::Error::New("inner")), "inner"},
      {base::Sprintf("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ShortestFloats) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {{0, "0"},           {1, "1"},          {0.1, "0.1"},       {100000, "100000"},
                        {1e6, "1e+06"},     {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
                        {0.00001, "1e-05"}, {-2.5, "-2.5"},    {1e21, "1e+21"},    {NAN, "NaN"},
                        {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}};
  for (const auto& c : cases) EXPECT_EQ(base::FormatFloat(c.v), c.want) << c.v;
  EXPECT_EQ(base::FormatFloat(1e20, 21), "100000000000000000000");
}

TEST(Format, Durations) {
  EXPECT_EQ(base::FormatDuration(0), "0s");
  EXPECT_EQ(base::FormatDuration(999), "999ns");
  EXPECT_EQ(base::FormatDuration(1502000), "1.502ms");
  EXPECT_EQ(base::FormatDuration(2100000000), "2.1s");
  EXPECT_EQ(base::FormatDuration(63500000000), "1m3.5s");
  EXPECT_EQ(base::FormatDuration(3600000000000), "1h0m0s");
  EXPECT_EQ(base::FormatDuration(1500), "1.5µs");
}

}  // namespace
