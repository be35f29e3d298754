// Validity bitmap: bits and packed bytes stay those of a plain bit list
// through every edit, on both sides of the inline/heap boundary.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "data/bitmap.h"

namespace {

// Checks the bitmap through three views that could drift apart: single bits, packed bytes and the
// count of unset bits.
void expectSame(const data::Bitmap& b, const std::vector<bool>& want) {
  ASSERT_EQ(b.size(), want.size());
  // Rounds up to whole bytes, so 9 bits need 2.
  ASSERT_EQ(b.ByteSize(), (want.size() + 7) / 8);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(b.Get(i), want[i]) << "bit " << i;
  for (size_t i = 0; i < b.ByteSize(); ++i) {
    // Entry i * 8 + k sits in bit k, lowest bit first, so 1,0,1 packs to 0x05. Positions past the
    // end stay 0 in the expected byte, so edits must leave the spare high bits cleared.
    uint8_t byte = 0;
    for (size_t k = 0; k < 8 && i * 8 + k < want.size(); ++k)
      if (want[i * 8 + k]) byte |= uint8_t(1u << k);
    ASSERT_EQ(b.data()[i], byte) << "byte " << i;
  }
  size_t unset = 0;
  for (bool v : want) unset += !v;
  ASSERT_EQ(b.CountUnset(), unset);
}

TEST(Bitmap, EditsMatchAPlainBitList) {
  // A fixed seed replays the same edits on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  data::Bitmap b;
  std::vector<bool> want;
  for (int step = 0; step < 4000; ++step) {
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        bool v = rng() & 1;
        b.PushBack(v);
        want.push_back(v);
        break;
      }
      case 3: {
        // Sizes from 0 to 149 both shrink and grow the list. On growth the new bits take v and the
        // old ones keep their values.
        size_t n = rng() % 150;
        bool v = rng() & 1;
        b.Resize(n, v);
        want.resize(n, v);
        break;
      }
      case 4:
        if (!want.empty()) {
          size_t i = rng() % want.size();
          bool v = rng() & 1;
          b.Set(i, v);
          want[i] = v;
        }
        break;
      case 5: {
        // The index may equal the size, in which case Insert appends.
        size_t i = want.empty() ? 0 : rng() % (want.size() + 1);
        bool v = rng() & 1;
        b.Insert(i, v);
        want.insert(want.begin() + long(i), v);
        break;
      }
      case 6:
        if (!want.empty()) {
          size_t i = rng() % want.size();
          b.Erase(i);
          want.erase(want.begin() + long(i));
        }
        break;
      case 7: {
        // Takes the bits through copy, move and assignment back into b, so later edits run on
        // storage that has been through all three.
        data::Bitmap copy = b;
        expectSame(copy, want);
        data::Bitmap moved = std::move(copy);
        expectSame(moved, want);
        b = moved;
        if (rng() % 10 == 0) {
          b.Clear();
          want.clear();
        }
        break;
      }
    }
    expectSame(b, want);
  }
}

}  // namespace
