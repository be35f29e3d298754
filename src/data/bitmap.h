// Validity bits of a nullable column: bit i set means row i holds a value.
// Bits are packed least significant bit first, the layout Arrow uses, so an
// encoder can copy them as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace data {

class Bitmap {
 public:
  size_t size() const { return size_; }
  bool Get(size_t i) const { return (bytes_[i >> 3] >> (i & 7)) & 1; }
  void Set(size_t i, bool v) {
    if (v) bytes_[i >> 3] |= uint8_t(1u << (i & 7));
    else bytes_[i >> 3] &= uint8_t(~(1u << (i & 7)));
  }
  void PushBack(bool v) {
    if ((size_ & 7) == 0) bytes_.push_back(0);
    if (v) bytes_[size_ >> 3] |= uint8_t(1u << (size_ & 7));
    ++size_;
  }
  // Grows or shrinks to n bits; new bits take v.
  void Resize(size_t n, bool v);
  void Insert(size_t i, bool v);
  void Erase(size_t i);
  void Clear() { bytes_.clear(); size_ = 0; }
  void Reserve(size_t n) { bytes_.reserve((n + 7) / 8); }
  // Packed bytes, (size()+7)/8 of them; bits past size() are zero.
  const uint8_t* data() const { return bytes_.data(); }
  size_t ByteSize() const { return bytes_.size(); }
  // Number of unset bits (null rows).
  size_t CountUnset() const;

 private:
  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
};

}  // namespace data
