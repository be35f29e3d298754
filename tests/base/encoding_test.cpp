#include "base/encoding.h"

#include <gtest/gtest.h>

namespace {

TEST(Encoding, Base64RoundTrip) {
  struct Case {
    std::string_view raw, padded, unpadded;
  } cases[] = {
      {"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
      {std::string_view("\xff\xfe\x00", 3), "//4A", "//4A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Base64Encode(c.raw), c.padded);
    EXPECT_EQ(base::Base64Encode(c.raw, false), c.unpadded);
    for (std::string_view text : {c.padded, c.unpadded}) {
      std::string out;
      EXPECT_TRUE(base::Base64Decode(text, out)) << text;
      EXPECT_EQ(out, c.raw) << text;
    }
  }
}

TEST(Encoding, Base64DecodeRejects) {
  for (std::string_view bad : {"Zg=x", "Z!==", "Zm9v\x80"}) {
    std::string out;
    EXPECT_FALSE(base::Base64Decode(bad, out)) << bad;
  }
  std::string out;
  EXPECT_TRUE(base::Base64Decode("Zm\n9v\r\n", out));
  EXPECT_EQ(out, "foo");
}

TEST(Encoding, PercentEncoding) {
  EXPECT_EQ(base::QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(base::QueryUnescape("a+b%26c%3dd%2F%C3%A9~%zz%4"), "a b&c=d/é~%zz%4");
  EXPECT_EQ(base::PercentDecode("a+b%2f%zz%4"), "a+b/%zz%4");
  EXPECT_EQ(base::PercentEncode("a b/c", base::IsUnreservedURLByte), "a%20b%2Fc");
  EXPECT_EQ(base::PercentEncode("a b", [](unsigned char c) { return c != ' '; }), "a%20b");
}

TEST(Encoding, PEMBlocks) {
  const std::string text =
      "junk\n-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n"
      "-----BEGIN BROKEN-----\nA!==\n-----END BROKEN-----\n"
      "-----BEGIN PRIVATE KEY-----\r\nAwQF\r\n-----END PRIVATE KEY-----\n";
  auto blocks = base::DecodeAllPEM(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "CERTIFICATE");
  EXPECT_EQ(blocks[0].der, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(blocks[1].type, "PRIVATE KEY");
  EXPECT_EQ(blocks[1].der, "\x03\x04\x05");
  EXPECT_FALSE(base::DecodePEM("no block here"));
  EXPECT_FALSE(base::DecodePEM("x-----BEGIN A-----\nAAEC\n-----END A-----\n"));  // BEGIN must start a line
}

}  // namespace
