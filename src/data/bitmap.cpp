#include "data/bitmap.h"

#include <bit>
#include <cstring>

namespace data {

void Bitmap::Resize(size_t n, bool v) {
  if (n < size_) {
    bytes_.resize((n + 7) / 8);
    if (n & 7) bytes_.back() &= uint8_t((1u << (n & 7)) - 1);
    size_ = n;
    return;
  }
  if (!v) {
    bytes_.resize((n + 7) / 8, 0);
    size_ = n;
    return;
  }
  // Fill the tail of the current byte, then whole bytes, then clear the
  // bits past the end so the packed bytes stay canonical.
  while (size_ < n && (size_ & 7)) PushBack(true);
  size_t whole = (n - size_) / 8;
  bytes_.resize(bytes_.size() + whole, 0xFF);
  size_ += whole * 8;
  while (size_ < n) PushBack(true);
}

void Bitmap::Insert(size_t i, bool v) {
  PushBack(false);
  for (size_t j = size_ - 1; j > i; --j) Set(j, Get(j - 1));
  Set(i, v);
}

void Bitmap::Erase(size_t i) {
  for (size_t j = i; j + 1 < size_; ++j) Set(j, Get(j + 1));
  Resize(size_ - 1, false);
}

namespace {
// Bit count without a hardware popcount instruction (the build targets
// baseline x86-64, where std::popcount becomes a library call per word).
inline uint64_t swarCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return (x * 0x0101010101010101ULL) >> 56;
}
}  // namespace

size_t Bitmap::CountUnset() const {
  size_t set = 0, i = 0;
  const size_t n = bytes_.size();
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes_.data() + i, 8);
    set += size_t(swarCount(w));
  }
  for (; i < n; ++i) set += size_t(std::popcount(bytes_[i]));
  return size_ - set;
}

}  // namespace data
