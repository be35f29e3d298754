#include "data/bitmap.h"

#include <bit>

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
  bytes_.insert(bytes_.end(), whole, 0xFF);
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

size_t Bitmap::CountUnset() const {
  size_t set = 0;
  for (uint8_t b : bytes_) set += size_t(std::popcount(b));
  return size_ - set;
}

}  // namespace data
