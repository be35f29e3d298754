#include "base/strings.h"

#include <gtest/gtest.h>

namespace {

TEST(Strings, EqualFoldASCII) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Link", "LINK", true}, {"rel", "REL", true}, {"", "", true},
      {"a", "ab", false},     {"[", "{", false},    {"\xc3\xa9", "\xc3\x89", false},  // é/É: bytes, not letters
  };
  for (const auto& c : cases) EXPECT_EQ(base::EqualFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Strings, TrimsKeepTheirCharacterSets) {
  struct Case {
    std::string_view in, ascii, spaceTab, unicode;
  } cases[] = {
      {"  a b  ", "a b", "a b", "a b"},
      {"\t\r\na\v\f", "a", "\r\na\v\f", "a"},
      {"\xc2\xa0x\xe3\x80\x80", "\xc2\xa0x\xe3\x80\x80", "\xc2\xa0x\xe3\x80\x80", "x"},  // U+00A0, U+3000
      {"\xe2\x80\xa8y\xe2\x80\x8b", "\xe2\x80\xa8y\xe2\x80\x8b", "\xe2\x80\xa8y\xe2\x80\x8b",
       "y\xe2\x80\x8b"},  // U+2028 is space, U+200B is not
      {" \t ", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::TrimASCIISpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(base::TrimSpaceTab(c.in), c.spaceTab) << c.in;
    EXPECT_EQ(base::TrimUnicodeSpace(c.in), c.unicode) << c.in;
  }
}

TEST(Strings, AppendUTF8) {
  struct Case {
    uint32_t cp;
    std::string_view utf8;
  } cases[] = {{0x41, "A"}, {0xE9, "\xc3\xa9"}, {0x20AC, "\xe2\x82\xac"}, {0x1F600, "\xf0\x9f\x98\x80"}};
  for (const auto& c : cases) {
    std::string out = "<";
    base::AppendUTF8(out, c.cp);
    EXPECT_EQ(out, "<" + std::string(c.utf8)) << c.cp;
  }
}

}  // namespace

TEST(Strings, ParseBoolTextAcceptsTheConfigurationForms) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(base::ParseBoolText(t), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(base::ParseBoolText(f), false) << f;
  for (std::string_view n : {"", "yes", "tRUE", " true", "2"}) EXPECT_EQ(base::ParseBoolText(n), std::nullopt) << n;
}

TEST(Strings, SplitKeepsEmptyPieces) {
  EXPECT_EQ(base::Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(base::Split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(base::Split("a b ", ' '), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(base::ToLowerASCII("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
}
