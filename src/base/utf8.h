// Well-formed UTF-8 (RFC 3629), the one check every reader and writer of
// text shares: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// past U+10FFFF, no truncated sequence.
//
//   base::UTF8SequenceLength("\xE2\x82\xAC", 0)  // 3 (U+20AC)
//   base::IsValidUTF8("\xC0\x80")                // false (overlong U+0000)
//
// Inline: the JSON writers run it over every non-ASCII byte they write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace base {

// Length of the well-formed sequence starting at s[i] (1 for ASCII, 2 to 4
// otherwise), or 0 when the bytes there are not well-formed UTF-8.
inline size_t UTF8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// True when all of s is well-formed UTF-8.
inline bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  // ASCII fast path, eight bytes at a time.
  for (uint64_t word; i + 8 <= s.size(); i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size()) {
    size_t n = UTF8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace base
