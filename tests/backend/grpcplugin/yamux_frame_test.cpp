// The yamux frame header codec: the exact bytes, and refusal of headers a
// hostile or broken peer may send.
#include "backend/grpcplugin/yamux_frame.h"

#include <gtest/gtest.h>

namespace yx = grpcplugin::yamux;

namespace {

// Compares the header codec with literal byte strings, so an encoder and decoder that share the
// same mistake would still be caught. The helper narrows each number to one char and keeps zero
// bytes, which a plain string literal would cut off. One test goes both ways through valid
// headers, the other feeds headers that must be refused and ends with one that must pass.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(YamuxFrame, EncodesBigEndianAndDecodesBack) {
  struct Case {
    yx::FrameHeader h;
    std::string wire;
  };
  // Each row reads version, type, two bytes of flags, four of stream ID and four of length, high
  // byte first: 0x40000 becomes 0, 4, 0, 0.
  const Case cases[] = {
      {{yx::FrameType::Data, yx::kSYN, 1, 5}, bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5})},
      {{yx::FrameType::WindowUpdate, yx::kACK, 0x01020304, 0x40000},
       bytes({0, 1, 0, 2, 1, 2, 3, 4, 0, 4, 0, 0})},
      {{yx::FrameType::Ping, yx::kSYN | yx::kACK, 0, 0xfedcba98}, bytes({0, 2, 0, 3, 0, 0, 0, 0, 0xfe, 0xdc, 0xba, 0x98})},
      {{yx::FrameType::GoAway, 0, 0, 1}, bytes({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {{yx::FrameType::Data, yx::kFIN | yx::kRST, 0xffffffff, 0}, bytes({0, 0, 0, 12, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yx::EncodeHeader(c.h), c.wire);
    // The second argument limits Data payloads only; the Ping row carries 0xfedcba98, far above
    // it, and must still decode.
    auto d = yx::DecodeHeader(c.wire, yx::kInitialWindow);
    ASSERT_TRUE(std::holds_alternative<yx::FrameHeader>(d));
    const auto& h = std::get<yx::FrameHeader>(d);
    EXPECT_EQ(h.type, c.h.type);
    EXPECT_EQ(h.flags, c.h.flags);
    EXPECT_EQ(h.streamID, c.h.streamID);
    EXPECT_EQ(h.length, c.h.length);
  }
}

TEST(YamuxFrame, RefusesHostileHeaders) {
  struct Case {
    std::string wire;
    yx::FrameError err;
  };
  // The length bytes 0, 4, 0, 1 make 0x40001, one more than the window of 0x40000. A header cut to
  // three bytes is reported as BadVersion although its first byte is 0.
  const Case cases[] = {
      {bytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), yx::FrameError::BadVersion},
      {bytes({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), yx::FrameError::UnknownType},
      {bytes({0, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), yx::FrameError::UnknownType},
      // More payload than any window allows; never allocated.
      {bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 1}), yx::FrameError::PayloadTooLarge},
      {bytes({0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}), yx::FrameError::PayloadTooLarge},
      {bytes({0, 0, 0}), yx::FrameError::BadVersion},
  };
  for (const auto& c : cases) {
    auto d = yx::DecodeHeader(c.wire, yx::kInitialWindow);
    ASSERT_TRUE(std::holds_alternative<yx::FrameError>(d));
    EXPECT_EQ(std::get<yx::FrameError>(d), c.err);
    EXPECT_NE(std::string(yx::FrameErrorText(c.err)), "");
  }
  // Large lengths are fine where they are not payload sizes, and unknown
  // flag bits are ignored.
  auto w = yx::DecodeHeader(bytes({0, 1, 0x80, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}), yx::kInitialWindow);
  // The flag bytes 0x80, 0 set only bit 0x8000, so decoding succeeds and SYN stays unset.
  ASSERT_TRUE(std::holds_alternative<yx::FrameHeader>(w));
  EXPECT_EQ(std::get<yx::FrameHeader>(w).length, 0xffffffffu);
  EXPECT_FALSE(std::get<yx::FrameHeader>(w).has(yx::kSYN));
}

}  // namespace
