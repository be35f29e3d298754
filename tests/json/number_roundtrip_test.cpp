// Number reading and writing shortcuts agree with the general routines, and
// the round-trip check says yes only where writing and re-reading changes
// nothing.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "json/parse.h"
#include "json/reader.h"
#include "json/roundtrip.h"
#include "json/write.h"

namespace {

// Comparing bits tells -0.0 from 0.0, which == treats as equal.
uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

TEST(NumberShortcutTest, ShortDecimalsReadAsTheGeneralRoutineReadsThem) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const char* fixed[] = {"0.1", "-0.0", "0.30000000000000004", "123456789012.345", "9.999999999999999",
                         "0.000000000000001", "-12.5", "999999999999999", "1.000000000000000", "4503599627370497.5"};
  std::vector<std::string> texts(std::begin(fixed), std::end(fixed));
  for (int i = 0; i < 20000; i++) {
    // Up to 12 integer and 9 fraction digits, 21 in all, which is more than a double can hold
    // exactly. The first digit is never 0, since JSON forbids leading zeros.
    int intDigits = 1 + int(rng() % 12), fracDigits = int(rng() % 10);
    std::string s = (rng() & 1) ? "-" : "";
    s += char('1' + rng() % 9);
    for (int k = 1; k < intDigits; k++) s += char('0' + rng() % 10);
    if (fracDigits) {
      s += '.';
      for (int k = 0; k < fracDigits; k++) s += char('0' + rng() % 10);
    }
    texts.push_back(s);
  }
  for (const auto& s : texts) {
    json::detail::Cursor c(s);
    double got = 0;
    // readNumber returns an error, so false means success.
    ASSERT_FALSE(c.readNumber(&got)) << s;
    double want = 0;
    std::from_chars(s.data(), s.data() + s.size(), want);
    EXPECT_EQ(bits(got), bits(want)) << s;
  }
}

TEST(NumberShortcutTest, WholeNumbersWriteAsIntegers) {
  std::mt19937_64 rng(9);
  for (int i = 0; i < 20000; i++) {
    // The magnitude stays below 1e15 and so below 2^53, which makes the conversion to double
    // exact.
    int64_t n = int64_t(rng() % 1000000000000000ull) * ((rng() & 1) ? 1 : -1);
    auto text = json::FormatNumber(double(n));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, std::to_string(n));
  }
  EXPECT_EQ(*json::FormatNumber(1e15), "1000000000000000");
  EXPECT_EQ(*json::FormatNumber(1e20), "100000000000000000000");
  // A route through integers would lose this sign.
  EXPECT_EQ(*json::FormatNumber(-0.0), "-0");
}

TEST(RoundTripTest, OnlyValuesThatReadBackUnchanged) {
  json::Object dup;
  // Adds the pair without replacing the earlier "a", which gives the object a repeated key.
  dup.appendUnique("a", 1);
  dup.appendUnique("a", 2);
  // Negative zero fails because it is written as -0, which the parser reads as the integer zero.
  // Infinity has no JSON form, and an invalid byte is written as a replacement character.
  struct Case {
    const char* name;
    json::Value v;
    bool survives;
  } cases[] = {
      {"document", *json::Parse(R"({"b":[1,2.5,"x",null,true],"a":{"c":"\u00e9"}})"), true},
      {"negative zero", json::Value(json::Array{json::Value(-0.0)}), false},
      {"infinity", json::Value(HUGE_VAL), false},
      {"subnormal", json::Value(5e-324), false},
      {"invalid UTF-8", json::Value(std::string("\xff")), false},
      {"invalid UTF-8 key", json::Value(json::Object{{std::string("\xc3"), 1}}), false},
      {"repeated key", json::Value(std::move(dup)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::SurvivesRoundTrip(c.v), c.survives) << c.name;
    if (c.survives) {
      auto back = json::Parse(*json::WriteSorted(c.v));
      ASSERT_TRUE(back.ok());
      // Sorting put "a" before "b", so this equality must not depend on member order.
      EXPECT_EQ(*back, c.v) << c.name;
    }
  }
}

}  // namespace
