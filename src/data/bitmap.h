// Validity bits of a nullable column: bit i set means row i holds a value.
// Bits are packed least significant bit first, the layout Arrow uses, so an
// encoder can copy them as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace data {

// Bytes kept inline up to kInline, on the heap beyond: most columns of a
// small answer have a few rows, so their validity bits need no allocation.
class SmallBytes {
 public:
  static constexpr size_t kInline = 8;
  SmallBytes() = default;
  SmallBytes(const SmallBytes& o) : size_(o.size_) {
    if (size_ > kInline) heap_ = o.heap_;
    else std::memcpy(small_, o.small_, kInline);
  }
  SmallBytes(SmallBytes&& o) noexcept : heap_(std::move(o.heap_)), size_(o.size_) {
    std::memcpy(small_, o.small_, kInline);
    o.heap_.clear();
    o.size_ = 0;
  }
  SmallBytes& operator=(const SmallBytes& o) {
    if (this != &o) {
      if (o.size_ > kInline) heap_ = o.heap_;
      else heap_.clear(), std::memcpy(small_, o.small_, kInline);
      size_ = o.size_;
    }
    return *this;
  }
  SmallBytes& operator=(SmallBytes&& o) noexcept {
    if (this != &o) {
      heap_ = std::move(o.heap_);
      std::memcpy(small_, o.small_, kInline);
      size_ = o.size_;
      o.heap_.clear();
      o.size_ = 0;
    }
    return *this;
  }

  size_t size() const { return size_; }
  const uint8_t* data() const { return size_ > kInline ? heap_.data() : small_; }
  uint8_t* data() { return size_ > kInline ? heap_.data() : small_; }
  uint8_t& operator[](size_t i) { return data()[i]; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  uint8_t& back() { return data()[size_ - 1]; }
  void push_back(uint8_t b) {
    if (size_ < kInline) small_[size_++] = b;
    else resize(size_ + 1, b);
  }
  // New bytes take fill.
  void resize(size_t n, uint8_t fill = 0) {
    if (n <= kInline) {
      if (size_ > kInline) {
        std::memcpy(small_, heap_.data(), n);
        heap_.clear();
      } else if (n > size_) {
        std::memset(small_ + size_, fill, n - size_);
      }
    } else {
      if (size_ <= kInline) heap_.assign(small_, small_ + size_);
      heap_.resize(n, fill);
    }
    size_ = n;
  }
  void reserve(size_t n) {
    if (n > kInline) heap_.reserve(n);
  }
  void clear() {
    heap_.clear();
    size_ = 0;
  }

 private:
  std::vector<uint8_t> heap_;  // holds the bytes when size_ > kInline
  uint8_t small_[kInline] = {};
  size_t size_ = 0;
};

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
  SmallBytes bytes_;
  size_t size_ = 0;
};

}  // namespace data
