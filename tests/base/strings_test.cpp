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
