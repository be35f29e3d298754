/*
 * Checks the JSON parser on valid, invalid and extreme texts. Valid texts are parsed, written
 * again and compared, while invalid ones must return an error. Validation, which checks a text
 * without handing back a value, is tested alongside. It returns an error object, so a true result
 * means the text was refused.
 */
#include "json/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/write.h"

namespace {

struct Case {
  const char* text;
  const char* roundTrip;  // nullptr: must fail
};

TEST(ParseTest, ValidAndInvalidTexts) {
  // Numbers become doubles, so 18446744073709551616 comes back as 18446744073709552000. A value
  // too small turns into 0, one too large is refused. A repeated key keeps its first place and
  // takes the last value. A lone surrogate escape becomes U+FFFD, but raw bytes that are not UTF-8
  // are refused.
  const Case cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"-0.5e2", "-50"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"18446744073709551616", "18446744073709552000"},
      {"-9223372036854775809", "-9223372036854776000"},
      {"1e-400", "0"},
      {R"({"b":1,"a":[1,2,{}],"c":"x"})", R"({"b":1,"a":[1,2,{}],"c":"x"})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"("\ud83d\ude00 \u00e9 \/")", "\"\xF0\x9F\x98\x80 \xC3\xA9 /\""},
      {R"("\ud800x")", R"("�x")"},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
      {"", nullptr},
      {"   ", nullptr},
      {"{", nullptr},
      {"[1,]", nullptr},
      {"[1 2]", nullptr},
      {"01", nullptr},
      {"1.", nullptr},
      {"-", nullptr},
      {"nul", nullptr},
      {"{\"a\" 1}", nullptr},
      {"\"\xff\"", nullptr},
      {"\"\xed\xa0\x80\"", nullptr},
      {"\"a\tb\"", nullptr},
      {"1 2", nullptr},
      {"1e400", nullptr},
  };
  for (const auto& c : cases) {
    auto r = json::Parse(c.text);
    if (!c.roundTrip) {
      EXPECT_FALSE(r.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    auto w = json::Write(*r);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, c.roundTrip) << c.text;
  }
}

TEST(ParseTest, ValidateAcceptsOutOfRangeNumbers) {
  // Validation looks at the grammar alone, so a number that Parse refuses as out of range passes
  // here.
  EXPECT_FALSE(json::Validate("[1e400]"));
  EXPECT_FALSE(json::Validate(R"({"a":[true,null]})"));
  EXPECT_TRUE(json::Validate("[1e400"));
  EXPECT_TRUE(json::Validate(""));
}

TEST(ParseTest, ErrorTextsAreClear) {
  // Offsets count bytes from 0: in [1,x] the x is at 3. For a number the offset is that of its
  // first character.
  const std::pair<const char*, const char*> cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,x]", "invalid character 'x' looking for beginning of value at offset 3"},
      {"\"\xff\"", "invalid UTF-8 in string at offset 1"},
      {"1e400", "number 1e400 at offset 0 is out of the range of a 64-bit float"},
      {"{} x", "invalid character 'x' after top-level value at offset 3"},
  };
  for (const auto& [text, want] : cases) {
    auto r = json::Parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message(), want);
  }
}

TEST(ParseTest, DeepNestingFailsWithoutCrashing) {
  // The first depth is the smallest that must be refused. The second would exhaust the stack of a
  // parser that recursed without a limit.
  for (size_t depth : {json::kMaxDepth + 1, size_t{100000}}) {
    std::string deep(depth, '[');
    deep += std::string(depth, ']');
    auto r = json::Parse(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("exceeded max depth"), std::string::npos);
    EXPECT_TRUE(json::Validate(deep));
    // These objects are never closed, so the check is that deep objects too end in an error and
    // not in a crash.
    std::string objs;
    for (size_t i = 0; i < depth; i++) objs += "{\"a\":";
    EXPECT_FALSE(json::Parse(objs).ok());
  }
}

TEST(ParseTest, MaxDepthParsesAndWrites) {
  // Exactly the limit is still accepted, and the writer has to manage the same depth.
  std::string deep(json::kMaxDepth, '[');
  deep += std::string(json::kMaxDepth, ']');
  auto r = json::Parse(deep);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*json::Write(*r), deep);
}

TEST(ParseTest, MemberOrderKept) {
  auto r = json::Parse(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(r.ok());
  const auto& o = r->asObject();
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "z");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[2].first, "m");
}

}  // namespace

namespace {

// A zero's sign does not depend on which of the parser's two routes reads
// the text (a 64-bit overflowing integer elsewhere sends it to the strict
// reader): "-0" is the integer zero, "-0.0" and "-0e0" the negative zero.
TEST(ParseTest, ZeroSignIsTheSameOnBothRoutes) {
  // The second number overflows 64 bits and so sends the whole array to the strict reader, while
  // the first leaves it on the other route.
  for (const char* other : {"1", "123456789012345678901234567890"}) {
    SCOPED_TRACE(other);
    auto r = json::Parse(std::string("[-0,-0.0,-0e0,-0.000,0,") + other + "]");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const auto& a = r->asArray();
    // The sign bit is read directly, because -0.0 compares equal to 0.
    EXPECT_FALSE(std::signbit(a[0].asNumber()));
    EXPECT_TRUE(std::signbit(a[1].asNumber()));
    EXPECT_TRUE(std::signbit(a[2].asNumber()));
    EXPECT_TRUE(std::signbit(a[3].asNumber()));
    EXPECT_FALSE(std::signbit(a[4].asNumber()));
  }
}

}  // namespace
