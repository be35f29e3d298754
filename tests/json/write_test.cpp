/*
 * Checks how JSON values are written as text: number spelling, string escapes and member order.
 * The streaming writer, which builds its text call by call, is checked last. Numbers without a
 * JSON form must end in an error.
 */
#include "json/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(WriteTest, Numbers) {
  // Plain digits run from 1e-6 up to 1e20; 1e-7 and 1e21 switch to an exponent. The literal ending
  // in 993 already rounds to 992 as a double.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},          {-0.0, "-0"},        {100, "100"},
      {1234567, "1234567"}, {0.1, "0.1"},     {1e-6, "0.000001"},
      {1e-7, "1e-7"},    {1.5e-10, "1.5e-10"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},   {-2.5e300, "-2.5e+300"}, {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& [d, want] : cases) {
    auto s = json::FormatNumber(d);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, want) << d;
  }
  EXPECT_FALSE(json::FormatNumber(std::nan("")).ok());
  EXPECT_FALSE(json::Write(json::Value(std::numeric_limits<double>::infinity())).ok());
  // With an upper bound of 1e6, 1234567 takes an exponent.
  json::FloatFormat g{1e-4, 1e6};
  EXPECT_EQ(*json::FormatNumber(1234567, g), "1.234567e+06");
}

TEST(WriteTest, StringEscapes) {
  std::string out;
  json::AppendString(out, "a\"b\\c\n\r\t\x01<>&\xE2\x80\xA8 \xff\xc3\xa9");
  EXPECT_EQ(out, R"("a\"b\\c\n\r\t\u0001\u003c\u003e\u0026\u2028 \ufffdé")");
  out.clear();
  json::AppendString(out, "<&>", false);
  EXPECT_EQ(out, R"("<&>")");
}

TEST(WriteTest, SortedKeysAndOrder) {
  json::Value v(json::Object{{"b", 1}, {"a", json::Object{{"d", 1}, {"c", 2}}}});
  EXPECT_EQ(*json::Write(v), R"({"b":1,"a":{"d":1,"c":2}})");
  // Sorting reaches nested objects too.
  EXPECT_EQ(*json::WriteSorted(v), R"({"a":{"c":2,"d":1},"b":1})");
}

TEST(WriteTest, StreamingWriter) {
  json::Writer w;
  w.BeginObject().Key("name").String("x").Key("list").BeginArray().Int(1).Null().Bool(true).EndArray();
  w.Key("raw").Raw("{}").Key("n").Number(0.5).EndObject();
  EXPECT_EQ(w.str(), R"({"name":"x","list":[1,null,true],"raw":{},"n":0.5})");
  EXPECT_FALSE(w.error());
  json::Writer bad;
  bad.BeginArray().Number(std::nan("")).EndArray();
  // The error outlasts the later EndArray, so one check at the end suffices.
  EXPECT_TRUE(bad.error());
}

}  // namespace
