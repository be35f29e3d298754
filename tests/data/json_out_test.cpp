// The frame JSON writer's text and integer output at every position and
// length where its block-wise scanning could go wrong.
#include "data/json_out.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace {

TEST(JsonOutTest, EscapesFoundAtEveryPositionAndLength) {
  // Includes two entries that must pass through unchanged, a valid two-byte character and 0x7f.
  // The NUL needs the counted constructor, since a literal would end at it and give an empty
  // string.
  struct Special {
    std::string raw, escaped;
  } specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
      {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"}, {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\\ufffd"}, {"\xe2\x80\xa8", "\\u2028"}, {"\x7f", "\x7f"},
  };
  for (size_t len = 0; len <= 40; len++) {
    std::string plain(len, 'x');
    EXPECT_EQ([&] { std::string o; data::AppendEscaped(o, plain); return o; }(), plain);
    // The position runs up to the length itself, which places the special after the last plain
    // character.
    for (size_t at = 0; at <= len; at++) {
      for (const auto& sp : specials) {
        std::string in = plain.substr(0, at) + sp.raw + plain.substr(at);
        std::string want = plain.substr(0, at) + sp.escaped + plain.substr(at);
        std::string got;
        data::AppendEscaped(got, in);
        ASSERT_EQ(got, want) << "length " << len << " at " << at << " special " << sp.escaped;
      }
    }
  }
}

TEST(JsonOutTest, IntegersAsDecimal) {
  std::mt19937_64 rng(3);
  // The pairs around 10^8 and 10^16 sit where the digit count changes. The int64 minimum has no
  // positive counterpart, so plain negation would overflow.
  std::vector<int64_t> vals = {0, 9, 10, 99999999, 100000000, 1700000000000, 9999999999999999,
                               10000000000000000, std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<int64_t>::min(), -1, -100000000};
  // Shifting by 0 to 62 bits spreads the lengths; unshifted 64-bit values would nearly all have 18
  // or 19 digits.
  for (int i = 0; i < 5000; i++) vals.push_back(int64_t(rng()) >> (rng() % 63));
  for (int64_t v : vals) {
    data::JsonOut out;
    out.Int(v);
    EXPECT_EQ(out.str(), std::to_string(v));
  }
  // The last two values lie above the int64 maximum.
  for (uint64_t v : {uint64_t(0), uint64_t(12345678901234567890ull), std::numeric_limits<uint64_t>::max()}) {
    data::JsonOut out;
    out.Uint(v);
    EXPECT_EQ(out.str(), std::to_string(v));
  }
}

}  // namespace
